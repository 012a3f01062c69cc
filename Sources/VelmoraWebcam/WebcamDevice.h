#pragma once

// The virtual webcam over a video loopback device: the sink the desktop client's `VirtualCamera`
// seam drives in normal use.

#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraDesktop/VirtualDevices.h"
#include "VelmoraWebcam/LoopbackNode.h"

#include "FeatureCamera/CameraSize.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

/// What a `WebcamDevice` is given besides its node.
struct WebcamDeviceDependencies {
    /// The monotonic clock that times the placeholder; the system's when none is given.
    std::shared_ptr<const DeviceClock> clock;
    RedactingLogger log;
};

/// Writes the phone camera's pictures into the output side of a loopback device, which every video
/// application of the computer then opens as an ordinary camera.
///
/// The device is kept at YUYV 1920 × 1080, or 1080 × 1920 for portrait pictures while nobody reads
/// it (the format never changes under a reader). A reader thread of its own ("velmora-webcam")
/// follows the loopback's reader-count events, publishes the count, and while readers are attached
/// writes the placeholder picture once no phone picture has come for more than 500 ms (then about
/// every 200 ms). Phone pictures are turned and mirrored as `setOrientation` says and fitted with
/// black bars when their shape differs from the device's.
///
/// Threads: `submit` on the video decoder's queue; `setPlaceholder`, `setOrientation`,
/// `readerUpdates` from any thread; `open`, `setPlaceholderImage` and `close` block (device
/// requests, joining the reader thread) and belong on a thread that may block, never an actor's
/// strand. One mutex guards the state; device writes and format changes happen under it, so a
/// phone picture and a placeholder never interleave; `presented` and the reader-count publication
/// run outside it. The reader thread holds no reference to the device: `close()`, which the
/// destructor also runs, wakes it through a pipe and joins it before any descriptor is closed.
class WebcamDevice final : public VirtualCamera {
public:
    /// The landscape format, and the size of every placeholder picture.
    static constexpr int width = 1920;
    static constexpr int height = 1080;
    /// The bytes of one output picture, at either orientation.
    static constexpr std::size_t frameBytes = std::size_t{width} * height * 2;

    /// Called after each phone picture was handed to the device: its frame identifier and capture
    /// time (microseconds of the phone's clock).
    using Presented = std::function<void(std::uint32_t frameID, std::uint64_t captureUs)>;

    /// Why a device could not be opened; callers treat both kinds alike.
    class OpenError : public std::exception {
    public:
        enum class Kind { cannotOpen, notAVideoDevice };
        OpenError(Kind kind, int error) : kind_(kind), error_(error) {}
        Kind kind() const noexcept { return kind_; }
        /// The system error number.
        int error() const noexcept { return error_; }
        const char* what() const noexcept override;

    private:
        Kind kind_;
        int error_;
    };

    using Dependencies = WebcamDeviceDependencies;

    /// Opens the loopback node at `path` (read-write, non-blocking) and prepares it: throws
    /// `cannotOpen` when it cannot be opened, `notAVideoDevice` when it refuses a V4L2 step.
    static std::shared_ptr<WebcamDevice> open(const std::string& path, Presented presented,
                                              Dependencies dependencies);
    /// The same over a node already opened: sets YUYV 1920 × 1080, starts streaming and subscribes
    /// to the reader count (`notAVideoDevice` when one of them fails), writes one placeholder
    /// picture and starts the reader thread.
    static std::shared_ptr<WebcamDevice> open(std::unique_ptr<LoopbackNode> node, Presented presented,
                                              Dependencies dependencies);

    ~WebcamDevice() override;
    WebcamDevice(const WebcamDevice&) = delete;
    WebcamDevice& operator=(const WebcamDevice&) = delete;

    /// Ends the reader thread and releases the device. Later pictures and placeholders are not
    /// written; the setters only change fields. Safe to call more than once (later calls return at
    /// once).
    void close();

    /// The number of applications reading the device: the current count first, then every count
    /// the device reports (repeats included). Falls to 0 when the device goes away.
    AsyncStream<int> readerUpdates() override;
    /// Which picture shows while no phone picture arrives, from the next placeholder write on.
    void setPlaceholder(CameraPlaceholder placeholder) override;
    /// The turn and mirroring of the phone pictures that follow (the rotation is brought to a
    /// multiple of 90 in 0 to 270 first).
    void setOrientation(CameraOrientation orientation) override;
    /// Registers the picture shown for `which`: RGBA rows (red first, alpha ignored, `stride` bytes
    /// apart) of exactly 1920 × 1080, converted once to YUYV. False, changing nothing, for any other
    /// size, a stride shorter than a row or too few bytes.
    bool setPlaceholderImage(CameraPlaceholder which, std::span<const std::uint8_t> rgba, int pictureWidth,
                             int pictureHeight, int stride);
    /// Writes one phone picture. Frames without a presentable decoded FFmpeg picture are ignored;
    /// for the others `presented` is called, also once the device is closed.
    void submit(DecodedFrame frame) override;

private:
    WebcamDevice(std::unique_ptr<LoopbackNode> node, Presented presented, Dependencies dependencies);

    void readerLoop();
    // Each of these expects `lock_` held.
    void writePlaceholderLocked();
    bool reformatLocked(CameraSize wanted);
    bool placeholderDueLocked() const;

    std::unique_ptr<LoopbackNode> node_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    const Presented presented_;
    const std::shared_ptr<const DeviceClock> clock_;
    const RedactingLogger log_;
    Broadcaster<int> readersOut_{0};
    std::thread reader_;

    mutable std::mutex lock_;
    std::vector<std::uint8_t> frame_;
    CameraOrientation orientation_;
    CameraSize size_ = CameraSize::landscape;
    std::map<CameraPlaceholder, std::vector<std::uint8_t>> placeholders_;
    CameraPlaceholder placeholder_ = CameraPlaceholder::notConnected;
    // None until the first phone picture: a reader attaching before it gets a placeholder at once,
    // however young the monotonic clock is.
    std::optional<std::uint64_t> lastPhoneFrame_;
    int readers_ = 0;
    bool closed_ = false;
    bool refusedPictureLogged_ = false;
};

} // namespace velmora
