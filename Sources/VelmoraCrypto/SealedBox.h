#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"

#include <memory>
#include <optional>

namespace velmora {

/// AES-GCM sealed boxes in their combined form: a 12-byte random nonce, the ciphertext, the 16-byte
/// tag, no additional authenticated data. The key is 16, 24 or 32 bytes (AES-128, -192, -256).
/// Usable from any number of threads at once: keyed cipher contexts are kept for reuse, so the key
/// schedule is computed once per context, not per box.
class SealedBox {
public:
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t overhead = nonceSize + tagSize;

    /// Throws CryptoError(invalidKey) for a key of any other length.
    explicit SealedBox(ByteView key);
    ~SealedBox();
    SealedBox(const SealedBox&) = delete;
    SealedBox& operator=(const SealedBox&) = delete;

    /// Nonce (drawn from `random`), ciphertext and tag. Throws CryptoError(cipher) when the cipher
    /// fails (not expected with a valid key).
    Bytes seal(ByteView plaintext, RandomSource& random) const;
    /// The plaintext, or nothing when the box is shorter than the overhead or does not authenticate
    /// under this key (wrong key, altered bytes). Never throws.
    std::optional<Bytes> open(ByteView sealed) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velmora
