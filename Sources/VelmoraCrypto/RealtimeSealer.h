#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraProtocol/RealtimePacket.h"

#include <cstdint>
#include <memory>

namespace velmora {

/// Seals outgoing realtime datagrams with AES-128-GCM under one direction key: the 12-byte outer
/// header in the clear (and authenticated), then the ciphertext, then the 16-byte tag. The nonce is
/// the direction's salt followed by the counter (8 bytes big-endian). Usable from any thread.
class RealtimeSealer {
public:
    explicit RealtimeSealer(const DirectionKey& key);
    ~RealtimeSealer();
    RealtimeSealer(RealtimeSealer&&) noexcept;
    RealtimeSealer& operator=(RealtimeSealer&&) noexcept;

    /// The sealed datagram (plaintext + 28 bytes). The counter is not checked: the caller takes it from
    /// RealtimeCounter::next, which never repeats and never gives 0. Throws CryptoError(cipher) if the
    /// cipher fails (not expected with a valid key).
    Bytes seal(RtType type, std::uint64_t counter, ByteView plaintext, RtStream stream) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velmora
