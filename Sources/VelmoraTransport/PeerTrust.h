#pragma once

#include "VelmoraCrypto/Fingerprint.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmora {

/// The decision the TLS dialer applies to the peer's certificate fingerprint during each handshake.
/// Immutable; copies share the predicate of a `custom` trust and may be used on any thread.
class PeerTrust {
public:
    enum class Kind {
        pinned,             ///< exactly one expected fingerprint (a paired phone)
        custom,             ///< the caller's predicate decides
        acceptAnyAndRecord, ///< pairing: any certificate; the stream reports the peer's fingerprint
    };
    /// Called on the networking thread that performs the handshake, so it must be thread-safe.
    using Predicate = std::function<bool(const Fingerprint&)>;

    static PeerTrust pinned(const Fingerprint& expected);
    static PeerTrust custom(Predicate predicate);
    static PeerTrust acceptAnyAndRecord();

    Kind kind() const { return kind_; }
    /// The expected fingerprint of a `pinned` trust; nothing for the other kinds.
    const std::optional<Fingerprint>& expected() const { return expected_; }

    /// Whether a peer presenting `candidate` is trusted. A pinned fingerprint is compared in
    /// constant time.
    bool accepts(const Fingerprint& candidate) const;

private:
    PeerTrust(Kind kind, std::optional<Fingerprint> expected, std::shared_ptr<const Predicate> predicate)
        : kind_(kind), expected_(std::move(expected)), predicate_(std::move(predicate)) {}

    Kind kind_;
    std::optional<Fingerprint> expected_;
    std::shared_ptr<const Predicate> predicate_;
};

} // namespace velmora
