/*
 * Finds a video node by its label in a sysfs directory and writes decoded pictures to it at their
 * own size, without scaling, placeholders or a thread. Each submitted picture is converted to YUYV
 * in a reused buffer and written out completely before the callback runs. The buffer and the last
 * size persist between pictures without a lock, so calls to submit must not overlap.
 */
#include "VelmoraWebcam/WebcamSink.h"

#include "VelmoraDesktop/YUYV.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraWebcam/V4L2Requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmora {

namespace {

std::string trimmed(const std::string& text) {
    const auto space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    // The backward search stops at `begin`, so text made only of blanks gives an empty string and
    // the two ends never cross.
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), space).base();
    return std::string(begin, end);
}

// The file's text, or empty text when it cannot be read. A label is a short line: more than a page
// is not read.
std::string smallText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer puts the stream in a failed state, but gcount still tells how
    // many bytes arrived, and the rest is cut off.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Writes all of `bytes`, going on after short writes and signals; false when the node refused.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::optional<std::string> WebcamSink::find(const std::filesystem::path& sysfs) {
    std::vector<std::string> names;
    std::error_code error;
    // The error-code overloads do not throw for a missing or unreadable directory; the loop just
    // ends, and with no names the result is empty.
    for (std::filesystem::directory_iterator entries(sysfs, error), end; !error && entries != end;
         entries.increment(error))
        names.push_back(entries->path().filename().string());
    // Directory order is unspecified, so sorting makes the choice repeatable when several nodes
    // carry the label. The order is textual: video10 comes before video2.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        if (trimmed(smallText(sysfs / name / "name")) == label) return "/dev/" + name;
    return std::nullopt;
}

std::unique_ptr<WebcamSink> WebcamSink::open(const std::string& path, Presented presented) {
    // Opened without O_NONBLOCK, so a write may wait for the device instead of dropping the
    // picture.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw OpenError(errno);
    return std::unique_ptr<WebcamSink>(new WebcamSink(fd, std::move(presented)));
}

WebcamSink::~WebcamSink() {
    ::close(fd_);
}

void WebcamSink::submit(DecodedFrame frame) {
    if (!frame.presentable) return;
    const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get());
    if (!picture) return;
    // YUYV stores pixels in pairs that share chroma, so an odd last column is dropped: 641 becomes
    // 640.
    const int width = picture->width() & ~1;
    const int height = picture->height();
    if (width < 2 || height < 1) return;
    if (!size_ || size_->first != width || size_->second != height) {
        // A node that is no V4L2 device (or refuses the size) still takes the bytes.
        velmora_v4l2_set_yuyv(fd_, width, height);
        // Recorded whether or not the request succeeded, so it is made once per size change and
        // not for every picture.
        size_ = std::pair(width, height);
        buffer_.assign(YUYV::bytes(width, height), 0);
    }
    const auto planes = picture->planes();
    auto plane = [&](std::size_t index, int rows, int rowBytes) {
        const auto& p = planes[index];
        // A missing plane, or one whose stride is shorter than its row, becomes an empty span.
        // Otherwise the span ends with the last row's own bytes, as padding after it may not
        // exist.
        if (!p.base || p.stride < rowBytes) return std::span<const std::uint8_t>();
        return std::span<const std::uint8_t>(p.base, std::size_t(rows - 1) * p.stride + rowBytes);
    };
    // Chroma is halved in both directions, rounding up: a 641 × 361 picture has 321 × 181 chroma
    // samples. The picture's real width is used here, not the evened one.
    const int chromaRows = (height + 1) / 2;
    const int chromaWidth = (picture->width() + 1) / 2;
    if (picture->format() == FFmpegPicture::Format::nv12 && planes.size() == 2) {
        YUYV::fromNV12(width, height, plane(0, height, picture->width()), planes[0].stride,
                       plane(1, chromaRows, 2 * chromaWidth), planes[1].stride, buffer_);
    } else if (picture->format() == FFmpegPicture::Format::yuv420p && planes.size() == 3) {
        YUYV::fromI420(width, height, plane(0, height, picture->width()), planes[0].stride,
                       plane(1, chromaRows, chromaWidth), planes[1].stride, plane(2, chromaRows, chromaWidth),
                       planes[2].stride, buffer_);
    }
    // The callback runs only when the whole picture was taken; a failed write skips it.
    if (writeAll(fd_, buffer_) && presented_) presented_(frame.frameID, frame.captureUs);
}

} // namespace velmora
