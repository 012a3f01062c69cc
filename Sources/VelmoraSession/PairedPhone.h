#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraSession/HostPort.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// The four per-phone feature switches; all on for a newly paired phone.
struct FeatureToggles {
    bool notifications = true;
    bool clipboard = true;
    bool files = true;
    bool mirroring = true;

    bool operator==(const FeatureToggles&) const = default;
};

/// One paired phone as the device registry keeps it (phones.json). Its identity is `deviceID`.
struct PairedPhone {
    /// Most addresses kept from the phone's hello acknowledgements.
    static constexpr std::size_t maxAddresses = 8;
    /// 2001-01-01T00:00:00Z in milliseconds since the Unix epoch: the origin of `pairedAt`.
    static constexpr std::int64_t referenceDateUnixMillis = 978'307'200'000;

    /// The phone fingerprint's deviceID (lowercase hex of its first 16 bytes); keys the record, the
    /// pairing key and all per-phone data.
    std::string deviceID;
    /// The phone's display name and model as received at pairing (the phone's own text).
    std::string name;
    std::string model;
    /// The phone's fingerprint (32 bytes), pinned when dialling it.
    Bytes fingerprint;
    /// The host and port of the last direct connection over which a session was established.
    std::optional<HostPort> lastAddress;
    /// The phone's own addresses from its hello acknowledgements, newest first, at most eight.
    std::optional<std::vector<std::string>> addresses;
    /// The control port the phone announced in its hello acknowledgement.
    std::optional<std::uint16_t> controlPort;
    /// The address the user entered for this phone.
    std::optional<std::string> customAddress;
    FeatureToggles features;
    /// When the phone was paired: seconds (with fraction) since 2001-01-01T00:00:00Z.
    double pairedAt = 0;
    /// Carried through reading and writing; false while the phone is paired.
    bool revoked = false;

    /// A newly paired phone: no announced addresses, control port or custom address, every feature
    /// on, not revoked.
    PairedPhone(std::string deviceID, std::string name, std::string model, Bytes fingerprint,
                std::optional<HostPort> lastAddress, double pairedAt);

    const std::string& id() const { return deviceID; }

    /// The stored fingerprint as a Fingerprint to pin; nothing when it is not exactly 32 bytes (such a
    /// record is never dialled).
    std::optional<Fingerprint> pinned() const;

    /// `pairedAt` for a wall-clock time in milliseconds since the Unix epoch.
    static double pairedAtFromWallMillis(std::int64_t wallMillis);

    /// The address-merge rule: the newly announced list, then the one held so far, each address kept
    /// at its first occurrence (exact comparison), cut to the first `maxAddresses`.
    static std::vector<std::string> merged(const std::vector<std::string>& announced,
                                           const std::vector<std::string>& held);

    bool operator==(const PairedPhone&) const = default;
};

} // namespace velmora

template <>
struct std::hash<velmora::FeatureToggles> {
    std::size_t operator()(const velmora::FeatureToggles& t) const noexcept {
        return (std::size_t{t.notifications} << 3) | (std::size_t{t.clipboard} << 2) |
               (std::size_t{t.files} << 1) | std::size_t{t.mirroring};
    }
};

template <>
struct std::hash<velmora::PairedPhone> {
    std::size_t operator()(const velmora::PairedPhone& phone) const noexcept;
};
