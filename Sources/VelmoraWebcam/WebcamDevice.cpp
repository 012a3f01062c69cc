/*
 * Feeds a loopback video device from two sources: decoded phone pictures, written on the
 * submitting thread, and placeholder pictures, written by a reader thread when phone pictures
 * stop. Opening sets up the format, streaming and event subscription in that order, writes a first
 * placeholder and then starts the thread, which follows the reader count until it is woken or the
 * device disappears. Both sources share the node, the frame buffer, the current size and the time
 * of the last phone picture, all used under one lock. Closing marks the device closed, joins the
 * thread and only then releases the node and the pipe.
 */
#include "VelmoraWebcam/WebcamDevice.h"

#include "CVelmoraCamera/CVelmoraCamera.h"
#include "VelmoraCore/LogField.h"
#include "VelmoraDesktop/YUYV.h"
#include "VelmoraDesktop/YUYVPicture.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora {

namespace {

constexpr std::uint64_t placeholderDelayNanos = 500'000'000;
// While there are readers the loop wakes at least this often, so a placeholder normally begins 500
// to about 700 ms after the last phone picture.
constexpr std::chrono::milliseconds readerPassLimit{200};

// The dark grey shown when no picture is registered for the current placeholder: Y 40, U and V 128.
const std::vector<std::uint8_t>& plainPicture() {
    // Built on first use and shared by every device. YUYV alternates luma and chroma bytes, so
    // even offsets take the grey level and odd ones the neutral colour.
    static const std::vector<std::uint8_t> plain = [] {
        std::vector<std::uint8_t> bytes(WebcamDevice::frameBytes);
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            bytes[i] = 0x28;
            bytes[i + 1] = 0x80;
        }
        return bytes;
    }();
    return plain;
}

// Other failures of an event request only end the current drain; these mean the descriptor will
// never deliver again.
bool deviceVanished(int result) {
    return result == -ENODEV || result == -ENXIO || result == -EBADF;
}

} // namespace

const char* WebcamDevice::OpenError::what() const noexcept {
    return kind_ == Kind::cannotOpen ? "the webcam device cannot be opened"
                                     : "the webcam device is not a video output device";
}

std::shared_ptr<WebcamDevice> WebcamDevice::open(const std::string& path, Presented presented,
                                                 Dependencies dependencies) {
    int error = 0;
    auto node = V4L2LoopbackNode::open(path, error);
    if (!node) throw OpenError(OpenError::Kind::cannotOpen, error);
    return open(std::move(node), std::move(presented), std::move(dependencies));
}

std::shared_ptr<WebcamDevice> WebcamDevice::open(std::unique_ptr<LoopbackNode> node, Presented presented,
                                                 Dependencies dependencies) {
    int result = node->setYUYV(width, height);
    // Each step runs only if the one before succeeded, so `result` holds the first failure.
    // Throwing destroys the node, which closes its descriptor.
    if (result == 0) result = node->streamOn();
    if (result == 0) result = node->subscribeReaders();
    if (result != 0) throw OpenError(OpenError::Kind::notAVideoDevice, -result);

    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) throw OpenError(OpenError::Kind::cannotOpen, errno);
    std::shared_ptr<WebcamDevice> device(
        new WebcamDevice(std::move(node), std::move(presented), std::move(dependencies)));
    // From here the device owns both pipe ends, and close() releases them on every later path.
    device->wakeRead_ = wake[0];
    device->wakeWrite_ = wake[1];
    {
        std::lock_guard guard(device->lock_);
        device->writePlaceholderLocked();
    }
    try {
        device->reader_ = std::thread([raw = device.get()] { raw->readerLoop(); });
    } catch (const std::system_error& failure) {
        // Throwing drops the last reference, and the close() run by the destructor finds no thread
        // to join and releases the node and the pipe.
        throw OpenError(OpenError::Kind::cannotOpen, failure.code().value());
    }
    pthread_setname_np(device->reader_.native_handle(), "velmora-webcam");
    return device;
}

WebcamDevice::WebcamDevice(std::unique_ptr<LoopbackNode> node, Presented presented, Dependencies dependencies)
    : node_(std::move(node)), presented_(std::move(presented)),
      clock_(dependencies.clock ? std::move(dependencies.clock) : std::make_shared<SystemClock>()),
      log_(std::move(dependencies.log)), frame_(frameBytes) {}

WebcamDevice::~WebcamDevice() {
    close();
}

void WebcamDevice::close() {
    {
        // The lock is given up before the join: the reader thread takes it on every pass, so
        // joining while holding it would deadlock. Once the flag is set, submit() no longer
        // touches the node.
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
    }
    if (reader_.joinable()) {
        const std::uint8_t wakeByte = 1;
        // The pipe is empty (only this call writes to it, once), so the byte always fits.
        [[maybe_unused]] const auto written = ::write(wakeWrite_, &wakeByte, 1);
        reader_.join();
    }
    std::unique_ptr<LoopbackNode> node;
    {
        std::lock_guard guard(lock_);
        node = std::move(node_);
    }
    node.reset();
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
}

AsyncStream<int> WebcamDevice::readerUpdates() {
    return readersOut_.stream();
}

void WebcamDevice::setPlaceholder(CameraPlaceholder placeholder) {
    std::lock_guard guard(lock_);
    placeholder_ = placeholder;
}

void WebcamDevice::setOrientation(CameraOrientation orientation) {
    // Normalised here so that the size chosen for a picture and the fit agree on the turn.
    const CameraOrientation normalised(orientation.rotation, orientation.mirrored);
    std::lock_guard guard(lock_);
    orientation_ = normalised;
}

bool WebcamDevice::setPlaceholderImage(CameraPlaceholder which, std::span<const std::uint8_t> rgba,
                                       int pictureWidth, int pictureHeight, int stride) {
    if (pictureWidth != width || pictureHeight != height || stride < width * 4) return false;
    // The last row needs no padding after it. With a stride of 8192 the minimum is 8192 × 1079 +
    // 7680 = 8,846,848 bytes.
    if (rgba.size() < std::size_t(stride) * (height - 1) + std::size_t{width} * 4) return false;
    std::vector<std::uint8_t> picture(frameBytes);
    // Converting a full picture is slow, so it happens before the lock is taken and does not hold
    // up phone pictures.
    YUYV::fromRGBA(width, height, rgba, stride, picture);
    std::lock_guard guard(lock_);
    placeholders_[which] = std::move(picture);
    return true;
}

void WebcamDevice::submit(DecodedFrame frame) {
    if (!frame.presentable) return;
    const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get());
    if (!picture) return;
    bool refusedFirst = false;
    {
        std::lock_guard guard(lock_);
        if (!closed_) {
            // The size is chosen from the picture as it will look after turning: a 1920 × 1080
            // picture turned by 90 degrees counts as 1080 × 1920.
            const auto [rw, rh] = orientation_.rotatedSize(picture->width(), picture->height());
            const CameraSize wanted = CameraSize::next(size_, CameraSize::forPicture(rw, rh), readers_);
            // `size_` moves only after the device accepted the new format, so the frame is always
            // laid out for the size recorded here. If the change is refused, the picture is fitted
            // into the old size.
            if (wanted != size_ && reformatLocked(wanted)) size_ = wanted;
            if (PictureYUYV::write(*picture, orientation_, frame_, size_.width, size_.height)) {
                node_->write(frame_);
                // Only a converted picture resets this time, so a run of unreadable ones still
                // lets the placeholder take over.
                lastPhoneFrame_ = clock_->monotonicNanos();
            } else if (!refusedPictureLogged_) {
                // The member flag is never cleared, which limits the warning to one per device;
                // the local one carries the decision out so that logging happens without the lock.
                refusedPictureLogged_ = refusedFirst = true;
            }
        }
    }
    if (refusedFirst)
        log_.warn("webcam.picture_unreadable", LogField::size("width", picture->width()),
                  LogField::size("height", picture->height()));
    if (presented_) presented_(frame.frameID, frame.captureUs);
}

bool WebcamDevice::reformatLocked(CameraSize wanted) {
    // Streaming is stopped before the format is changed and started again afterwards. If stopping
    // fails, nothing has been altered and the old size still holds.
    if (node_->streamOff() != 0) return false;
    if (node_->setYUYV(wanted.width, wanted.height) == 0 && node_->streamOn() == 0) return true;
    // Back to the format the device had; whatever this gives, the size stays the previous one.
    node_->setYUYV(size_.width, size_.height);
    node_->streamOn();
    return false;
}

void WebcamDevice::writePlaceholderLocked() {
    if (closed_) return;
    const auto registered = placeholders_.find(placeholder_);
    const auto& picture = registered != placeholders_.end() ? registered->second : plainPicture();
    // Placeholders are stored in the landscape layout, so here they go out without a copy.
    if (size_ == CameraSize::landscape) {
        node_->write(picture);
        return;
    }
    // A portrait device shows the landscape placeholder between black bars.
    if (picture.size() < YUYV::bytes(width, height) || frame_.size() < YUYV::bytes(size_.width, size_.height))
        return;
    vc_fit_yuyv(picture.data(), width, height, frame_.data(), size_.width, size_.height);
    node_->write(frame_);
}

bool WebcamDevice::placeholderDueLocked() const {
    if (readers_ <= 0) return false;
    if (!lastPhoneFrame_) return true;
    const std::uint64_t now = clock_->monotonicNanos();
    // The first comparison keeps the unsigned subtraction from wrapping if the clock reads no
    // later than the stored time. A gap of exactly 500 ms is not yet due; one nanosecond more is.
    return now > *lastPhoneFrame_ && now - *lastPhoneFrame_ > placeholderDelayNanos;
}

void WebcamDevice::readerLoop() {
    // node_ is only released by close(), after this thread has been joined.
    LoopbackNode& node = *node_;
    for (;;) {
        int readers = 0;
        {
            std::lock_guard guard(lock_);
            readers = readers_;
        }
        // Without readers no placeholder can fall due, so the thread sleeps until an event or the
        // wake pipe stirs it. With readers, the limit makes it come back to check the time.
        const auto waited = node.wait(wakeRead_, readers > 0 ? std::optional(readerPassLimit) : std::nullopt);
        if (waited.woken) return;
        bool gone = waited.gone;
        int error = waited.error;
        if (!gone && waited.event) {
            std::optional<unsigned> last;
            for (;;) {
                unsigned count = 0;
                const int result = node.nextReaders(count);
                if (result == 1) {
                    // The queue is drained and only the newest count kept: pending counts of 1, 2
                    // and 1 publish a single 1.
                    last = count;
                    continue;
                }
                if (deviceVanished(result)) {
                    gone = true;
                    error = -result;
                }
                break;
            }
            if (last) {
                // Capped so that the unsigned count from the device fits an int and cannot turn
                // negative.
                const int count = static_cast<int>(std::min<unsigned>(*last, 1'000'000));
                {
                    std::lock_guard guard(lock_);
                    readers_ = count;
                }
                readersOut_.publish(count);
            }
        }
        if (gone) {
            // Polling a vanished device returns at once, forever: stop following it. Nobody can
            // read it any more, so the stream of the phone camera may stop.
            {
                std::lock_guard guard(lock_);
                readers_ = 0;
            }
            readersOut_.publish(0);
            log_.warn("webcam.device_gone", LogField::id("errno", error));
            return;
        }
        // An event pass also reaches this check, so a reader that attaches when no phone picture
        // is recent gets a placeholder without waiting for the next timeout.
        std::lock_guard guard(lock_);
        if (placeholderDueLocked()) writePlaceholderLocked();
    }
}

} // namespace velmora
