#pragma once

// The plain webcam sink, the fallback when a loopback device cannot be prepared as a `WebcamDevice`,
// and finding the loopback device by its label.

#include "FeatureMirroring/VideoDecoding.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// Writes each decoded picture to a device node at the picture's own size (its width rounded down
/// to even), setting the YUYV format whenever the size changes. No lock, no reader counting, no
/// placeholder: pictures come one at a time from one thread (the video decoder's queue), and each
/// write blocks until the node took it.
class WebcamSink final : public FramePresenting {
public:
    /// The text of the sysfs "name" file of the loopback device this system uses.
    static constexpr const char* label = "Velmora Camera";

    using Presented = std::function<void(std::uint32_t frameID, std::uint64_t captureUs)>;

    class OpenError : public std::exception {
    public:
        explicit OpenError(int error) : error_(error) {}
        /// The system error number.
        int error() const noexcept { return error_; }
        const char* what() const noexcept override { return "the webcam device cannot be opened"; }

    private:
        int error_;
    };

    /// The device node ("/dev/" and the entry name) of the first entry of `sysfs` (in ascending
    /// order of the names) whose "name" file holds `label`, white space around it ignored; none
    /// when there is none or the folder cannot be listed. Blocks on file reads.
    static std::optional<std::string> find(const std::filesystem::path& sysfs = "/sys/class/video4linux");

    /// Opens `path` write-only (throws `OpenError` when it cannot); nothing else is set on the node
    /// until the first picture. The path is the host's (trusted) choice.
    static std::unique_ptr<WebcamSink> open(const std::string& path, Presented presented);

    ~WebcamSink() override;
    WebcamSink(const WebcamSink&) = delete;
    WebcamSink& operator=(const WebcamSink&) = delete;

    /// Converts and writes one presentable FFmpeg picture; `presented` is called only when the whole
    /// picture was written. Other frames are ignored.
    void submit(DecodedFrame frame) override;

private:
    WebcamSink(int fd, Presented presented) : fd_(fd), presented_(std::move(presented)) {}

    int fd_;
    Presented presented_;
    std::optional<std::pair<int, int>> size_;
    std::vector<std::uint8_t> buffer_;
};

} // namespace velmora
