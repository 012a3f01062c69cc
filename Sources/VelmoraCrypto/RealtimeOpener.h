#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraCrypto/ReplayWindow.h"
#include "VelmoraProtocol/RealtimePacket.h"

#include <cstdint>
#include <memory>
#include <span>

namespace velmora {

/// Counts of rejected datagrams, one count per reason.
struct OpenStats {
    std::int64_t malformed = 0;
    std::int64_t replays = 0;
    std::int64_t authFailures = 0;

    friend bool operator==(const OpenStats&, const OpenStats&) = default;
};

/// What opening one datagram gave.
enum class OpenStatus : std::uint8_t {
    ok,
    malformed,  ///< refused by the outer header's checks
    replayed,   ///< counter 0, below the window or already accepted
    authFailed, ///< the tag did not verify: wrong key, or altered header, ciphertext or tag
};

/// The result of RealtimeOpener::open. Only `ok` carries type, counter, plaintext and stream; the other
/// results leave them at their defaults, so results compare equal exactly when they say the same.
struct OpenResult {
    OpenStatus status = OpenStatus::malformed;
    RtType type{};
    std::uint64_t counter = 0;
    Bytes plaintext;
    RtStream stream = RtStream::mirror;

    static OpenResult ok(RtType type, std::uint64_t counter, Bytes plaintext, RtStream stream) {
        return {OpenStatus::ok, type, counter, std::move(plaintext), stream};
    }
    static OpenResult rejected(OpenStatus status) { return {status, {}, 0, {}, RtStream::mirror}; }

    friend bool operator==(const OpenResult&, const OpenResult&) = default;
};

/// The result of RealtimeOpener::openInto: as OpenResult, with the plaintext left in the caller's buffer.
struct OpenedDatagram {
    OpenStatus status = OpenStatus::malformed;
    RtType type{};
    std::uint64_t counter = 0;
    RtStream stream = RtStream::mirror;
    /// The decrypted payload inside the caller's buffer; empty unless `status` is ok.
    std::span<std::uint8_t> plaintext;
};

/// Opens incoming realtime datagrams of one direction behind a replay window of 4,096 counters,
/// counting what it rejects. Belongs to one realtime client and is used on its queue only: no lock.
class RealtimeOpener {
public:
    static constexpr std::int64_t windowSize = 4'096;

    explicit RealtimeOpener(const DirectionKey& key);
    ~RealtimeOpener();
    RealtimeOpener(RealtimeOpener&&) noexcept;
    RealtimeOpener& operator=(RealtimeOpener&&) noexcept;

    /// Checks, in order: the outer header (else malformed), counter 0 and the replay window (else
    /// replayed), the tag (else authFailed). Only a datagram that authenticates moves the window.
    /// Every rejection is counted once in `stats`; never throws on any input.
    OpenResult open(ByteView datagram);

    /// As `open`, decrypting into `plaintextBuffer` instead of a new buffer, so the per-datagram path
    /// allocates nothing for the payload. The buffer must hold the payload (RtOuterHeader::maxPayload
    /// bytes always suffice; a smaller one is a caller's error, thrown as std::invalid_argument). It may
    /// be the datagram's own ciphertext bytes (decryption in place) but must not otherwise overlap it.
    OpenedDatagram openInto(ByteView datagram, std::span<std::uint8_t> plaintextBuffer);

    const OpenStats& stats() const { return stats_; }
    const ReplayWindow& window() const { return window_; }

private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    ReplayWindow window_{windowSize};
    OpenStats stats_;
};

} // namespace velmora
