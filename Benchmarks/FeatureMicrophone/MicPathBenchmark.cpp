// The whole desktop side of the microphone for one second of audio at 48 kHz: 100 audio frames
// handed to the microphone's receiver as the realtime link delivers them (read in place, inserted
// into the jitter buffer), 500 pumps (every 2 ms: pull,
// decode, render, drift correction, resampling, conversion to the ring's layout, ring write) and
// the reader's 100 ring reads of 480 frames. The phone's encoding is done beforehand.
//
// corePercent: the share of one core the path takes in real time, from the thread's processor time
// (target: below 0.4 % for stereo); wallPercent: the same from the wall clock, which on a loaded
// machine also counts the waits for a core.
// allocationsPerPump, allocationsPerReceive: heap allocations on each path once the stream runs
// (target for the pump: 0); counted through every allocator entry point, FFmpeg's included.

#include "AllocationCounter.h"
#include "FeatureMicrophoneTests/MicLoopSimulation.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

// The processor time this thread has used: on a loaded machine the wall clock also counts the time
// the thread waited for a core.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

// One stream: pre-encoded payloads (re-numbered as they are replayed), a pipeline and a ring.
class Path {
public:
    Path(std::uint8_t codec, int channels, int ringChannels) : channels_(ringChannels) {
        SimulatedPhoneMicrophone phone({.codec = codec, .channels = channels});
        for (int i = 0; i < 500; ++i)
            payloads_.push_back(phone.next().payload);
        const auto size = vl_mic_ring_size(8192, static_cast<std::uint32_t>(ringChannels));
        block_.reset(std::aligned_alloc(128, (size + 127) / 128 * 128));
        vl_mic_ring_format(block_.get(), size, 8192, static_cast<std::uint32_t>(ringChannels), 48'000);
        vl_mic_ring_attach(&reader_, block_.get(), size);
        output_ = std::shared_ptr<SharedMicRing>(SharedMicRing::attach(block_.get(), size));
        MicStreamInfo info;
        info.codec = codec == AudioFrameCodec::opus ? MicCodec::opus : MicCodec::pcm;
        info.sampleRate = 48'000;
        info.channels = static_cast<std::uint32_t>(channels);
        info.frameSamples = 480;
        receiver_ = std::make_unique<MicReceiver>(info, FFmpegOpusDecoder::decoders()(info), output_,
                                                  [this] { return now_; });
        readBlock_.resize(480 * static_cast<std::size_t>(ringChannels));
        vl_mic_ring_set_reading(&reader_, true);
        vl_mic_ring_set_io_frames(&reader_, 480);
        scratch_.reserve(2048);
    }

    // One 10 ms frame: the frame arrives, five pumps, one read.
    void frame(bool countAllocations = false) {
        const auto& stored = payloads_[frames_ % payloads_.size()];
        scratch_.assign(stored.begin(), stored.end());
        const auto seq = static_cast<std::uint32_t>(frames_);
        scratch_[0] = static_cast<std::uint8_t>(seq >> 24);
        scratch_[1] = static_cast<std::uint8_t>(seq >> 16);
        scratch_[2] = static_cast<std::uint8_t>(seq >> 8);
        scratch_[3] = static_cast<std::uint8_t>(seq);
        now_ = frames_ * 10'000'000;
        if (countAllocations) bench::startCountingAllocations();
        receiver_->receive(RtType::audioFrame, scratch_);
        if (countAllocations) receiveAllocations += bench::stopCountingAllocations();
        for (int p = 0; p < 5; ++p) {
            if (countAllocations) bench::startCountingAllocations();
            receiver_->pump();
            if (countAllocations) pumpAllocations += bench::stopCountingAllocations();
            if (countAllocations) ++pumps;
        }
        vl_mic_ring_read(&reader_, readBlock_.data(), 480);
        ++frames_;
    }

    std::uint64_t pumpAllocations = 0, receiveAllocations = 0, pumps = 0;

private:
    int channels_;
    std::vector<Bytes> payloads_;
    Bytes scratch_;
    std::unique_ptr<void, FreeBlock> block_;
    vl_mic_ring reader_{};
    std::shared_ptr<SharedMicRing> output_;
    std::unique_ptr<MicReceiver> receiver_;
    std::uint64_t now_ = 0;
    std::vector<float> readBlock_;
    std::uint64_t frames_ = 0;
};

void audioPathPerSecond(benchmark::State& state) {
    const auto codec = static_cast<std::uint8_t>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const int ringChannels = static_cast<int>(state.range(2));
    Path path(codec, channels, ringChannels);
    for (int i = 0; i < 300; ++i) // three seconds to settle
        path.frame();

    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = threadCpuSeconds();
    for (auto _ : state)
        for (int i = 0; i < 100; ++i)
            path.frame();
    const auto cpu = threadCpuSeconds() - cpuStart;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = static_cast<double>(state.iterations());
    state.counters["corePercent"] = cpu / seconds * 100;
    state.counters["wallPercent"] = elapsed / seconds * 100;

    for (int i = 0; i < 1000; ++i) // ten seconds, counted
        path.frame(true);
    state.counters["allocationsPerPump"] =
        static_cast<double>(path.pumpAllocations) / static_cast<double>(path.pumps);
    state.counters["allocationsPerReceive"] = static_cast<double>(path.receiveAllocations) / 1000.0;
}

} // namespace

BENCHMARK(audioPathPerSecond)
    ->ArgNames({"codec", "channels", "ring"})
    ->Args({AudioFrameCodec::opus, 2, 1})
    ->Args({AudioFrameCodec::opus, 2, 2})
    ->Args({AudioFrameCodec::opus, 1, 1})
    ->Args({AudioFrameCodec::pcmS16LE, 1, 1})
    ->Unit(benchmark::kMicrosecond);
