#include "VelmoraProtocol/StreamingSha256.h"

#include <openssl/evp.h>

#include <new>

namespace velmora {

struct StreamingSha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

void begin(EVP_MD_CTX* context) {
    // Only allocation failure can make these calls fail; treat it like any other allocation failure.
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

} // namespace

StreamingSha256::StreamingSha256() : state_(std::make_unique<State>()) {
    begin(state_->context);
}
StreamingSha256::~StreamingSha256() = default;
StreamingSha256::StreamingSha256(StreamingSha256&&) noexcept = default;
StreamingSha256& StreamingSha256::operator=(StreamingSha256&&) noexcept = default;

void StreamingSha256::update(ByteView bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
        throw std::bad_alloc();
}

Bytes StreamingSha256::finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, out.data(), &length) != 1) throw std::bad_alloc();
    out.resize(length);
    begin(state_->context);
    return out;
}

Bytes StreamingSha256::digest(ByteView bytes) {
    StreamingSha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

} // namespace velmora
