#include "VelmoraProtocol/StreamingSha256.h"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace velmora {

namespace {

// OpenSSL 3 looks a digest named by EVP_sha256() up in its provider tables on every
// initialisation; fetched once, the method serves every hasher of the process (it is never freed).
const EVP_MD* sha256Method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Only allocation failure can make these calls fail; treat it like any other allocation failure.
    if (method == nullptr) throw std::bad_alloc();
    return method;
}

void begin(EVP_MD_CTX* context) {
    if (context == nullptr || EVP_DigestInit_ex2(context, sha256Method(), nullptr) != 1)
        throw std::bad_alloc();
}

} // namespace

// The context starts once something is hashed, so a finished hasher does not start again until it is
// used: a one-shot digest initialises once.
struct StreamingSha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool started = false;
    ~State() { EVP_MD_CTX_free(context); }

    EVP_MD_CTX* running() {
        if (!started) {
            begin(context);
            started = true;
        }
        return context;
    }
};

StreamingSha256::StreamingSha256() : state_(std::make_unique<State>()) {
    if (state_->context == nullptr) throw std::bad_alloc();
}
StreamingSha256::~StreamingSha256() = default;
StreamingSha256::StreamingSha256(StreamingSha256&&) noexcept = default;
StreamingSha256& StreamingSha256::operator=(StreamingSha256&&) noexcept = default;

void StreamingSha256::update(ByteView bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(state_->running(), bytes.data(), bytes.size()) != 1)
        throw std::bad_alloc();
}

Bytes StreamingSha256::finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->running(), out.data(), &length) != 1) throw std::bad_alloc();
    state_->started = false;
    out.resize(length);
    return out;
}

Bytes StreamingSha256::digest(ByteView bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256Method(), nullptr) != 1)
        throw std::bad_alloc();
    return Bytes(out.begin(), out.begin() + length);
}

} // namespace velmora
