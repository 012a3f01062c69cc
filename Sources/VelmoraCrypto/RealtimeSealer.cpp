/*
 * Turns one payload into one authenticated datagram. The constructor keys a single cipher context;
 * seal() then lays out header, ciphertext and tag in one buffer and encrypts under the lock,
 * setting only a new nonce per call. That nonce depends on salt and counter alone, not on type or
 * stream, so a counter value must serve once per key across all senders.
 */
#include "VelmoraCrypto/RealtimeSealer.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/OpenSSLSupport.h"

#include <array>
#include <cassert>
#include <climits>
#include <mutex>

namespace velmora {

struct RealtimeSealer::State {
    // One keyed context reused for every datagram; the lock makes the sealer safe to share between
    // the threads that send on one session.
    std::mutex lock;
    ossl::CipherCtx ctx;
    std::array<std::uint8_t, DirectionKey::saltSize> salt{};
};

RealtimeSealer::RealtimeSealer(const DirectionKey& key) : state_(std::make_unique<State>()) {
    state_->ctx = ossl::gcmContext(key.key(), true);
    if (!state_->ctx) throw CryptoError(CryptoError::Code::cipher);
    std::copy(key.salt().begin(), key.salt().end(), state_->salt.begin());
}

RealtimeSealer::~RealtimeSealer() = default;
// A moved-from sealer has a null state_, so it may only be destroyed or assigned to.
RealtimeSealer::RealtimeSealer(RealtimeSealer&&) noexcept = default;
RealtimeSealer& RealtimeSealer::operator=(RealtimeSealer&&) noexcept = default;

Bytes RealtimeSealer::seal(RtType type, std::uint64_t counter, ByteView plaintext, RtStream stream) const {
    // Senders keep payloads within what one datagram can carry; the header parser refuses longer ones.
    assert(plaintext.size() <= RtOuterHeader::maxPayload);
    // The assert vanishes in NDEBUG builds; this check still keeps the int cast below in range.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError(CryptoError::Code::cipher);

    // One allocation per datagram: the header is written in place.
    constexpr std::size_t headerSize = RtOuterHeader::size;
    Bytes datagram(headerSize + plaintext.size() + RtOuterHeader::tagSize);
    RtOuterHeader::writeTo(datagram, type, counter, stream);

    std::array<std::uint8_t, 12> nonce{};
    std::copy(state_->salt.begin(), state_->salt.end(), nonce.begin());
    // Counter 258 (0x0102) gives nonce[10] = 1 and nonce[11] = 2, with zeros in nonce[4] to
    // nonce[9].
    for (int i = 0; i < 8; ++i)
        nonce[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));

    // Held until return, because nonce, updates, final and tag read form one sequence on the
    // shared context. The salt needs no lock: it is written only during construction.
    std::lock_guard lock(state_->lock);
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    int written = 0;
    // Null cipher and key keep those already set. The null output pointer feeds the header in as
    // authenticated data, so it must be written before this.
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &written, datagram.data(), static_cast<int>(headerSize)) == 1;
    std::uint8_t* ciphertext = datagram.data() + headerSize;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(ctx, ciphertext, &written, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1 &&
             static_cast<std::size_t>(written) == plaintext.size();
    int tail = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, ciphertext + plaintext.size(), &tail) == 1 && tail == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(RtOuterHeader::tagSize),
                             ciphertext + plaintext.size()) == 1;
    if (!ok) throw CryptoError(CryptoError::Code::cipher);
    return datagram;
}

} // namespace velmora
