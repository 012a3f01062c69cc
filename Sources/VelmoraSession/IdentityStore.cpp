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

DeviceIdentity IdentityStore::loadOrCreate(SecureStore& store, std::string_view commonName,
                                           const DeviceClock& clock, RandomSource& random) {
    auto scalar = store.existing(keyEntry);
    if (scalar) {
        std::optional<Bytes> certificate;
        try {
            certificate = store.existing(certificateEntry);
        } catch (...) {
            VLCrypto::wipe(*scalar);
            throw;
        }
        if (certificate) {
            if (auto identity = restore(*scalar, std::move(*certificate))) return std::move(*identity);
        }
        VLCrypto::wipe(*scalar);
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
    return identity;
}

} // namespace velmora
