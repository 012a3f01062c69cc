#pragma once

// Building envelopes and control frames in tests.

#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/Envelope.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace velmora::test {

/// An envelope whose body is a notice the computer never answers (a feature resync), with an id.
inline VLEnvelope noticeEnvelope(std::uint64_t id = 0, std::uint64_t replyTo = 0) {
    VLEnvelope envelope;
    envelope.set_id(id);
    envelope.set_reply_to(replyTo);
    envelope.mutable_feature_resync()->set_want_notification_snapshot(true);
    return envelope;
}

/// An envelope whose encoding is exactly `size` bytes (a Hello carrying a nonce of the right length).
inline VLEnvelope envelopeOfEncodedSize(std::size_t size) {
    for (std::size_t nonce = size > 16 ? size - 16 : 0; nonce <= size; ++nonce) {
        VLEnvelope envelope;
        envelope.mutable_hello()->set_session_nonce(std::string(nonce, 'n'));
        if (envelope.ByteSizeLong() == size) return envelope;
    }
    throw std::logic_error("no envelope of that size");
}

/// One control frame holding `envelope`.
inline Bytes frameOf(const VLEnvelope& envelope) {
    auto frame = ControlFraming::frame(encodeEnvelope(envelope));
    if (!frame) throw std::logic_error("envelope too large for a frame");
    return *frame;
}

/// The 4-byte header announcing `length` payload bytes, whatever the limit.
inline Bytes headerAnnouncing(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace velmora::test
