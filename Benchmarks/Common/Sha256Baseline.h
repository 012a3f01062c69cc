#pragma once

// What the hashing benchmarks share: the same pseudo-random bytes for every run, and SHA-256 of them
// in one call, the baseline the other figures are read against.

#include "VelmoraProtocol/StreamingSha256.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace velmora::bench {

/// `size` bytes of a fixed linear congruential sequence.
inline Bytes pattern(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 12'345;
    for (auto& b : out) {
        x = x * 1'103'515'245u + 12'345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

/// StreamingSha256::digest of state.range(0) pattern bytes.
inline void oneShotSha256(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto digest = StreamingSha256::digest(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace velmora::bench
