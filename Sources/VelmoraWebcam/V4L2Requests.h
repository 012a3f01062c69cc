#pragma once

// The five V4L2 requests the virtual webcam makes on a loopback device's output side. Plain C
// functions over a descriptor; internal to the library (hidden, never exported by the shared
// library). Each returns 0 on success or the negated system error number, except
// velmora_v4l2_next_readers. Any thread; each is one ioctl.

#ifdef __cplusplus
extern "C" {
#endif

/* The loopback's client-usage event: its data starts with the number of readers (32 bits). */
#define VELMORA_V4L2_EVENT_READERS 0x08000000u

/* VIDIOC_S_FMT: single-planar video output, YUYV 4:2:2, no interlacing, width × 2 bytes a row,
 * width × 2 × height bytes a picture, Rec. 709 colours. */
__attribute__((visibility("hidden"))) int velmora_v4l2_set_yuyv(int fd, int width, int height);
/* VIDIOC_STREAMON for the video output queue. */
__attribute__((visibility("hidden"))) int velmora_v4l2_stream_on(int fd);
/* VIDIOC_STREAMOFF for the video output queue. */
__attribute__((visibility("hidden"))) int velmora_v4l2_stream_off(int fd);
/* VIDIOC_SUBSCRIBE_EVENT for the client-usage event (id 0, no flags). */
__attribute__((visibility("hidden"))) int velmora_v4l2_subscribe_readers(int fd);
/* VIDIOC_DQEVENT: 1 with *readers set when a client-usage event was taken; 0 when no event is
 * pending or the event was of another type; the negated error number on any other failure. */
__attribute__((visibility("hidden"))) int velmora_v4l2_next_readers(int fd, unsigned int* readers);

#ifdef __cplusplus
}
#endif
