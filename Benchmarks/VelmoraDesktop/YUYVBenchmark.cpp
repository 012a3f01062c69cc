// The virtual webcam's picture conversions, one 1080p frame per iteration on one core: the plain
// packing of I420 and NV12, the fit with a turn or a mirror, and the RGBA placeholder conversion,
// beside a bare memcpy of the same 4,147,200 output bytes (the floor any conversion pays for
// writing its output).

#include "VelmoraDesktop/YUYV.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace velmora;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
// Strides as a decoder pads them.
constexpr int yStride = 1984;
constexpr int chromaStride = 1024;

struct Frame {
    std::vector<std::uint8_t> y, u, v, uv, rgba;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(YUYV::bytes(width, height));

    Frame()
        : y(static_cast<std::size_t>(yStride) * height),
          u(static_cast<std::size_t>(chromaStride) * height / 2), v(u.size()), uv(2 * u.size()),
          rgba(static_cast<std::size_t>(width) * 4 * height) {
        std::uint32_t seed = 1;
        for (auto* plane : {&y, &u, &v, &uv, &rgba})
            for (auto& b : *plane)
                b = static_cast<std::uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

void perFrame(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(YUYV::bytes(width, height)));
}

void bareCopy(benchmark::State& state) {
    auto& f = frame();
    const std::vector<std::uint8_t> source(f.out.size(), 0x80);
    for (auto _ : state) {
        std::memcpy(f.out.data(), source.data(), source.size());
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    perFrame(state);
}

void plainI420(benchmark::State& state) {
    auto& f = frame();
    for (auto _ : state) {
        YUYV::fromI420(width, height, f.y, yStride, f.u, chromaStride, f.v, chromaStride, f.out);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    perFrame(state);
}

void plainNV12(benchmark::State& state) {
    auto& f = frame();
    for (auto _ : state) {
        YUYV::fromNV12(width, height, f.y, yStride, f.uv, 2 * chromaStride, f.out);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    perFrame(state);
}

// The fit at the same output size: range(0) the rotation, range(1) whether mirrored.
void fitI420(benchmark::State& state) {
    auto& f = frame();
    CameraOrientation orientation;
    orientation.rotation = static_cast<int>(state.range(0));
    orientation.mirrored = state.range(1) != 0;
    for (auto _ : state) {
        YUYV::fitI420(width, height, f.y, yStride, f.u, chromaStride, f.v, chromaStride, width, height, f.out,
                      orientation);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    perFrame(state);
}

void fromRGBA(benchmark::State& state) {
    auto& f = frame();
    for (auto _ : state) {
        YUYV::fromRGBA(width, height, f.rgba, width * 4, f.out);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    perFrame(state);
}

} // namespace

BENCHMARK(bareCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(plainI420)->Unit(benchmark::kMicrosecond);
BENCHMARK(plainNV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(fitI420)
    ->Args({0, 1})
    ->Args({90, 0})
    ->Args({180, 0})
    ->ArgNames({"rotation", "mirrored"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(fromRGBA)->Unit(benchmark::kMicrosecond);
