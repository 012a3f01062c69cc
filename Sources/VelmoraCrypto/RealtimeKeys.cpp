/*
 * Stretches one session secret and the two nonces into a separate key and salt for each direction.
 * derive() runs deriveDirection() once per direction word; that call makes 20 bytes with HKDF, and
 * make() copies them into a DirectionKey, which wipes its key on destruction.
 */
#include "VelmoraCrypto/RealtimeKeys.h"

#include "VelmoraCrypto/ProtocolLabels.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <algorithm>

namespace velmora {

std::optional<DirectionKey> DirectionKey::make(ByteView key, ByteView salt) {
    if (key.size() != keySize || salt.size() != saltSize) return std::nullopt;
    DirectionKey out;
    std::copy(key.begin(), key.end(), out.key_.begin());
    std::copy(salt.begin(), salt.end(), out.salt_.begin());
    return out;
}

DirectionKey::~DirectionKey() {
    VLCrypto::wipe(key_);
}

bool operator==(const DirectionKey& a, const DirectionKey& b) {
    // Both comparisons always run: no early exit that would tell which half differed.
    const bool keys = VLCrypto::equal(a.key_, b.key_);
    const bool salts = VLCrypto::equal(a.salt_, b.salt_);
    return keys & salts;
}

DirectionKey RealtimeKeys::deriveDirection(ByteView rtSecret, ByteView nonceMac, ByteView noncePhone,
                                           std::string_view direction) {
    // Order counts: swapping the two nonces changes every derived byte, so both ends must put
    // nonceMac first.
    Bytes salt;
    salt.reserve(nonceMac.size() + noncePhone.size());
    salt.insert(salt.end(), nonceMac.begin(), nonceMac.end());
    salt.insert(salt.end(), noncePhone.begin(), noncePhone.end());
    // The word appended to this label is the sole input that differs between derive()'s two calls;
    // passing the same word twice would give both directions one key and salt.
    Bytes info = toBytes(ProtocolLabels::realtimeLabel);
    info.insert(info.end(), direction.begin(), direction.end());

    Bytes output = VLCrypto::hkdf(rtSecret, salt, info, DirectionKey::keySize + DirectionKey::saltSize);
    auto key = DirectionKey::make(ByteView(output).first(DirectionKey::keySize),
                                  ByteView(output).last(DirectionKey::saltSize));
    // Must follow make(), whose arguments are views into this buffer.
    VLCrypto::wipe(output);
    return *key; // the lengths above are exactly the ones make() accepts
}

RealtimeKeys RealtimeKeys::derive(ByteView rtSecret, ByteView nonceMac, ByteView noncePhone) {
    auto macToPhone = deriveDirection(rtSecret, nonceMac, noncePhone, ProtocolLabels::macToPhoneWord);
    auto phoneToMac = deriveDirection(rtSecret, nonceMac, noncePhone, ProtocolLabels::phoneToMacWord);
    return RealtimeKeys{std::move(macToPhone), std::move(phoneToMac)};
}

} // namespace velmora
