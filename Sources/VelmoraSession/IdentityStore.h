#pragma once

#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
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

    /// What `loadOrCreate` found wrong with the stored identity; the value of its log lines' "problem".
    enum class Problem { certificateMissing, certificateDamaged, certificateOfAnotherKey, keyInvalid };

    /// The stored identity, repaired when needed, or a new one when nothing is stored.
    ///
    /// Paired phones know this computer by the fingerprint of its key, so a usable stored key is kept:
    /// when its certificate is missing, does not parse or carries another key, a new self-signed
    /// certificate for that key (`commonName`, the clock's wall time) is stored and logged as
    /// "identity.certificate_reissued". Only a key that is not a valid P-256 scalar is replaced, with a
    /// whole new identity ("identity.key_replaced"); with no key stored a new identity is made
    /// ("identity.created"). A new key is stored before its certificate; a line is logged once the
    /// writes succeeded.
    ///
    /// Throws the store's error when reading or storing fails (a store that cannot be read never
    /// leads to a new identity or certificate), and CryptoError when generating fails.
    static DeviceIdentity loadOrCreate(SecureStore& store, std::string_view commonName,
                                       const DeviceClock& clock, RandomSource& random,
                                       const RedactingLogger& logger);
};

std::string_view rawValue(IdentityStore::Problem problem);

} // namespace velmora
