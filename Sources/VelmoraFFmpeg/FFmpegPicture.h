#pragma once

#include "FeatureMirroring/VideoDecoding.h"

#include <cstdint>
#include <vector>

struct AVFrame;

namespace velmora {

/// A decoded picture in system memory: it owns one FFmpeg frame (freed with the picture) and lets a
/// frame sink read its planes. Only 8-bit 4:2:0 pictures are handed out: NV12 (luma, then
/// interleaved chroma) or planar YUV 4:2:0 (luma, Cb, Cr).
class FFmpegPicture final : public VideoPicture {
public:
    enum class Format { nv12, yuv420p };

    struct Plane {
        const std::uint8_t* base = nullptr;
        int stride = 0;
    };

    /// Takes ownership of `frame`.
    explicit FFmpegPicture(AVFrame* frame);
    ~FFmpegPicture() override;
    FFmpegPicture(const FFmpegPicture&) = delete;
    FFmpegPicture& operator=(const FFmpegPicture&) = delete;

    /// NV12 when the frame is NV12, otherwise planar YUV 4:2:0.
    Format format() const;
    int width() const;
    int height() const;
    /// Two planes for NV12, three otherwise; planes without data are left out.
    std::vector<Plane> planes() const;
    const AVFrame* frame() const { return frame_; }

private:
    AVFrame* frame_;
};

} // namespace velmora
