// The ring between two real threads: a producer writing a counting sequence in random amounts and a
// consumer reading random amounts, now and then stopping and restarting reading. Every frame read
// must continue the sequence, except right after the consumer restarted reading (which discards what
// was queued, so the sequence may only jump forward). Also run under ThreadSanitizer.

#include "VelmoraMicRing/vl_mic_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

struct Outcome {
    std::uint64_t framesRead = 0;
    std::uint64_t silentFrames = 0;
    std::uint64_t restarts = 0;
    std::uint64_t violations = 0;
};

// Values stay below 2^24, where every integer is exact in a float.
constexpr std::uint32_t valueModulus = 1u << 23;

void runStress(std::uint32_t capacity, std::uint32_t channels, std::uint64_t totalFrames,
               std::uint64_t seed) {
    const auto size = vl_mic_ring_size(capacity, channels);
    std::unique_ptr<void, FreeBlock> block(std::aligned_alloc(128, (size + 127) / 128 * 128));
    ASSERT_TRUE(vl_mic_ring_format(block.get(), size, capacity, channels, 48'000));
    vl_mic_ring producerSide{}, consumerSide{};
    ASSERT_TRUE(vl_mic_ring_attach(&producerSide, block.get(), size));
    ASSERT_TRUE(vl_mic_ring_attach(&consumerSide, block.get(), size));

    std::atomic<bool> producerDone{false};
    // A hang guard on progress, not on the whole run: under a sanitizer on a busy machine the run takes
    // as long as the two threads get the processor, but a ring that hangs moves no frame at all.
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> lastMoved{Clock::now().time_since_epoch().count()};
    const auto moved = [&] { lastMoved = Clock::now().time_since_epoch().count(); };
    const auto stalled = [&] {
        return Clock::now() - Clock::time_point(Clock::duration(lastMoved.load())) > std::chrono::seconds(60);
    };
    std::atomic<bool> producerFinished{false};

    std::thread producer([&] {
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<std::uint32_t> amount(1, capacity + capacity / 2);
        std::vector<float> samples;
        std::uint64_t written = 0;
        while (written < totalFrames && !stalled()) {
            const auto frames = amount(random);
            samples.resize(std::size_t{frames} * channels);
            for (std::uint32_t f = 0; f < frames; ++f) {
                const auto value = static_cast<float>((written + f) % valueModulus);
                for (std::uint32_t c = 0; c < channels; ++c)
                    samples[f * channels + c] = c == 0 ? value : -value - 1;
            }
            const auto n = vl_mic_ring_write(&producerSide, samples.data(), frames);
            if (vl_mic_ring_io_frames(&producerSide) > capacity) std::abort(); // only ever published sizes
            written += n;
            if (n > 0) moved();
            if (n < frames) std::this_thread::yield();
        }
        producerFinished = written >= totalFrames;
        producerDone = true;
    });

    Outcome outcome;
    std::thread consumer([&] {
        std::mt19937_64 random(seed ^ 0x5EED);
        std::uniform_int_distribution<std::uint32_t> amount(1, capacity);
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<float> out;
        std::int64_t expected = -1; // unknown until the first frame after (re)starting
        bool justRestarted = true;
        vl_mic_ring_set_reading(&consumerSide, true);
        while (!stalled()) {
            if (percent(random) == 0) {
                vl_mic_ring_set_reading(&consumerSide, false);
                vl_mic_ring_set_reading(&consumerSide, true);
                justRestarted = true;
                ++outcome.restarts;
            }
            const auto frames = amount(random);
            vl_mic_ring_set_io_frames(&consumerSide, frames);
            out.assign(std::size_t{frames} * channels, -5.0f);
            const auto n = vl_mic_ring_read(&consumerSide, out.data(), frames);
            for (std::uint32_t f = 0; f < frames; ++f) {
                const float first = out[f * channels];
                if (f >= n) {
                    for (std::uint32_t c = 0; c < channels; ++c)
                        if (out[f * channels + c] != 0.0f) ++outcome.violations;
                    ++outcome.silentFrames;
                    continue;
                }
                for (std::uint32_t c = 1; c < channels; ++c)
                    if (out[f * channels + c] != -first - 1) ++outcome.violations;
                const auto value = static_cast<std::int64_t>(first);
                if (expected >= 0) {
                    const auto step = (value - expected + valueModulus) % valueModulus;
                    // Consecutive, or a jump forward right after restarting reading.
                    if (step != 0 && !(justRestarted && step < valueModulus / 2)) ++outcome.violations;
                }
                justRestarted = false;
                expected = (value + 1) % valueModulus;
                ++outcome.framesRead;
            }
            if (producerDone && vl_mic_ring_fill(&consumerSide) == 0) break;
            if (n > 0) moved();
            if (n == 0) std::this_thread::yield();
        }
    });

    producer.join();
    consumer.join();
    EXPECT_TRUE(producerFinished) << "no frame moved through the ring for 60 s";
    EXPECT_EQ(outcome.violations, 0u);
    EXPECT_GT(outcome.framesRead, totalFrames / 4);
    EXPECT_EQ(vl_mic_ring_underrun_frames(&consumerSide), outcome.silentFrames);
}

} // namespace

TEST(MicRingStress, MonoWithRandomReadAndWriteSizes) {
    runStress(1024, 1, 30'000'000, 1);
}

TEST(MicRingStress, StereoWithASmallRing) {
    runStress(64, 2, 5'000'000, 2);
}
