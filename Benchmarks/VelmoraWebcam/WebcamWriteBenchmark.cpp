// One decoded 1080p phone picture per iteration through the virtual webcam (`WebcamDevice::submit`:
// the lock, the choice of format, the plain YUYV packing and the write of 4,147,200 bytes), against
// the simplest loop that does the same work by hand: the same packing into a buffer and the same
// write. Both write to the start of one regular file, so neither measures a growing file; the
// webcam's node is the real node's write over that file's descriptor (the loopback module cannot be
// loaded everywhere).

#include "VelmoraDesktop/YUYV.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraWebcam/WebcamDevice.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

using namespace velmora;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

// A regular file of its own, removed afterwards.
struct OutputFile {
    std::string path;
    int fd = -1;
    OutputFile() {
        path = (std::filesystem::temp_directory_path() / "velmora-webcam-bench-XXXXXX").string();
        fd = ::mkstemp(path.data());
    }
    ~OutputFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

// Every picture goes to the start of the file, as a device takes each picture whole; the requests
// succeed and the reader thread sleeps until the wake.
class FileNode final : public LoopbackNode {
public:
    explicit FileNode(int fd) : fd_(fd) {}
    int setYUYV(int, int) override { return 0; }
    int streamOn() override { return 0; }
    int streamOff() override { return 0; }
    int subscribeReaders() override { return 0; }
    int nextReaders(unsigned&) override { return 0; }
    void write(std::span<const std::uint8_t> picture) override {
        [[maybe_unused]] const auto written = ::pwrite(fd_, picture.data(), picture.size(), 0);
    }
    LoopbackWait wait(int wakeFd, std::optional<std::chrono::milliseconds>) override {
        pollfd entry{wakeFd, POLLIN, 0};
        ::poll(&entry, 1, -1);
        LoopbackWait result;
        result.woken = true;
        return result;
    }

private:
    int fd_;
};

// A decoded I420 picture as the decoder hands it over (its own padded strides), with varied bytes.
std::shared_ptr<FFmpegPicture> decodedPicture() {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    std::uint32_t seed = 1;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : height / 2;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < frame->linesize[plane]; ++c)
                frame->data[plane][r * frame->linesize[plane] + c] =
                    static_cast<std::uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    }
    return std::make_shared<FFmpegPicture>(frame);
}

void perFrame(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(WebcamDevice::frameBytes));
}

void webcamSubmit(benchmark::State& state) {
    OutputFile file;
    const auto picture = decodedPicture();
    if (file.fd < 0 || !picture) {
        state.SkipWithError("no output file or picture");
        return;
    }
    std::uint64_t presented = 0;
    auto device = WebcamDevice::open(
        std::make_unique<FileNode>(file.fd), [&presented](std::uint32_t, std::uint64_t) { ++presented; },
        WebcamDevice::Dependencies{.clock = nullptr, .log = RedactingLogger::none()});
    DecodedFrame frame;
    frame.pixelBuffer = picture;
    frame.presentable = true;
    for (auto _ : state) {
        device->submit(frame);
        benchmark::ClobberMemory();
    }
    device->close();
    if (presented != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("a picture was dropped");
    perFrame(state);
}

void bareConvertAndWrite(benchmark::State& state) {
    OutputFile file;
    const auto picture = decodedPicture();
    if (file.fd < 0 || !picture) {
        state.SkipWithError("no output file or picture");
        return;
    }
    const auto planes = picture->planes();
    const auto plane = [&](int index, int rows) {
        return std::span<const std::uint8_t>(planes[index].base, std::size_t(rows) * planes[index].stride);
    };
    std::vector<std::uint8_t> out(WebcamDevice::frameBytes);
    for (auto _ : state) {
        YUYV::fromI420(width, height, plane(0, height), planes[0].stride, plane(1, height / 2),
                       planes[1].stride, plane(2, height / 2), planes[2].stride, out);
        [[maybe_unused]] const auto written = ::pwrite(file.fd, out.data(), out.size(), 0);
        benchmark::ClobberMemory();
    }
    perFrame(state);
}

} // namespace

BENCHMARK(bareConvertAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(webcamSubmit)->Unit(benchmark::kMicrosecond);
