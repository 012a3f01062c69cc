#include "VelmoraSession/IdentityStore.h"

#include "VelmoraCrypto/SPKI.h"
#include "VelmoraCrypto/VLCrypto.h"

namespace velmora {

namespace {

// The stored key and certificate as an identity, when the key is a valid scalar and the certificate
// carries its public key. A pair that does not belong together (a certificate write that failed after
// a new key was stored, or an edited keyring) would fail every handshake, so it counts as no identity.
std::optional<DeviceIdentity> restore(Bytes& scalar, Bytes certificate) {
    auto key = P256SigningKey::fromRawScalar(scalar);
    VLCrypto::wipe(scalar);
    if (!key) return std::nullopt;
    auto certified = SPKI::of(certificate);
    if (!certified || !VLCrypto::equal(*certified, SPKI::p256(key->publicKeyX963()))) return std::nullopt;
    return DeviceIdentity(std::move(*key), std::move(certificate));
}

} // namespace

std::optional<DeviceIdentity> IdentityStore::load(SecureStore& store) {
    auto scalar = store.data(keyEntry);
    if (!scalar) return std::nullopt;
    auto certificate = store.data(certificateEntry);
    if (!certificate) {
        VLCrypto::wipe(*scalar);
        return std::nullopt;
    }
    return restore(*scalar, std::move(*certificate));
}

std::string_view rawValue(IdentityStore::Problem problem) {
    switch (problem) {
    case IdentityStore::Problem::certificateMissing:
        return "certificate_missing";
    case IdentityStore::Problem::certificateDamaged:
        return "certificate_damaged";
    case IdentityStore::Problem::certificateOfAnotherKey:
        return "certificate_of_another_key";
    case IdentityStore::Problem::keyInvalid:
        return "key_invalid";
    }
    return "unknown";
}

namespace {

std::optional<IdentityStore::Problem> certificateProblem(const P256SigningKey& key,
                                                         const std::optional<Bytes>& certificate) {
    if (!certificate) return IdentityStore::Problem::certificateMissing;
    const auto certified = SPKI::of(*certificate);
    if (!certified) return IdentityStore::Problem::certificateDamaged;
    if (!VLCrypto::equal(*certified, SPKI::p256(key.publicKeyX963())))
        return IdentityStore::Problem::certificateOfAnotherKey;
    return std::nullopt;
}

} // namespace

DeviceIdentity IdentityStore::loadOrCreate(SecureStore& store, std::string_view commonName,
                                           const DeviceClock& clock, RandomSource& random,
                                           const RedactingLogger& logger) {
    auto scalar = store.existing(keyEntry);
    if (scalar) {
        std::optional<Bytes> certificate;
        try {
            certificate = store.existing(certificateEntry);
        } catch (...) {
            VLCrypto::wipe(*scalar);
            throw;
        }
        auto key = P256SigningKey::fromRawScalar(*scalar);
        VLCrypto::wipe(*scalar);
        if (key) {
            const auto problem = certificateProblem(*key, certificate);
            if (!problem) return DeviceIdentity(std::move(*key), std::move(*certificate));
            // A new certificate for the same key keeps the fingerprint the paired phones know.
            auto reissued = DeviceIdentity::selfSigned(*key, commonName, clock.wallMillis(), random);
            store.set(reissued, certificateEntry);
            logger.warn("identity.certificate_reissued", LogField::state("problem", *problem));
            return DeviceIdentity(std::move(*key), std::move(reissued));
        }
    }

    auto identity = DeviceIdentity::generate(commonName, clock.wallMillis(), random);
    auto newScalar = identity.privateKey().rawScalar();
    try {
        store.set(newScalar, keyEntry);
    } catch (...) {
        VLCrypto::wipe(newScalar);
        throw;
    }
    VLCrypto::wipe(newScalar);
    store.set(identity.certificateDER(), certificateEntry);
    if (scalar)
        logger.warn("identity.key_replaced", LogField::state("problem", Problem::keyInvalid));
    else
        logger.info("identity.created");
    return identity;
}

} // namespace velmora
