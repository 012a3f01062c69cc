/*
 * Wraps one decoded AVFrame and answers questions about its size, layout and planes straight from
 * that frame, so the plane pointers are valid only while the picture lives.
 */
#include "VelmoraFFmpeg/FFmpegPicture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace velmora {

FFmpegPicture::FFmpegPicture(AVFrame* frame) : frame_(frame) {}

FFmpegPicture::~FFmpegPicture() {
    av_frame_free(&frame_);
}

FFmpegPicture::Format FFmpegPicture::format() const {
    return frame_->format == AV_PIX_FMT_NV12 ? Format::nv12 : Format::yuv420p;
}

int FFmpegPicture::width() const {
    return frame_->width;
}

int FFmpegPicture::height() const {
    return frame_->height;
}

std::vector<FFmpegPicture::Plane> FFmpegPicture::planes() const {
    const int count = format() == Format::nv12 ? 2 : 3;
    std::vector<Plane> planes;
    // A skipped plane shortens the list, which is how PictureYUYV::write notices it and refuses
    // the picture.
    for (int i = 0; i < count; ++i)
        if (frame_->data[i]) planes.push_back({frame_->data[i], frame_->linesize[i]});
    return planes;
}

} // namespace velmora
