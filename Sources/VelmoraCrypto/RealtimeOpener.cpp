#include "VelmoraCrypto/RealtimeOpener.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/OpenSSLSupport.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <stdexcept>

namespace velmora {

// The context is keyed once and holds the salt as the nonce's fixed field; a datagram only sets the
// nonce's 8 counter bytes (the invocation field) and the tag, in one parameter call. Passing a whole
// nonce to EVP_DecryptInit_ex instead made OpenSSL look the IV length up by name on every datagram.
struct RealtimeOpener::Cipher {
    ossl::CipherCtx ctx;
};

RealtimeOpener::RealtimeOpener(const DirectionKey& key) : cipher_(std::make_unique<Cipher>()) {
    static_assert(DirectionKey::saltSize == 4, "the salt is the nonce's 4-byte fixed field");
    cipher_->ctx = ossl::gcmContext(key.key(), false);
    if (!cipher_->ctx) throw CryptoError(CryptoError::Code::cipher);
    // Only read by the library, whatever the signature's constness says.
    auto* salt = const_cast<std::uint8_t*>(key.salt().data());
    if (EVP_CIPHER_CTX_ctrl(cipher_->ctx.get(), EVP_CTRL_GCM_SET_IV_FIXED, DirectionKey::saltSize, salt) != 1)
        throw CryptoError(CryptoError::Code::cipher);
}

RealtimeOpener::~RealtimeOpener() = default;
RealtimeOpener::RealtimeOpener(RealtimeOpener&&) noexcept = default;
RealtimeOpener& RealtimeOpener::operator=(RealtimeOpener&&) noexcept = default;

OpenedDatagram RealtimeOpener::openInto(ByteView datagram, std::span<std::uint8_t> plaintextBuffer) {
    OpenedDatagram result;
    const auto header = RtOuterHeader::parse(datagram);
    if (!header) {
        ++stats_.malformed;
        result.status = OpenStatus::malformed;
        return result;
    }
    // check() refuses counter 0, counters below the window and counters already accepted.
    if (!window_.check(header->counter)) {
        ++stats_.replays;
        result.status = OpenStatus::replayed;
        return result;
    }

    // The header parser bounds the datagram to 28..1,232 bytes, so every length below fits an int.
    const ByteView aad = datagram.first(RtOuterHeader::size);
    const ByteView tag = datagram.last(RtOuterHeader::tagSize);
    const ByteView ciphertext =
        datagram.subspan(RtOuterHeader::size, datagram.size() - RtOuterHeader::minDatagram);
    if (plaintextBuffer.size() < ciphertext.size())
        throw std::invalid_argument("plaintext buffer smaller than the datagram's payload");
    const auto plaintext = plaintextBuffer.first(ciphertext.size());

    // The nonce is the salt (held by the context) and the counter, big-endian.
    std::array<std::uint8_t, 8> invocation{};
    for (std::size_t i = 0; i < invocation.size(); ++i)
        invocation[i] = static_cast<std::uint8_t>(header->counter >> (56 - 8 * i));

    EVP_CIPHER_CTX* ctx = cipher_->ctx.get();
    // The tag is only read by the library, whatever the signature's constness says.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, invocation.data(),
                                          invocation.size()),
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag.data()),
                                          tag.size()),
        OSSL_PARAM_construct_end(),
    };
    int written = 0;
    bool ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !ciphertext.empty())
        ok = EVP_DecryptUpdate(ctx, plaintext.data(), &written, ciphertext.data(),
                               static_cast<int>(ciphertext.size())) == 1;
    int tail = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx, plaintext.data() + plaintext.size(), &tail) == 1;
    if (!ok) {
        ++stats_.authFailures;
        result.status = OpenStatus::authFailed;
        return result;
    }

    window_.commit(header->counter);
    result.status = OpenStatus::ok;
    result.type = header->type;
    result.counter = header->counter;
    result.stream = header->stream;
    result.plaintext = plaintext;
    return result;
}

OpenResult RealtimeOpener::open(ByteView datagram) {
    // Decrypt straight into the result's buffer: the payload is copied once. A datagram of a length
    // the header refuses needs no buffer.
    const bool plausible =
        datagram.size() >= RtOuterHeader::minDatagram && datagram.size() <= RtOuterHeader::maxDatagram;
    Bytes plaintext(plausible ? datagram.size() - RtOuterHeader::minDatagram : 0);
    const auto opened = openInto(datagram, plaintext);
    if (opened.status != OpenStatus::ok) return OpenResult::rejected(opened.status);
    return OpenResult::ok(opened.type, opened.counter, std::move(plaintext), opened.stream);
}

} // namespace velmora
