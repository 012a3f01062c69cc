#include "VelmoraCrypto/VLCrypto.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include "VelmoraCrypto/OpenSSLSupport.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace velmora {

namespace {

// A failure here means memory exhaustion or a broken library; the operations are specified as
// total, so there is no error value to return.
void check(int ok) {
    if (ok != 1) throw std::runtime_error("libcrypto failed on a hash or MAC operation");
}

// Writes HMAC-SHA256(key, parts) into `out` (32 bytes).
void hmacInto(ByteView key, std::span<const ByteView> parts, std::uint8_t* out) {
    ossl::MacCtx ctx(EVP_MAC_CTX_new(ossl::hmac()));
    if (!ctx) throw std::bad_alloc();
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key pointer would mean "keep the previous key"; an empty key must be a real, empty key.
    static const std::uint8_t noKey = 0;
    check(EVP_MAC_init(ctx.get(), key.empty() ? &noKey : key.data(), key.size(), params));
    for (const auto& part : parts)
        check(EVP_MAC_update(ctx.get(), part.data(), part.size()));
    std::size_t written = 0;
    check(EVP_MAC_final(ctx.get(), out, &written, VLCrypto::digestSize));
    if (written != VLCrypto::digestSize) throw std::runtime_error("libcrypto returned a short MAC");
}

} // namespace

// One SHA-256 implementation serves the whole project: the wire helpers below this module need it
// too, so it lives with them.
Bytes VLCrypto::sha256(std::span<const ByteView> parts) {
    StreamingSha256 hasher;
    for (const auto& part : parts)
        hasher.update(part);
    return hasher.finish();
}

Bytes VLCrypto::hmacSHA256(ByteView key, std::span<const ByteView> parts) {
    Bytes out(digestSize);
    hmacInto(key, parts, out.data());
    return out;
}

// Written over HMAC rather than OpenSSL's HKDF so that an empty input key (an empty realtime secret)
// and an empty salt behave exactly as RFC 5869 says.
Bytes VLCrypto::hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    if (length > hkdfMaxLength) throw std::invalid_argument("HKDF output longer than 8160 bytes");
    std::array<std::uint8_t, digestSize> prk{};
    const ByteView extractParts[] = {ikm};
    // An empty salt is HashLen zero bytes; HMAC pads any key with zeros, so both give the same PRK.
    hmacInto(salt, extractParts, prk.data());

    Bytes out(length);
    std::array<std::uint8_t, digestSize> block{};
    std::size_t produced = 0;
    for (std::uint8_t i = 1; produced < length; ++i) {
        const std::uint8_t counter[] = {i};
        const ByteView previous = i == 1 ? ByteView{} : ByteView(block);
        const ByteView expandParts[] = {previous, info, counter};
        hmacInto(prk, expandParts, block.data());
        const std::size_t take = std::min(digestSize, length - produced);
        std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(produced));
        produced += take;
    }
    wipe(prk);
    wipe(block);
    return out;
}

bool VLCrypto::equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // CRYPTO_memcmp ORs the XOR of every byte pair and never exits early.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void VLCrypto::wipe(std::span<std::uint8_t> secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

} // namespace velmora
