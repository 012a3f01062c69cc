// One decoded 1080×2400 NV12 mirror picture handed from the decoder's side to the host's frame
// callback (the plane checks, the frame record, the callback gate), beside a bare call of the same
// callback with a record built once: the difference is what the library adds per picture. The
// callback reads one byte of each plane, as a host that copies the picture starts to.
//
// Reported per run: ns per picture (CPU time of the calling thread).

#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraCAPI/HostGate.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

using namespace velmora;

namespace {

constexpr int width = 1080;
constexpr int height = 2400;

std::shared_ptr<const FFmpegPicture> nv12Picture() {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) != 0) return nullptr;
    return std::make_shared<const FFmpegPicture>(frame);
}

struct Reader {
    std::uint64_t sum = 0;
    static void onFrame(void* context, const velmora_frame* frame) {
        auto* reader = static_cast<Reader*>(context);
        for (int plane = 0; plane < 2; ++plane)
            reader->sum += frame->planes[plane][0];
    }
};

void handOver(benchmark::State& state) {
    Reader reader;
    velmora_host host{};
    host.context = &reader;
    host.frame = &Reader::onFrame;
    auto frames = makeFrames(std::make_shared<HostGate>(host), false);
    const auto picture = nv12Picture();
    if (!picture) {
        state.SkipWithError("no picture");
        return;
    }
    std::uint32_t id = 0;
    for (auto _ : state) {
        frames->submit(DecodedFrame{picture, ++id, 1000, true});
    }
    benchmark::DoNotOptimize(reader.sum);
}
BENCHMARK(handOver);

void bareCallback(benchmark::State& state) {
    Reader reader;
    const auto picture = nv12Picture();
    if (!picture) {
        state.SkipWithError("no picture");
        return;
    }
    const AVFrame* frame = picture->frame();
    velmora_frame record{};
    record.format = VELMORA_FRAME_NV12;
    record.width = width;
    record.height = height;
    for (int plane = 0; plane < 2; ++plane) {
        record.planes[plane] = frame->data[plane];
        record.strides[plane] = frame->linesize[plane];
    }
    for (auto _ : state) {
        ++record.frame_id;
        Reader::onFrame(&reader, &record);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(reader.sum);
}
BENCHMARK(bareCallback);

} // namespace
