#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>

namespace velmora {

/// The one way randomness enters the system, so tests can make it predictable.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    /// `count` random bytes.
    virtual Bytes bytes(std::size_t count) = 0;
    /// A uniform number in [0, 1).
    virtual double unit() = 0;
};

/// Draws from the operating system's cryptographic generator (getrandom).
class SystemRandom final : public RandomSource {
public:
    Bytes bytes(std::size_t count) override;
    double unit() override;
};

} // namespace velmora
