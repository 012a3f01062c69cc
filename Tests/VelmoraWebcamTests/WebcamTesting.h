#pragma once

// Decoded pictures for the webcam's tests, in FFmpeg frames as the decoder hands them over.

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraWebcam/WebcamDevice.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstring>
#include <memory>

namespace velmora::test {

/// A picture of `width` × `height` whose luma counts along each row and down the picture (so that
/// turned, mirrored and scaled copies differ) and whose chroma planes hold `u` and `v`.
inline std::shared_ptr<FFmpegPicture> pictureOf(int width, int height, bool nv12 = false, std::uint8_t u = 90,
                                                std::uint8_t v = 200) {
    AVFrame* frame = av_frame_alloc();
    frame->format = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            frame->data[0][r * frame->linesize[0] + c] = static_cast<std::uint8_t>(c * 7 + r * 3);
    for (int r = 0; r < (height + 1) / 2; ++r)
        for (int c = 0; c < (width + 1) / 2; ++c) {
            if (nv12) {
                frame->data[1][r * frame->linesize[1] + 2 * c] = u;
                frame->data[1][r * frame->linesize[1] + 2 * c + 1] = v;
            } else {
                frame->data[1][r * frame->linesize[1] + c] = u;
                frame->data[2][r * frame->linesize[2] + c] = v;
            }
        }
    return std::make_shared<FFmpegPicture>(frame);
}

inline DecodedFrame frameOf(std::shared_ptr<const VideoPicture> picture, std::uint32_t id = 7,
                            bool presentable = true) {
    DecodedFrame frame;
    frame.pixelBuffer = std::move(picture);
    frame.frameID = id;
    frame.captureUs = 1000u * id;
    frame.presentable = presentable;
    return frame;
}

/// What a device under test is given: the system clock and a log that records its lines.
inline WebcamDevice::Dependencies deviceDependencies() {
    return {.clock = nullptr, .log = RedactingLogger(std::make_shared<RecordingLogSink>(), "webcam")};
}

} // namespace velmora::test
