#pragma once

#include "VelmoraCore/RandomSource.h"

#include <cstdint>

namespace velmora::test {

/// Hands out the bytes 0, 1, 2, … in order (wrapping after 255), so every draw of a test is known and
/// two draws never repeat within 256 bytes.
class CountingRandom final : public RandomSource {
public:
    explicit CountingRandom(std::uint8_t first = 0) : next_(first) {}

    Bytes bytes(std::size_t count) override {
        Bytes out(count);
        for (auto& b : out)
            b = next_++;
        drawn_ += count;
        return out;
    }
    double unit() override { return 0.5; }

    /// Bytes handed out so far.
    std::size_t drawn() const { return drawn_; }

private:
    std::uint8_t next_;
    std::size_t drawn_ = 0;
};

} // namespace velmora::test
