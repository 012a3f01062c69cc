// What the Secret Service answers a look-up with, as the keyring client turns it into a result: the
// secret comes back as a NUL-terminated text, decoded from its Base64 form; the key and certificate
// of the computer's identity are then read from two such answers as the session reads them. Nothing
// crashes; a text that decodes gives exactly the bytes its length and padding allow, and those bytes
// encode to a text that decodes to them again; any bytes encode to a text that decodes to them; an
// identity is restored only from a key and a certificate of that key.
//
// Input: one byte that splits the rest into the key's text and the certificate's text.

#include "VelmoraCrypto/SPKI.h"
#include "VelmoraLinux/SecretServiceStore.h"
#include "VelmoraSession/IdentityStore.h"
#include "VelmoraSession/InMemorySecureStore.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace velmora;

namespace {

// Names the promise that broke before ending the run.
#define FUZZ_REQUIRE(condition)                                                                              \
    ((condition) ? void()                                                                                    \
                 : (std::fprintf(stderr, "broken: %s (line %d)\n", #condition, __LINE__), std::abort()))

/// The secret as the service's answer carries it: a C string, so it ends at the first NUL.
std::optional<Bytes> answered(std::string_view bytes) {
    const std::string text(bytes.substr(0, bytes.find('\0')));
    auto decoded = SecretServiceStore::decodeSecret(text.c_str());
    if (!decoded) return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    FUZZ_REQUIRE(decoded->size() == text.size() / 4 * 3 - padding);
    FUZZ_REQUIRE(SecretServiceStore::decodeSecret(SecretServiceStore::encodeSecret(*decoded)) == decoded);
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    // Whatever is stored comes back as it was.
    const Bytes raw(rest.begin(), rest.end());
    const auto text = SecretServiceStore::encodeSecret(raw);
    FUZZ_REQUIRE(text.size() % 4 == 0 && SecretServiceStore::decodeSecret(text) == raw);

    const auto split = std::min<std::size_t>(data[0] * 4, rest.size());
    auto key = answered(rest.substr(0, split));
    auto certificate = answered(rest.substr(split));
    if (!key || !certificate) return 0;
    InMemorySecureStore store;
    store.set(*key, IdentityStore::keyEntry);
    store.set(*certificate, IdentityStore::certificateEntry);
    if (const auto identity = IdentityStore::load(store)) {
        FUZZ_REQUIRE(identity->certificateDER() == *certificate);
        const auto certified = SPKI::of(identity->certificateDER());
        FUZZ_REQUIRE(certified && *certified == SPKI::p256(identity->privateKey().publicKeyX963()));
    }
    return 0;
}
