// One decoded picture into the webcam's buffer: the plain packing when nothing changes its shape,
// the fit otherwise, and pictures it refuses (a plane missing for the layout, empty sizes, a short
// buffer).

#include "VelmoraDesktop/YUYVPicture.h"

#include "YUYVTesting.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace velmora;
using namespace velmora::test;

namespace {

// `p` as the decoder hands it over, in its own FFmpeg frame (whose strides are FFmpeg's).
std::unique_ptr<FFmpegPicture> decoded(const Picture420& p, bool nv12) {
    // Builds the frame by hand instead of running a decoder. The result is null when FFmpeg cannot
    // allocate the planes, so callers assert on it before use.
    AVFrame* frame = av_frame_alloc();
    frame->format = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = p.width;
    frame->height = p.height;
    // The buffers are sized from format, width and height, so all three must be set before this
    // call. The 0 lets FFmpeg pick the alignment, which may make a row longer than its samples.
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    // The copy goes row by row because the strides differ: the source advances by the row plus its
    // padding, the frame by its own linesize.
    for (int r = 0; r < p.height; ++r)
        std::memcpy(frame->data[0] + r * frame->linesize[0], &p.y[r * p.yStride], p.width);
    for (int r = 0; r < p.chromaHeight(); ++r) {
        // NV12 keeps U and V interleaved in one plane, so a row holds two bytes per chroma sample.
        // At width 64 that is 64 bytes, read from rows 2 * 35 = 70 bytes apart.
        if (nv12) {
            std::memcpy(frame->data[1] + r * frame->linesize[1], &p.uv[r * 2 * p.chromaStride],
                        2 * p.chromaWidth());
        } else {
            std::memcpy(frame->data[1] + r * frame->linesize[1], &p.u[r * p.chromaStride], p.chromaWidth());
            std::memcpy(frame->data[2] + r * frame->linesize[2], &p.v[r * p.chromaStride], p.chromaWidth());
        }
    }
    return std::make_unique<FFmpegPicture>(frame);
}

// Assigns the fields one by one, so a rotation such as 360 is stored just as the case wrote it.
CameraOrientation turned(int rotation, bool mirrored = false) {
    CameraOrientation o;
    o.rotation = rotation;
    o.mirrored = mirrored;
    return o;
}

} // namespace

// Each case converts the same samples twice: straight from the Picture420 with its own strides
// through YUYV, and through the FFmpeg frame with PictureYUYV::write. Equal bytes show that the
// frame's strides, layout and orientation were all taken into account.
TEST(PictureYUYVTest, PacksPlainlyWhenNothingChangesTheShapeAndFitsOtherwise) {
    struct Case {
        const char* name;
        int width, height;
        bool nv12;
        CameraOrientation orientation;
        int outWidth, outHeight;
        bool plain; // the expected bytes come from the plain packing, otherwise from the fit
    } const cases[] = {
        {"portrait at its own size", 1080, 1920, false, {}, 1080, 1920, true},
        {"NV12 at its own size", 64, 36, true, {}, 64, 36, true},
        {"a full turn is no turn", 64, 36, false, turned(360), 64, 36, true},
        {"landscape into portrait", 1280, 720, false, {}, 1080, 1920, false},
        {"NV12 into a smaller size", 64, 36, true, {}, 32, 18, false},
        {"turned", 64, 36, false, turned(90), 36, 64, false},
        {"NV12 turned", 64, 36, true, turned(270), 36, 64, false},
        {"mirrored alone", 64, 36, false, turned(0, true), 64, 36, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = Picture420::patterned(c.width, c.height);
        const auto picture = decoded(p, c.nv12);
        ASSERT_TRUE(picture);
        Packed expected(c.outWidth, c.outHeight);
        const CameraOrientation normal(c.orientation.rotation, c.orientation.mirrored);
        // `plain` and `nv12` together select one of four reference conversions. Mirroring at an
        // unchanged size still counts as a fit, because the columns change places.
        if (c.plain && c.nv12)
            YUYV::fromNV12(p.width, p.height, p.y, p.yStride, p.uv, 2 * p.chromaStride, expected.bytes);
        else if (c.plain)
            YUYV::fromI420(p.width, p.height, p.y, p.yStride, p.u, p.chromaStride, p.v, p.chromaStride,
                           expected.bytes);
        else if (c.nv12)
            YUYV::fitNV12(p.width, p.height, p.y, p.yStride, p.uv, 2 * p.chromaStride, c.outWidth,
                          c.outHeight, expected.bytes, normal);
        else
            YUYV::fitI420(p.width, p.height, p.y, p.yStride, p.u, p.chromaStride, p.v, p.chromaStride,
                          c.outWidth, c.outHeight, expected.bytes, normal);
        // If the reference conversion had refused its input, two untouched buffers would compare
        // equal and the case would prove nothing.
        ASSERT_FALSE(expected.allUntouched());

        Packed out(c.outWidth, c.outHeight);
        EXPECT_TRUE(PictureYUYV::write(*picture, c.orientation, out.bytes, c.outWidth, c.outHeight));
        // Compared as a bool, so a mismatch does not print buffers of up to 1080 * 1920 * 2 =
        // 4147200 bytes.
        EXPECT_TRUE(out.bytes == expected.bytes);
    }
}

// The 4 × 2 picture has lumas 20 to 23 above 24 to 27. With the output at the same size nothing is
// scaled, so each row must come back exactly reversed.
TEST(PictureYUYVTest, MirroringAloneCopiesWithTheColumnsReversed) {
    const auto p = Picture420::numbered(4, 2);
    const auto picture = decoded(p, false);
    ASSERT_TRUE(picture);
    Packed out(4, 2);
    ASSERT_TRUE(PictureYUYV::write(*picture, turned(0, true), out.bytes, 4, 2));
    EXPECT_EQ(out.lumaRow(0), (std::vector<std::uint8_t>{23, 22, 21, 20}));
    EXPECT_EQ(out.lumaRow(1), (std::vector<std::uint8_t>{27, 26, 25, 24}));
}

// Starts from a readable 16 × 8 picture and spoils either its frame or the output. A refusal must
// return false and also leave the buffer as it was.
TEST(PictureYUYVTest, RefusesAPictureItCannotReadAndWritesNothing) {
    const auto p = Picture420::patterned(16, 8);
    struct Case {
        const char* name;
        bool nv12;
        int outWidth, outHeight;
        // Kept apart from the output size so that a buffer can be too short: 16 × 8 needs 16 * 8 *
        // 2 = 256 bytes, and 255 must be refused.
        std::size_t outBytes;
        void (*change)(AVFrame*);
    } const cases[] = {
        {"a planar picture without its V plane", false, 16, 8, 256, [](AVFrame* f) { f->data[2] = nullptr; }},
        {"a planar picture without its U plane", false, 16, 8, 256, [](AVFrame* f) { f->data[1] = nullptr; }},
        {"an NV12 picture without its chroma plane", true, 16, 8, 256,
         [](AVFrame* f) { f->data[1] = nullptr; }},
        {"a luma stride shorter than a row", false, 16, 8, 256, [](AVFrame* f) { f->linesize[0] = 8; }},
        {"a chroma stride shorter than a row", true, 16, 8, 256, [](AVFrame* f) { f->linesize[1] = -32; }},
        {"an empty picture", false, 16, 8, 256, [](AVFrame* f) { f->width = 0; }},
        {"an empty output", false, 0, 8, 256, [](AVFrame*) {}},
        {"an output buffer one byte short", false, 16, 8, 255, [](AVFrame*) {}},
        {"a turned picture into a short buffer", false, 8, 16, 255, [](AVFrame*) {}},
    };
    for (const auto& c : cases) {
        auto picture = decoded(p, c.nv12);
        ASSERT_TRUE(picture);
        // The picture hands out a const frame, hence the cast. Clearing a data pointer here loses
        // no memory, since FFmpeg frees the planes through the frame's buffer references.
        c.change(const_cast<AVFrame*>(picture->frame()));
        std::vector<std::uint8_t> out(c.outBytes, untouched);
        // An output taller than wide gets a quarter turn, so 8 × 16 matches the turned 16 × 8
        // picture exactly and the missing byte is what remains to refuse.
        EXPECT_FALSE(PictureYUYV::write(*picture, turned(c.outWidth < c.outHeight ? 90 : 0), out, c.outWidth,
                                        c.outHeight))
            << c.name;
        EXPECT_EQ(out, std::vector<std::uint8_t>(c.outBytes, untouched)) << c.name;
    }
}
