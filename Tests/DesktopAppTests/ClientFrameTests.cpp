// Pictures from the library into video frames: the copy of each layout (odd sizes included), the
// frames refused, and one pending delivery per stream with the newest picture shown.

#include "ClientProbe.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// A picture in the library's layout whose every byte says where it is: plane * 64 + row * 8 +
// column (modulo 256), with rows padded to `pad` bytes beyond what they hold.
struct Picture {
    velmora_frame frame{};
    std::vector<uint8_t> planes[3];

    Picture(velmora_frame_format format, int width, int height, int pad = 3, uint32_t id = 1) {
        frame.format = format;
        frame.width = width;
        frame.height = height;
        frame.frame_id = id;
        frame.capture_us = 1000u * id;
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        const int count = format == VELMORA_FRAME_NV12 ? 2 : 3;
        for (int p = 0; p < count; ++p) {
            const int rowBytes =
                p == 0 ? width : (format == VELMORA_FRAME_NV12 ? 2 * chromaWidth : chromaWidth);
            const int rows = p == 0 ? height : chromaHeight;
            const int stride = rowBytes + pad;
            planes[p].assign(static_cast<std::size_t>(stride * rows), 0xee);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < rowBytes; ++c)
                    planes[p][static_cast<std::size_t>(r * stride + c)] = value(p, r, c);
            frame.planes[p] = planes[p].data();
            frame.strides[p] = stride;
        }
    }
    static uint8_t value(int plane, int row, int column) {
        return static_cast<uint8_t>(plane * 64 + row * 8 + column);
    }
};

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
        {VELMORA_FRAME_NV12, 8, 4, 2}, {VELMORA_FRAME_NV12, 5, 4, 2}, // odd width: a chroma row holds width +
                                                                      // 1 bytes
        {VELMORA_FRAME_NV12, 5, 3, 1}, {VELMORA_FRAME_I420, 8, 4, 2}, {VELMORA_FRAME_I420, 7, 6, 3},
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

class FrameDelivery : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(data.isValid());
        client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
    }
    QTemporaryDir data;
    std::unique_ptr<ClientProbe> client;
};

// The first luma byte of what the sink shows: the picture's id was written there.
int firstLuma(QVideoSink& sink) {
    QVideoFrame frame = sink.videoFrame();
    if (!frame.map(QVideoFrame::ReadOnly)) return -1;
    const int value = frame.bits(0)[0];
    frame.unmap();
    return value;
}

Picture numbered(uint32_t id, velmora_frame_format format = VELMORA_FRAME_NV12) {
    Picture picture(format, 16, 8, 0, id);
    picture.planes[0][0] = static_cast<uint8_t>(id);
    return picture;
}

TEST_F(FrameDelivery, PicturesArrivingWhileOneWaitsReplaceIt) {
    QVideoSink sink;
    client->setVideoSink(&sink);
    QSignalSpy shown(&sink, &QVideoSink::videoFrameChanged);
    for (uint32_t id : {11u, 12u, 13u})
        client->frame(numbered(id).frame);
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.count(), 1);
    EXPECT_EQ(firstLuma(sink), 13);
    if (client->hasHandle()) {
        ASSERT_EQ(client->acks().size(), 1u);
        EXPECT_EQ(client->acks()[0].frameId, 13u);
        EXPECT_EQ(client->acks()[0].captureUs, 13000u);
    } else {
        EXPECT_TRUE(client->acks().empty()); // nothing to acknowledge to
    }

    // The next picture is delivered on its own.
    client->frame(numbered(14).frame);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.count(), 2);
    EXPECT_EQ(firstLuma(sink), 14);
}

TEST_F(FrameDelivery, PreviewPicturesArePendingApartFromMirroredOnes) {
    QVideoSink mirror, preview;
    client->setVideoSink(&mirror);
    client->setCameraPreviewSink(&preview);
    QSignalSpy mirrored(&mirror, &QVideoSink::videoFrameChanged);
    QSignalSpy previewed(&preview, &QVideoSink::videoFrameChanged);
    client->frame(numbered(21).frame);
    client->cameraFrame(numbered(31, VELMORA_FRAME_I420).frame);
    client->cameraFrame(numbered(32, VELMORA_FRAME_I420).frame);
    client->frame(numbered(22).frame);
    QCoreApplication::processEvents();
    ASSERT_EQ(mirrored.count(), 1);
    ASSERT_EQ(previewed.count(), 1);
    EXPECT_EQ(firstLuma(mirror), 22);
    EXPECT_EQ(firstLuma(preview), 32);
    // Preview pictures are never acknowledged.
    for (const auto& ack : client->acks())
        EXPECT_EQ(ack.frameId, 22u);
}

TEST_F(FrameDelivery, AGoneSinkIsForgotten) {
    auto sink = std::make_unique<QVideoSink>();
    client->setVideoSink(sink.get());
    sink.reset();
    EXPECT_EQ(client->videoSink(), nullptr);
    client->frame(numbered(41).frame);
    QCoreApplication::processEvents(); // delivered to nobody, without a crash
    if (client->hasHandle()) {
        ASSERT_EQ(client->acks().size(), 1u); // still acknowledged
    }
}

} // namespace
