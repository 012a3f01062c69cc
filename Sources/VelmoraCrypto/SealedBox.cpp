/*
 * Encrypts and decrypts self-contained AES-GCM boxes laid out as nonce, ciphertext, tag. The
 * constructor picks the cipher by key length and stores the key; seal() and open() each borrow a
 * keyed context from a pool, set the box's nonce on it, and hand it back. The mutex guards only
 * the pools, so cipher work runs in parallel on separate contexts.
 */
#include "VelmoraCrypto/SealedBox.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/OpenSSLSupport.h"

#include <openssl/crypto.h>

#include <climits>
#include <mutex>
#include <vector>

namespace velmora {

namespace {

const EVP_CIPHER* gcmCipher(std::size_t keySize) {
    // Fetched once, on the first call, and kept for the life of the process. A failed fetch leaves
    // null, which the constructor reports just like an unsupported key length.
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    switch (keySize) {
    case 16:
        return aes128;
    case 24:
        return aes192;
    case 32:
        return aes256;
    default:
        return nullptr;
    }
}

} // namespace

struct SealedBox::State {
    // Key and cipher are fixed once the constructor ends, which is why take() reads them without
    // the lock.
    Bytes key;
    const EVP_CIPHER* cipher = nullptr;
    std::mutex mutex;
    std::vector<ossl::CipherCtx> idle[2]; // [decrypt, encrypt]

    ~State() { OPENSSL_cleanse(key.data(), key.size()); }

    ossl::CipherCtx take(bool encrypt) {
        {
            std::lock_guard lock(mutex);
            auto& pool = idle[encrypt ? 1 : 0];
            if (!pool.empty()) {
                auto ctx = std::move(pool.back());
                pool.pop_back();
                return ctx;
            }
        }
        // Reached when no idle context exists, with the lock already released so that key setup
        // does not hold up other threads. A pool thus grows only to the peak number of
        // simultaneous calls in its direction.
        ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx ||
            EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1)
            return nullptr;
        return ctx;
    }

    void give(bool encrypt, ossl::CipherCtx ctx) {
        std::lock_guard lock(mutex);
        idle[encrypt ? 1 : 0].push_back(std::move(ctx));
    }
};

SealedBox::SealedBox(ByteView key) : state_(std::make_unique<State>()) {
    state_->cipher = gcmCipher(key.size());
    if (!state_->cipher) throw CryptoError(CryptoError::Code::invalidKey);
    state_->key.assign(key.begin(), key.end());
}

SealedBox::~SealedBox() = default;

Bytes SealedBox::seal(ByteView plaintext, RandomSource& random) const {
    // Subtracting from the limit cannot wrap as adding to the size could, and it keeps the
    // finished box within INT_MAX, the longest that open() accepts.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - overhead)
        throw CryptoError(CryptoError::Code::cipher);
    auto nonce = random.bytes(nonceSize);
    if (nonce.size() != nonceSize) throw CryptoError(CryptoError::Code::cipher);
    Bytes sealed(nonceSize + plaintext.size() + tagSize);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    auto ctx = state_->take(true);
    if (!ctx) throw CryptoError(CryptoError::Code::cipher);
    int written = 0;
    std::uint8_t* out = sealed.data() + nonceSize;
    bool ok = EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1 &&
             static_cast<std::size_t>(written) == plaintext.size();
    int tail = 0;
    // GCM adds no padding, so the final step must yield no bytes; the tag can be read only after
    // it.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) == 1 && tail == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                             out + plaintext.size()) == 1;
    // On failure the context is dropped here instead of returning to the pool.
    if (!ok) throw CryptoError(CryptoError::Code::cipher);
    state_->give(true, std::move(ctx));
    return sealed;
}

std::optional<Bytes> SealedBox::open(ByteView sealed) const {
    // A box of exactly 28 bytes is valid input: it holds an empty plaintext, still checked by its
    // tag.
    if (sealed.size() < overhead || sealed.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const auto length = sealed.size() - overhead;
    auto ctx = state_->take(false);
    if (!ctx) return std::nullopt;
    Bytes plain(length);
    int written = 0;
    // In a 40-byte box the ciphertext is bytes 12 to 23 and the tag bytes 24 to 39.
    Bytes tag(sealed.end() - tagSize, sealed.end());
    bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, sealed.data()) == 1;
    if (ok && length > 0)
        ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed.data() + nonceSize,
                               static_cast<int>(length)) == 1;
    // The expected tag has to be set before the final call, which does the comparison.
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) == 1;
    int tail = 0;
    // The context stays usable after a failed tag check: the next box sets a fresh nonce.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail) == 1;
    state_->give(false, std::move(ctx));
    if (!ok) {
        // Decryption wrote these bytes before the tag was checked, so unauthenticated plaintext is
        // erased and not left in freed memory.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

} // namespace velmora
