/*
 * Builds the V4L2 argument structures for a video output device and sends them through one shared
 * ioctl helper, which turns errno into a negative return value. Nothing is kept between calls, so
 * the order of format, streaming and subscription is up to the caller.
 */
#include "VelmoraWebcam/V4L2Requests.h"

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// The header spells the event number out without including the kernel header; this stops the build
// if the two ever differ.
static_assert(VELMORA_V4L2_EVENT_READERS == V4L2_EVENT_PRIVATE_START);

namespace {

int request(int fd, unsigned long code, void* argument) {
    int result = 0;
    // A signal can interrupt an ioctl before it has done its work, so EINTR is retried and never
    // reaches callers.
    do {
        result = ::ioctl(fd, code, argument);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -errno : 0;
}

} // namespace

extern "C" {

int velmora_v4l2_set_yuyv(int fd, int width, int height) {
    v4l2_format format;
    std::memset(&format, 0, sizeof format);
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = static_cast<unsigned>(width);
    format.fmt.pix.height = static_cast<unsigned>(height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = static_cast<unsigned>(width) * 2;
    // For 1920 × 1080 a row is 3840 bytes and the picture 4,147,200.
    format.fmt.pix.sizeimage = static_cast<unsigned>(width) * 2 * static_cast<unsigned>(height);
    format.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
    return request(fd, VIDIOC_S_FMT, &format);
}

int velmora_v4l2_stream_on(int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return request(fd, VIDIOC_STREAMON, &type);
}

int velmora_v4l2_stream_off(int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return request(fd, VIDIOC_STREAMOFF, &type);
}

int velmora_v4l2_subscribe_readers(int fd) {
    v4l2_event_subscription subscription;
    std::memset(&subscription, 0, sizeof subscription);
    subscription.type = VELMORA_V4L2_EVENT_READERS;
    return request(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription);
}

int velmora_v4l2_next_readers(int fd, unsigned int* readers) {
    v4l2_event event;
    std::memset(&event, 0, sizeof event);
    const int result = request(fd, VIDIOC_DQEVENT, &event);
    // ENOENT is how the kernel says the event queue is empty, so it ends a drain loop normally.
    if (result == -ENOENT) return 0;
    if (result < 0) return result;
    if (event.type != VELMORA_V4L2_EVENT_READERS) return 0;
    std::uint32_t count = 0;
    // The payload is a plain byte array, so the count is copied out, not read through a cast
    // pointer.
    std::memcpy(&count, event.u.data, sizeof count);
    if (readers) *readers = count;
    return 1;
}

} // extern "C"
