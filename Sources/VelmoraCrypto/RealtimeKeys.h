#pragma once

#include "VelmoraCore/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

/// The AES-128-GCM key of one realtime direction and the 4-byte salt that begins every nonce of
/// that direction. The key bytes are wiped when the value is destroyed.
class DirectionKey {
public:
    static constexpr std::size_t keySize = 16;
    static constexpr std::size_t saltSize = 4;

    /// Refused (nothing) unless the key has 16 bytes and the salt 4.
    static std::optional<DirectionKey> make(ByteView key, ByteView salt);

    DirectionKey(const DirectionKey&) = default;
    DirectionKey& operator=(const DirectionKey&) = default;
    ~DirectionKey();

    ByteView key() const { return key_; }
    ByteView salt() const { return salt_; }

    /// Equal when both key and salt are equal (compared in constant time).
    friend bool operator==(const DirectionKey& a, const DirectionKey& b);

private:
    DirectionKey() = default;
    std::array<std::uint8_t, keySize> key_{};
    std::array<std::uint8_t, saltSize> salt_{};
};

/// The realtime keys of one phone session, one per direction.
struct RealtimeKeys {
    DirectionKey macToPhone;
    DirectionKey phoneToMac;

    /// For each direction, HKDF-SHA256 of `rtSecret` with salt nonceMac + noncePhone and info the
    /// realtime label + the direction word, 20 bytes: the key is the first 16, the salt the last 4.
    static RealtimeKeys derive(ByteView rtSecret, ByteView nonceMac, ByteView noncePhone);
    /// The key of one direction, `direction` being its 3-byte word (ProtocolLabels).
    static DirectionKey deriveDirection(ByteView rtSecret, ByteView nonceMac, ByteView noncePhone,
                                        std::string_view direction);

    friend bool operator==(const RealtimeKeys&, const RealtimeKeys&) = default;
};

} // namespace velmora
