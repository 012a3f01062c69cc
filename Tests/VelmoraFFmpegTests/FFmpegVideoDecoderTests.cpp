// The FFmpeg video decoder on real H.264 and HEVC from libx264 and libx265: one answer per unit in
// order, pictures whose drawn number reads back, catching up by not delivering stale pictures, the
// unsupported 10-bit format, resets, malformed units, and the software road when no VAAPI device
// can be set up (there is no render node on these machines).

#include "VelmoraFFmpeg/FFmpegPickFormat.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include "Support/TestVideoEncoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <variant>

using namespace velmora;
using namespace velmora::test;

namespace {

// One callback from the decoder, flattened to plain values so that a test can check it after the
// picture itself has been released.
struct Answer {
    std::uint32_t frameID = 0;
    bool error = false;
    bool presentable = false;
    bool picture = false;
    // Stays empty when no picture came or no number could be read. Comparing an empty optional
    // with a number is false, so such an answer fails the check.
    std::optional<std::uint32_t> number; // read back from the picture
    int width = 0;
    int height = 0;
    FFmpegPicture::Format format = FFmpegPicture::Format::yuv420p;
};

// Records every answer of one decoder (they arrive on the decoder's queue).
struct Recorder {
    // Guards `answers`, which the decoder's queue appends to while the test thread takes them.
    std::mutex mutex;
    std::vector<Answer> answers;

    // The callbacks keep a bare pointer to this recorder, so it must outlive the decoder's last
    // queued piece of work.
    VideoDecoderCallbacks callbacks() {
        return VideoDecoderCallbacks{
            .frame =
                [this](DecodedFrame frame) {
                    Answer a{.frameID = frame.frameID, .presentable = frame.presentable};
                    // The cast gives null both for a frame without a picture and for another
                    // picture type; either way `picture` stays false and the sizes stay 0.
                    if (const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get())) {
                        a.picture = true;
                        const auto planes = picture->planes();
                        a.width = picture->width();
                        a.height = picture->height();
                        a.format = picture->format();
                        // The number is drawn into the image and read from the first plane, so a
                        // match shows that the right picture was decoded, not merely that some
                        // picture came.
                        a.number =
                            TestVideoEncoder::readNumber(planes[0].base, planes[0].stride, a.width, a.height);
                    }
                    // The lock is taken only for the append; reading the pixels before it keeps
                    // the slow part outside.
                    std::lock_guard lock(mutex);
                    answers.push_back(a);
                },
            .error =
                [this](std::uint32_t id) {
                    std::lock_guard lock(mutex);
                    answers.push_back({.frameID = id, .error = true});
                },
        };
    }
    std::vector<Answer> take() {
        std::lock_guard lock(mutex);
        // exchange leaves an empty list behind, so a second take returns only what arrived since.
        return std::exchange(answers, {});
    }
};

// The id is given separately from the number drawn in the picture, so tests can tell a wrong
// answer order from a wrong picture.
AccessUnit unitOf(const TestVideoEncoder::Unit& encoded, std::uint32_t id, bool presentable = true) {
    AccessUnit unit;
    unit.frameID = id;
    unit.data = encoded.data;
    unit.captureUs = 1'000 + id;
    unit.presentable = presentable;
    return unit;
}

// Each TEST_P below runs once for every codec in the instantiation, with the codec as its
// parameter.
class Decoding : public ::testing::TestWithParam<CodecKind> {};

} // namespace

TEST_P(Decoding, EveryUnitIsAnsweredInOrderWithItsPicture) {
    TestVideoEncoder encoder({.codec = GetParam(), .width = 320, .height = 640});
    Recorder recorder;
    auto decoder = FFmpegVideoDecoder::create(GetParam(), recorder.callbacks(), false);
    ASSERT_TRUE(decoder->isOpen());
    for (std::uint32_t n = 0; n < 12; ++n) {
        // The key unit asked for at n == 6 puts a restart in the middle of the stream, which must
        // not disturb order or numbering.
        decoder->decode(unitOf(encoder.encode(n, n == 6), 100 + n));
        // Waiting after each unit keeps the queue empty behind it; otherwise a picture could count
        // as stale and come back as not presentable.
        decoder->waitForDecodes();
    }
    const auto answers = recorder.take();
    ASSERT_EQ(answers.size(), 12u);
    for (std::uint32_t n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(answers[n].frameID, 100 + n);
        EXPECT_FALSE(answers[n].error);
        EXPECT_TRUE(answers[n].presentable);
        EXPECT_EQ(answers[n].number, n);
        EXPECT_EQ(answers[n].width, 320);
        EXPECT_EQ(answers[n].height, 640);
        EXPECT_EQ(answers[n].format, FFmpegPicture::Format::yuv420p);
    }
    // The last argument of create was false, and the decoder must report software decoding.
    EXPECT_FALSE(decoder->usesHardware());
}

TEST_P(Decoding, UnitsWaitingBehindOneMakeItsPictureStale) {
    TestVideoEncoder encoder({.codec = GetParam()});
    Recorder recorder;
    auto decoder = FFmpegVideoDecoder::create(GetParam(), recorder.callbacks(), false);
    // Held back so that all three are queued before the first is decoded.
    decoder->suspend();
    for (std::uint32_t n = 0; n < 3; ++n)
        decoder->decode(unitOf(encoder.encode(n), n));
    decoder->resume();
    decoder->waitForDecodes();
    const auto answers = recorder.take();
    ASSERT_EQ(answers.size(), 3u);
    // Units 0 and 1 had others waiting behind them, so they are answered without a picture. Number
    // 2 still reads back, which needs both to have been decoded as references.
    EXPECT_FALSE(answers[0].presentable);
    EXPECT_FALSE(answers[0].picture);
    EXPECT_FALSE(answers[1].presentable);
    EXPECT_FALSE(answers[1].picture);
    EXPECT_TRUE(answers[2].presentable);
    EXPECT_EQ(answers[2].number, 2u);
}

TEST_P(Decoding, AUnitNotToBeShownIsStillDecodedForItsReferences) {
    TestVideoEncoder encoder({.codec = GetParam()});
    Recorder recorder;
    auto decoder = FFmpegVideoDecoder::create(GetParam(), recorder.callbacks(), false);
    // Only the first unit is marked as not to be shown. The second one builds on it, so reading
    // back 1 proves that the first was decoded and not skipped.
    decoder->decode(unitOf(encoder.encode(0), 0, false));
    decoder->decode(unitOf(encoder.encode(1), 1));
    decoder->waitForDecodes();
    const auto answers = recorder.take();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].error);
    EXPECT_FALSE(answers[0].presentable);
    EXPECT_EQ(answers[1].number, 1u);
}

TEST_P(Decoding, BrokenUnitsFailAloneAndAKeyUnitRecovers) {
    TestVideoEncoder encoder({.codec = GetParam()});
    Recorder recorder;
    auto decoder = FFmpegVideoDecoder::create(GetParam(), recorder.callbacks(), false);
    // A fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 random(3);
    auto garbage = [&](std::size_t size, bool startCode) {
        Bytes b(size);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        // With a start code in front, the garbage gets as far as being taken for a NAL unit;
        // without one, not even a unit can be found.
        if (startCode && size >= 4) b[0] = 0, b[1] = 0, b[2] = 0, b[3] = 1;
        return b;
    };
    std::vector<AccessUnit> units;
    units.push_back(unitOf(encoder.encode(0), 0));
    // An empty unit must still be answered, with an error, or the one-answer-per-unit rule would
    // break.
    units.push_back(AccessUnit{.frameID = 1, .data = {}});
    units.push_back(AccessUnit{.frameID = 2, .data = garbage(3'000, true)});
    units.push_back(AccessUnit{.frameID = 3, .data = garbage(50, false)});
    // A real unit cut short.
    auto cut = encoder.encode(1).data;
    cut.resize(cut.size() / 3);
    units.push_back(AccessUnit{.frameID = 4, .data = cut});
    decoder->reset();
    // A forced key unit needs nothing from the damaged ones before it, and unit 6 then builds on
    // this one.
    units.push_back(unitOf(encoder.encode(2, true), 5));
    units.push_back(unitOf(encoder.encode(3), 6));
    for (auto& u : units) {
        decoder->decode(std::move(u));
        decoder->waitForDecodes();
    }
    const auto answers = recorder.take();
    ASSERT_EQ(answers.size(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(answers[i].frameID, i);
    EXPECT_EQ(answers[0].number, 0u);
    // Only units 1 to 3 have to fail. The cut one, number 4, is checked for its id alone, since a
    // decoder may make something of a partial picture.
    for (std::uint32_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(answers[i].error) << i;
    EXPECT_EQ(answers[5].number, 2u);
    EXPECT_EQ(answers[6].number, 3u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Decoding, ::testing::Values(CodecKind::h264, CodecKind::hevc),
                         [](const auto& entry) { return entry.param == CodecKind::h264 ? "H264" : "HEVC"; });

TEST(FFmpegVideoDecoder, TenBitPicturesAreNotHandedOut) {
    // Held by pointer because the constructor may throw, and the skip has to happen outside the
    // encoder's own scope.
    std::unique_ptr<TestVideoEncoder> encoder;
    try {
        encoder = std::make_unique<TestVideoEncoder>(
            TestVideoEncoder::Options{.codec = CodecKind::hevc, .tenBit = true});
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "libx265 here cannot encode 10-bit HEVC";
    }
    Recorder recorder;
    auto decoder = FFmpegVideoDecoder::create(CodecKind::hevc, recorder.callbacks(), false);
    for (std::uint32_t n = 0; n < 3; ++n) {
        decoder->decode(unitOf(encoder->encode(n), n));
        decoder->waitForDecodes();
    }
    const auto answers = recorder.take();
    ASSERT_EQ(answers.size(), 3u);
    // Each 10-bit unit is answered as an error, so no caller receives a picture in a format it
    // cannot draw.
    for (const auto& a : answers)
        EXPECT_TRUE(a.error);
}

TEST(FFmpegVideoDecoder, WithoutAVaapiDeviceItDecodesInSoftware) {
    TestVideoEncoder encoder({.codec = CodecKind::h264});
    Recorder recorder;
    // make returns a factory, which is called with codec and callbacks; unlike create it is given
    // no flag for hardware.
    const auto make = FFmpegVideoDecoder::make();
    auto decoder = make(CodecKind::h264, recorder.callbacks());
    decoder->decode(unitOf(encoder.encode(0), 0));
    // The factory's result is the general decoder type, so a cast is needed to reach
    // waitForDecodes and usesHardware.
    auto* ffmpeg = dynamic_cast<FFmpegVideoDecoder*>(decoder.get());
    ASSERT_NE(ffmpeg, nullptr);
    ffmpeg->waitForDecodes();
    const auto answers = recorder.take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].number, 0u);
    EXPECT_FALSE(ffmpeg->usesHardware());
    EXPECT_FALSE(FFmpegVideoDecoder::configuration().empty());
    EXPECT_FALSE(FFmpegVideoDecoder::licence().empty());
}

TEST(FFmpegVideoDecoder, DroppingTheDecoderLetsItsQueuedWorkFinish) {
    TestVideoEncoder encoder({.codec = CodecKind::h264});
    auto recorder = std::make_shared<Recorder>();
    // A weak pointer watches the decoder's end without keeping it alive.
    std::weak_ptr<FFmpegVideoDecoder> weak;
    {
        auto decoder = FFmpegVideoDecoder::create(CodecKind::h264, recorder->callbacks(), false);
        weak = decoder;
        for (std::uint32_t n = 0; n < 5; ++n)
            decoder->decode(unitOf(encoder.encode(n), n));
    }
    // The queue drains on its own thread after the last outside reference went, and the decoder
    // goes with its last piece of work.
    for (int i = 0; i < 5'000 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
    // All five units are answered although nobody outside held the decoder any more.
    EXPECT_EQ(recorder->take().size(), 5u);
    // The queue's thread ends right after; let it, so that it is not cut short at exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(FFmpegPickFormat, PrefersVaapiOnlyWithADevice) {
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    // FFmpeg passes such lists in order of preference, ended by AV_PIX_FMT_NONE.
    const AVPixelFormat mixed[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    const AVPixelFormat softwareOnly[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    const AVPixelFormat hardwareOnly[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA, AV_PIX_FMT_NONE};
    // Without a device VAAPI is passed over and the next software format, NV12, is chosen.
    EXPECT_EQ(velmora_av_pick_format(context, mixed), AV_PIX_FMT_NV12);
    EXPECT_EQ(velmora_av_pick_format(context, softwareOnly), AV_PIX_FMT_YUV420P);
    // CUDA is a hardware format too, so nothing usable is left and NONE makes the decoder fail
    // instead of choosing it.
    EXPECT_EQ(velmora_av_pick_format(context, hardwareOnly), AV_PIX_FMT_NONE);
    // The context owns this reference from here on, and avcodec_free_context releases it.
    context->hw_device_ctx = av_buffer_alloc(1); // the callback looks only at its presence
    EXPECT_EQ(velmora_av_pick_format(context, mixed), AV_PIX_FMT_VAAPI);
    EXPECT_EQ(velmora_av_pick_format(context, softwareOnly), AV_PIX_FMT_YUV420P);
    avcodec_free_context(&context);
}
