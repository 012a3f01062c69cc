/*
 * Carries out the node interface over a single file descriptor. Format, streaming and event calls
 * go straight to the request functions and hand back their results unchanged, while pictures leave
 * through a plain write and waiting is a poll over the device and the caller's wake descriptor.
 * The descriptor is the only state: the factory opens it, the object keeps it for life and the
 * destructor closes it.
 */
#include "VelmoraWebcam/LoopbackNode.h"

#include "VelmoraWebcam/V4L2Requests.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

std::unique_ptr<V4L2LoopbackNode> V4L2LoopbackNode::open(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<V4L2LoopbackNode>(fd);
}

V4L2LoopbackNode::~V4L2LoopbackNode() {
    if (fd_ >= 0) ::close(fd_);
}

int V4L2LoopbackNode::setYUYV(int width, int height) {
    return velmora_v4l2_set_yuyv(fd_, width, height);
}
int V4L2LoopbackNode::streamOn() {
    return velmora_v4l2_stream_on(fd_);
}
int V4L2LoopbackNode::streamOff() {
    return velmora_v4l2_stream_off(fd_);
}
int V4L2LoopbackNode::subscribeReaders() {
    return velmora_v4l2_subscribe_readers(fd_);
}
int V4L2LoopbackNode::nextReaders(unsigned& readers) {
    return velmora_v4l2_next_readers(fd_, &readers);
}

void V4L2LoopbackNode::write(std::span<const std::uint8_t> picture) {
    // Non-blocking: whatever does not fit now is dropped, and the next picture replaces it.
    [[maybe_unused]] const auto written = ::write(fd_, picture.data(), picture.size());
}

LoopbackWait V4L2LoopbackNode::wait(int wakeFd, std::optional<std::chrono::milliseconds> timeout) {
    // V4L2 signals a pending event as POLLPRI, not POLLIN. Error and hang-up flags need no
    // request, since poll reports them regardless.
    pollfd entries[2] = {{fd_, POLLPRI, 0}, {wakeFd, POLLIN, 0}};
    const int limit = timeout ? static_cast<int>(timeout->count()) : -1;
    LoopbackWait result;
    if (::poll(entries, 2, limit) < 0) {
        // An interrupted wait returns with every flag false, so a looping caller simply waits
        // again.
        if (errno != EINTR) {
            result.gone = true;
            result.error = errno;
        }
        return result;
    }
    result.woken = entries[1].revents != 0;
    result.event = (entries[0].revents & POLLPRI) != 0;
    // These come back at once on every poll: left unhandled they would turn the reader thread into
    // a busy loop.
    result.gone = (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    return result;
}

} // namespace velmora
