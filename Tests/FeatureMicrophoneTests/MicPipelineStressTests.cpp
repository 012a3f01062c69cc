// The pipeline and the shared ring between two real threads, in real time: one thread plays the
// realtime queue (the phone's frames as they come due, the 2 ms pump), the other the virtual
// microphone's reader (its period, now and then a restart of reading). What the reader got is then
// checked against the captured signal. Also run under ThreadSanitizer; the checks are of order, not
// of timing, so a slow machine passes them too, except the share of the signal that came through,
// which only the plain build holds.

#include "MicLoopSimulation.h"
#include "Support/Sanitizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

void runThreads(std::uint8_t codec, int channels, std::uint32_t quantum, std::chrono::milliseconds length) {
    const auto size = vl_mic_ring_size(8192, 1);
    std::unique_ptr<void, FreeBlock> block(std::aligned_alloc(128, (size + 127) / 128 * 128));
    ASSERT_TRUE(vl_mic_ring_format(block.get(), size, 8192, 1, 48'000));
    auto output = SharedMicRing::attach(block.get(), size);
    vl_mic_ring reader{};
    ASSERT_TRUE(vl_mic_ring_attach(&reader, block.get(), size));

    const auto start = steadyNanos();
    const auto end = start + static_cast<std::uint64_t>(std::chrono::nanoseconds(length).count());
    SimulatedPhoneMicrophone phone({.codec = codec, .channels = channels}, start);
    std::unique_ptr<MicDecoder> decoder;
    if (codec == AudioFrameCodec::opus)
        decoder = FFmpegOpusDecoder::make(channels);
    else
        decoder = std::make_unique<PcmMicDecoder>(480, channels);
    MicPipeline pipeline(std::move(decoder), channels, 480, 240, 2);

    std::thread realtimeQueue([&] {
        MicPacket packet;
        std::uint64_t nextPump = start;
        while (steadyNanos() < end) {
            const auto now = steadyNanos();
            while (phone.nextSendNanos() <= now) {
                const auto frame = AudioFrame::decode(phone.next().payload);
                packet.seq = frame->seq();
                packet.epoch = frame->streamEpoch();
                packet.payload = frame->frame();
                packet.redundant = frame->redundant();
                pipeline.receive(packet, now);
            }
            if (nextPump <= now) {
                pipeline.pump(*output);
                nextPump += 2'000'000;
            }
            std::this_thread::sleep_for(500us);
        }
    });

    struct Block {
        std::vector<float> samples;
        std::uint64_t at;
    };
    std::vector<Block> blocks;
    std::uint64_t restarts = 0;
    std::thread virtualMicrophone([&] {
        std::mt19937 random(5);
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<float> samples(quantum);
        const auto period = std::uint64_t{quantum} * 1'000'000'000 / 48'000;
        std::uint64_t next = start;
        bool reading = false;
        while (steadyNanos() < end) {
            if (steadyNanos() < next) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            next += period;
            if (reading && percent(random) == 0) {
                vl_mic_ring_set_reading(&reader, false);
                reading = false;
                ++restarts;
            }
            if (!reading) vl_mic_ring_set_reading(&reader, true);
            reading = true;
            vl_mic_ring_set_io_frames(&reader, quantum);
            vl_mic_ring_read(&reader, samples.data(), quantum);
            blocks.push_back({samples, steadyNanos()});
        }
    });

    realtimeQueue.join();
    virtualMicrophone.join();

    SignalTracker::Options options;
    options.goodCorrelation = codec == AudioFrameCodec::opus ? 0.85 : 0.95;
    options.keepLatencies = false;
    SignalTracker tracker(
        channels, 1, [&](double source) { return phone.captureNanos(source); },
        [&](double nanos) { return phone.sourceAt(nanos); }, options);
    for (const auto& b : blocks)
        tracker.add(b.samples, static_cast<double>(b.at));
    // Whatever the timing did (late pumps, late reads, restarts), no audio came out twice, and
    // audio was skipped only where the jitter buffer cut its depth.
    EXPECT_EQ(tracker.overlaps, 0u);
    EXPECT_LE(tracker.gaps, pipeline.stats().skipped);
    // How much of the signal came through is a real-time figure: held in the plain build only, and
    // reported as skipped under a sanitizer.
    if (test::underSanitizer)
        GTEST_SKIP() << "under a sanitizer real time measures the sanitizer: how much of the signal came "
                        "through is checked in the plain build";
    EXPECT_GT(tracker.good, blocks.size() * quantum / 480 / 4) << "restarts " << restarts;
}

} // namespace

TEST(MicPipelineStress, PcmReadEvery480Frames) {
    runThreads(AudioFrameCodec::pcmS16LE, 1, 480, 3000ms);
}

TEST(MicPipelineStress, StereoOpusReadEvery1024Frames) {
    runThreads(AudioFrameCodec::opus, 2, 1024, 3000ms);
}
