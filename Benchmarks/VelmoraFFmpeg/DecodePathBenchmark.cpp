// The decode path of mirroring, per access unit: from the moment its last fragment reaches the
// receive pipeline (on the realtime queue) to the moment the decoded picture is handed to the
// presenter (on the decoder's queue), against bare libavcodec decoding of the very same units,
// measured unit by unit in the same run (the two taking turns going first). 1080x2400
// H.264 and HEVC from libx264/libx265 (zero latency, no B-frames), software decoding.

#include "FeatureMirroring/FramePacketizer.h"
#include "FeatureMirroring/MirrorPipeline.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"
#include "VelmoraProtocol/VideoHeader.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include "Support/TestVideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int units = 90;

struct Stream {
    std::vector<Bytes> units;
    std::vector<std::vector<std::pair<RtType, Bytes>>> packets; // per unit, in sending order
};

const Stream& streamFor(CodecKind codec) {
    static std::map<CodecKind, Stream> streams;
    auto& stream = streams[codec];
    if (!stream.units.empty()) return stream;
    TestVideoEncoder encoder(
        {.codec = codec, .width = 1080, .height = 2400, .fps = 60, .bitRate = 8'000'000});
    for (std::uint32_t n = 0; n < units; ++n) {
        auto unit = encoder.encode(n);
        std::vector<std::pair<RtType, Bytes>> packets;
        FramePacketizer{}.packetize(
            unit.data, n, unit.key ? VideoFlags::sync : 0, 1, n, 4,
            [&](RtType type, ByteView p) { packets.emplace_back(type, Bytes(p.begin(), p.end())); });
        // The last data fragment goes last, so that it completes the unit.
        auto last = std::find_if(packets.rbegin(), packets.rend(),
                                 [](auto& p) { return p.first == RtType::videoFragment; });
        auto lastPacket = *last;
        packets.erase(std::next(last).base());
        packets.push_back(std::move(lastPacket));
        stream.packets.push_back(std::move(packets));
        stream.units.push_back(std::move(unit.data));
    }
    return stream;
}

// libavcodec as the FFmpeg decoder sets it up, and nothing else.
class BareDecoder {
public:
    explicit BareDecoder(CodecKind codec) {
        const AVCodec* decoder =
            avcodec_find_decoder(codec == CodecKind::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(decoder);
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_type = FF_THREAD_SLICE;
        context_->err_recognition |= AV_EF_EXPLODE;
        avcodec_open2(context_, decoder, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~BareDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    bool decode(const Bytes& unit) {
        av_new_packet(packet_, static_cast<int>(unit.size()));
        std::memcpy(packet_->data, unit.data(), unit.size());
        avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        bool got = false;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            got = true;
            av_frame_unref(frame_);
        }
        return got;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Notes when each picture reaches it.
class TimingPresenter final : public FramePresenting {
public:
    void submit(DecodedFrame frame) override {
        const auto at = Clock::now();
        std::lock_guard lock(mutex);
        shown[frame.frameID] = at;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, Clock::time_point> shown;
};

double quantileMs(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void decodePath(benchmark::State& state) {
    const auto codec = state.range(0) == 0 ? CodecKind::h264 : CodecKind::hevc;
    const auto& stream = streamFor(codec);
    std::vector<double> bare, pipelined;
    for (auto _ : state) {
        BareDecoder reference(codec);
        RealtimeQueue queue("bench-rt");
        auto presenter = std::make_shared<TimingPresenter>();
        auto pipeline = MirrorPipeline::create(
            codec, queue.executor(), presenter, [](RtType, ByteView) {},
            [] { return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count() / 1'000); },
            FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true), MirrorPipeline::Timing{},
            FFmpegVideoDecoder::make());
        for (std::uint32_t n = 0; n < units; ++n) {
            // Bare and pipeline decoding take turns going first, so that neither profits from
            // the other having warmed the caches with the same unit.
            Clock::time_point bareStart, bareEnd, lastFragment, shownAt;
            auto decodeBare = [&] {
                bareStart = Clock::now();
                if (!reference.decode(stream.units[n])) state.SkipWithError("bare decoding gave no picture");
                bareEnd = Clock::now();
            };
            auto decodePipelined = [&] {
                const auto& packets = stream.packets[n];
                queue.sync([&] {
                    for (std::size_t i = 0; i + 1 < packets.size(); ++i)
                        pipeline->receive(packets[i].first, packets[i].second);
                    lastFragment = Clock::now();
                    pipeline->receive(packets.back().first, packets.back().second);
                });
                std::unique_lock lock(presenter->mutex);
                if (!presenter->changed.wait_for(lock, std::chrono::seconds(5),
                                                 [&] { return presenter->shown.count(n) != 0; }))
                    return false;
                shownAt = presenter->shown[n];
                return true;
            };
            bool shown = true;
            if (n % 2 == 0) {
                decodeBare();
                shown = decodePipelined();
            } else {
                shown = decodePipelined();
                decodeBare();
            }
            if (!shown) {
                state.SkipWithError("no picture from the pipeline");
                break;
            }
            bare.push_back(std::chrono::duration<double, std::milli>(bareEnd - bareStart).count());
            pipelined.push_back(std::chrono::duration<double, std::milli>(shownAt - lastFragment).count());
        }
        pipeline->shutdown();
        queue.sync([] {});
    }
    if (bare.empty()) return;
    for (const auto& [name, q] : {std::pair{"p50", 0.5}, std::pair{"p95", 0.95}, std::pair{"p99", 0.99}}) {
        const auto b = quantileMs(bare, q), p = quantileMs(pipelined, q);
        state.counters[std::string("bare_") + name + "_ms"] = b;
        state.counters[std::string("path_") + name + "_ms"] = p;
        state.counters[std::string("added_") + name + "_ms"] = p - b;
    }
    state.counters["added_p50_share"] = quantileMs(pipelined, 0.5) / quantileMs(bare, 0.5) - 1.0;
    // Each unit's two timings were taken moments apart, under the same load: the median of their
    // differences is the steadiest figure of what the pipeline adds.
    std::vector<double> added;
    for (std::size_t i = 0; i < bare.size(); ++i)
        added.push_back(pipelined[i] - bare[i]);
    state.counters["added_paired_median_ms"] = quantileMs(added, 0.5);
    state.counters["added_paired_median_share"] = quantileMs(added, 0.5) / quantileMs(bare, 0.5);
    state.SetItemsProcessed(static_cast<std::int64_t>(pipelined.size()));
}
BENCHMARK(decodePath)
    ->ArgName("hevc")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

namespace {

// What one hop onto an idle serial queue costs on this machine (post, wake-up, run): the part of
// the decode path that bare decoding does not have, since the pipeline hands each unit from the
// realtime queue to the decoder's queue.
void idleQueueHop(benchmark::State& state) {
    std::vector<double> hopUs;
    for (auto _ : state) {
        RealtimeQueue queue("bench-hop");
        for (int i = 0; i < 2'000; ++i) {
            std::mutex mutex;
            std::condition_variable ran;
            std::optional<Clock::time_point> at;
            const auto posted = Clock::now();
            queue.post([&] {
                std::lock_guard lock(mutex);
                at = Clock::now();
                ran.notify_all();
            });
            std::unique_lock lock(mutex);
            ran.wait(lock, [&] { return at.has_value(); });
            hopUs.push_back(std::chrono::duration<double, std::micro>(*at - posted).count());
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let the queue go idle
        }
    }
    std::sort(hopUs.begin(), hopUs.end());
    auto q = [&](double p) {
        return hopUs[std::min(hopUs.size() - 1, static_cast<std::size_t>(p * hopUs.size()))];
    };
    state.counters["hop_p50_us"] = q(0.5);
    state.counters["hop_p95_us"] = q(0.95);
    state.counters["hop_p99_us"] = q(0.99);
}
BENCHMARK(idleQueueHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
