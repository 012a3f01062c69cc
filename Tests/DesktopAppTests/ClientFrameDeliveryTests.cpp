// One pending delivery per stream, the newest picture shown, and (with a library handle) every
// mirrored picture handed on acknowledged. Built into the suite without a keyring and into the one
// with the library's handle.

#include "ClientProbe.h"
#include "PictureBuilder.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <memory>

namespace {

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
