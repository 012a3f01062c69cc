#pragma once

#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraSession/SecureStore.h"

#include <optional>
#include <string_view>

namespace velmora {

/// Keeps this computer's device identity in the secure store and creates it the first time. Runs
/// synchronously on the caller's thread, so the store (and a host's secret callbacks behind it) is
/// called there.
///
/// Entries: "identity.p256" holds the 32-byte private scalar, "identity.cert" the DER certificate.
class IdentityStore {
public:
    IdentityStore() = delete;

    static constexpr std::string_view keyEntry = "identity.p256";
    static constexpr std::string_view certificateEntry = "identity.cert";

    /// The stored identity, or nothing when either entry is absent or unreadable, the key is not a
    /// valid P-256 scalar, or the certificate does not carry that key. Never writes, never throws.
    static std::optional<DeviceIdentity> load(SecureStore& store);

    /// The stored identity; when there is none usable (an entry missing, a key that is not a valid
    /// P-256 scalar, or a certificate that does not carry the stored key), a new identity for
    /// `commonName` made at the clock's wall time, whose key is stored before its certificate.
    /// Throws the store's error when reading or storing fails (a store that cannot be read never
    /// leads to a new identity), and CryptoError when generating fails.
    static DeviceIdentity loadOrCreate(SecureStore& store, std::string_view commonName,
                                       const DeviceClock& clock, RandomSource& random);
};

} // namespace velmora
