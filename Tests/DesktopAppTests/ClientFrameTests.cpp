// Pictures from the library into video frames: the copy of each layout (odd sizes included), the
// frames refused, and one pending delivery per stream with the newest picture shown.

#include "ClientProbe.h"
#include "PictureBuilder.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Whether the mapped frame holds rows x bytes of the picture's plane.
::testing::AssertionResult holds(QVideoFrame& frame, int plane, int rows, int bytes) {
    if (!frame.map(QVideoFrame::ReadOnly)) return ::testing::AssertionFailure() << "cannot map";
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < bytes; ++c) {
            const uint8_t got = frame.bits(plane)[r * frame.bytesPerLine(plane) + c];
            if (got != Picture::value(plane, r, c)) {
                frame.unmap();
                return ::testing::AssertionFailure()
                       << "plane " << plane << " row " << r << " byte " << c << ": " << int(got)
                       << " instead of " << int(Picture::value(plane, r, c));
            }
        }
    frame.unmap();
    return ::testing::AssertionSuccess();
}

TEST(FrameCopy, EveryPlaneRowIsCopiedWhole) {
    // chromaRows: the chroma rows the frame holds; for an odd height Qt 6.4's frame has one row less
    // than the picture (its last luma row is shown with the chroma row before).
    const struct {
        velmora_frame_format format;
        int width, height, chromaRows;
    } cases[] = {
        {VELMORA_FRAME_NV12, 8, 4, 2},
        {VELMORA_FRAME_NV12, 5, 4, 2}, // odd width: a chroma row holds width +
                                       // 1 bytes
        {VELMORA_FRAME_NV12, 5, 3, 1},
        {VELMORA_FRAME_I420, 8, 4, 2},
        {VELMORA_FRAME_I420, 7, 6, 3},
        {VELMORA_FRAME_I420, 7, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
        Picture picture(c.format, c.width, c.height);
        QVideoFrame frame = VelmoraClient::copyFrame(picture.frame);
        ASSERT_TRUE(frame.isValid());
        EXPECT_EQ(frame.size(), QSize(c.width, c.height));
        const int chromaWidth = (c.width + 1) / 2;
        EXPECT_TRUE(holds(frame, 0, c.height, c.width));
        if (c.format == VELMORA_FRAME_NV12) {
            EXPECT_EQ(frame.pixelFormat(), QVideoFrameFormat::Format_NV12);
            EXPECT_TRUE(holds(frame, 1, c.chromaRows, 2 * chromaWidth));
        } else {
            EXPECT_EQ(frame.pixelFormat(), QVideoFrameFormat::Format_YUV420P);
            EXPECT_TRUE(holds(frame, 1, c.chromaRows, chromaWidth));
            EXPECT_TRUE(holds(frame, 2, c.chromaRows, chromaWidth));
        }
    }
}

TEST(FrameCopy, PicturesThatCannotBeCopiedAreDropped) {
    Picture noChroma(VELMORA_FRAME_NV12, 8, 4);
    noChroma.frame.planes[1] = nullptr;
    Picture shortRows(VELMORA_FRAME_I420, 8, 4);
    shortRows.frame.strides[0] = 4;
    Picture empty(VELMORA_FRAME_NV12, 8, 4);
    empty.frame.width = 0;
    Picture negative(VELMORA_FRAME_I420, 8, 4);
    negative.frame.height = -4;
    Picture huge(VELMORA_FRAME_NV12, 8, 4);
    huge.frame.width = 100000; // larger than any screen: never allocated
    for (const auto* picture : {&noChroma, &shortRows, &empty, &negative, &huge})
        EXPECT_FALSE(VelmoraClient::copyFrame(picture->frame).isValid());
}

} // namespace
