/*
 * Checks an Opus decoder against a synthetic microphone signal with a known value for each sample
 * and channel. Packets from the simulated phone encoder go through the decoder, and the result is
 * compared with the same signal shifted by the encoder's delay, so that shape and level can be
 * judged although Opus is lossy. Exact comparisons are kept for what must match bit for bit: a
 * reference decode made with FFmpeg directly, hand-made frames for the interleaving, and the
 * concealment built from the last decoded frame. Encoder and decoder both carry state between
 * packets, so each stream must be fed in order.
 */
#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"

#include "Support/SimulatedPhoneMicrophone.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

// Normalised cross-correlation of channel `c` of `decoded` (interleaved, `channels`) with signal
// channel `signalChannel` delayed by `lag` samples, over frames from..to, and the level of the
// decoded channel relative to the signal's.
struct Likeness {
    // 1 means the same shape whatever the level; a decoded channel at half level still gives 1
    // here and 0.5 as gain.
    double correlation;
    double gain;
};
Likeness compare(const std::vector<float>& decoded, int channels, int c, int signalChannel, int lag,
                 std::size_t from, std::size_t to) {
    // The sums run in double so that adding thousands of small float products loses no useful
    // precision.
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double y = decoded[n * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        // `from` must be at least `lag`: the subtraction is unsigned, and a smaller n would wrap
        // to a huge sample index.
        const double x = MicTestSignal::sample(n - static_cast<std::size_t>(lag), signalChannel);
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // A silent decoded channel makes yy zero and the correlation 0/0, which is NaN; a greater-than
    // check on NaN is false, so silence fails the test.
    return {xy / std::sqrt(xx * yy), std::sqrt(yy / xx)};
}

// 40 frames of the signal through the phone's encoder and `decoder`.
std::vector<float> roundTrip(FFmpegOpusDecoder& decoder, PhoneAudioEncoder& encoder) {
    std::vector<float> decoded, frame;
    for (std::uint64_t f = 0; f < 40; ++f) {
        frame.clear();
        // Sample numbers run on across frames (frame 1 covers 480 to 959), so the encoder sees one
        // unbroken signal.
        for (std::uint64_t n = f * 480; n < (f + 1) * 480; ++n)
            for (int c = 0; c < encoder.channels(); ++c)
                frame.push_back(MicTestSignal::sample(n, c));
        const auto packet = encoder.encode(frame);
        const auto before = decoded.size();
        EXPECT_TRUE(decoder.decode(packet, decoded));
        // decode appends to the vector, so the growth is measured: 480 floats for mono, 960 for
        // stereo.
        EXPECT_EQ(decoded.size() - before, 480u * static_cast<std::size_t>(encoder.channels()));
    }
    return decoded;
}

// av_frame_free wants the address of a pointer to set it to null; here that is only the deleter's
// own copy.
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A hand-made decoded frame: `channels` channels of `samples` samples, channel c holding c + 1 + s/10.
FramePtr madeFrame(AVSampleFormat format, int channels, int samples) {
    FramePtr frame(av_frame_alloc());
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which works
    // out the plane sizes from them.
    frame->format = format;
    frame->nb_samples = samples;
    av_channel_layout_default(&frame->ch_layout, channels);
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int c = 0; c < channels; ++c)
        for (int s = 0; s < samples; ++s) {
            // Channel and sample can both be read off the value: channel 1, sample 1 holds 2.1.
            // Formats other than the two float ones are left unfilled.
            const float value = static_cast<float>(c + 1) + static_cast<float>(s) / 10.0f;
            if (format == AV_SAMPLE_FMT_FLTP)
                reinterpret_cast<float*>(frame->extended_data[c])[s] = value;
            else if (format == AV_SAMPLE_FMT_FLT)
                reinterpret_cast<float*>(frame->extended_data[0])[s * channels + c] = value;
        }
    return frame;
}

} // namespace

TEST(FFmpegOpusDecoder, TakesOneOrTwoChannels) {
    EXPECT_EQ(FFmpegOpusDecoder::make(0), nullptr);
    EXPECT_EQ(FFmpegOpusDecoder::make(3), nullptr);
    for (const int channels : {1, 2}) {
        const auto decoder = FFmpegOpusDecoder::make(channels);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->channels(), channels);
        EXPECT_EQ(decoder->frameSamples(), 480);
    }
}

TEST(FFmpegOpusDecoder, RefusesEmptyAndUndecodablePackets) {
    const auto decoder = FFmpegOpusDecoder::make(1);
    // In an Opus packet the low two bits of the first byte, when both set, announce a frame count
    // in the second byte; the one-byte payload ends before it.
    for (const Bytes& payload : {Bytes{}, Bytes{0x03}, Bytes{0x03, 0xFF}}) {
        // The vector starts with one value to show that a refused packet neither appends nor
        // clears.
        std::vector<float> out = {1};
        EXPECT_FALSE(decoder->decode(payload, out)) << payload.size();
        EXPECT_EQ(out, std::vector<float>{1});
    }
}

TEST(FFmpegOpusDecoder, DecodesThePhonesPacketsToTheSignal) {
    for (const int channels : {1, 2}) {
        PhoneAudioEncoder encoder(AudioFrameCodec::opus, channels);
        const auto decoder = FFmpegOpusDecoder::make(channels);
        // After a short payload, one larger than the decoder made room for (both refused: packets
        // of zero frames) replaces its packet buffer; the stream still decodes after them.
        for (const std::size_t size : {2, 20'000}) {
            // One packet goes both ways: the first byte asks for a frame count and the zero after
            // it says none.
            Bytes zeroFrames(size, 0);
            zeroFrames[0] = 0x03;
            std::vector<float> refused;
            EXPECT_FALSE(decoder->decode(zeroFrames, refused)) << size;
        }
        const auto decoded = roundTrip(*decoder, encoder);
        // The encoder's look-ahead delays the signal; past the first frames it is the signal, and
        // each channel has its own level (left 0.5, right 0.3): interleaved left, right.
        const int lag = encoder.delaySamples();
        for (int c = 0; c < channels; ++c) {
            // 40 frames of 480 samples end at 19,200, and starting at 2,000 leaves out the codec's
            // settling at the beginning.
            const auto likeness = compare(decoded, channels, c, c, lag, 2'000, 19'200);
            EXPECT_GT(likeness.correlation, 0.95) << channels << "/" << c;
            EXPECT_NEAR(likeness.gain, 1.0, 0.1) << channels << "/" << c;
        }
    }
}

TEST(FFmpegOpusDecoder, ALongerPacketKeepsItsLastFrame) {
    // 960 samples per packet is twice the 480 that the decoder hands out for one decode.
    PhoneAudioEncoder encoder(AudioFrameCodec::opus, 2, 960);
    std::vector<float> samples;
    for (std::uint64_t n = 0; n < 960; ++n)
        for (int c = 0; c < 2; ++c)
            samples.push_back(MicTestSignal::sample(n, c));
    const auto packet = encoder.encode(samples);

    // What FFmpeg itself makes of the packet.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 48'000;
    av_channel_layout_default(&context->ch_layout, 2);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* raw = av_packet_alloc();
    ASSERT_EQ(av_new_packet(raw, static_cast<int>(packet.size())), 0);
    std::copy(packet.begin(), packet.end(), raw->data);
    ASSERT_EQ(avcodec_send_packet(context, raw), 0);
    FramePtr frame(av_frame_alloc());
    ASSERT_EQ(avcodec_receive_frame(context, frame.get()), 0);
    ASSERT_EQ(frame->nb_samples, 960);
    std::vector<float> reference;
    // interleave writes only into reserved room, so the vector needs space for all 1,920 floats
    // beforehand.
    reference.reserve(960 * 2);
    FFmpegOpusDecoder::interleave(*frame, 2, reference);
    av_packet_free(&raw);
    avcodec_free_context(&context);

    const auto decoder = FFmpegOpusDecoder::make(2);
    std::vector<float> out;
    ASSERT_TRUE(decoder->decode(packet, out));
    // The reference holds 1,920 floats; skipping 480 * 2 = 960 leaves the second half of the
    // packet. Both decoders start fresh on the same bytes, so the samples can be compared exactly.
    EXPECT_EQ(out, std::vector<float>(reference.begin() + 480 * 2, reference.end()));
}

TEST(FFmpegOpusDecoder, InterleavesWhateverChannelsTheFrameHas) {
    struct Case {
        const char* name;
        AVSampleFormat format;
        int frameChannels, channels;
        std::vector<float> expected; // two samples
    };
    const Case cases[] = {
        {"planar stereo", AV_SAMPLE_FMT_FLTP, 2, 2, {1.0f, 2.0f, 1.1f, 2.1f}},
        {"packed stereo", AV_SAMPLE_FMT_FLT, 2, 2, {1.0f, 2.0f, 1.1f, 2.1f}},
        {"planar mono into stereo: copied", AV_SAMPLE_FMT_FLTP, 1, 2, {1.0f, 1.0f, 1.1f, 1.1f}},
        {"packed mono into stereo: copied", AV_SAMPLE_FMT_FLT, 1, 2, {1.0f, 1.0f, 1.1f, 1.1f}},
        {"planar stereo into mono: the first", AV_SAMPLE_FMT_FLTP, 2, 1, {1.0f, 1.1f}},
        {"packed stereo into mono: the first", AV_SAMPLE_FMT_FLT, 2, 1, {1.0f, 1.1f}},
        {"sixteen-bit: ignored", AV_SAMPLE_FMT_S16, 2, 2, {}},
    };
    for (const auto& c : cases) {
        const auto frame = madeFrame(c.format, c.frameChannels, 2);
        std::vector<float> samples;
        samples.reserve(16);
        FFmpegOpusDecoder::interleave(*frame, c.channels, samples);
        EXPECT_EQ(samples, c.expected) << c.name;
    }
    // Beyond the room reserved: nothing (the realtime queue never allocates here).
    const auto frame = madeFrame(AV_SAMPLE_FMT_FLTP, 2, 2);
    std::vector<float> small;
    // Two stereo samples need four floats. With room for three, the whole frame is left out rather
    // than cut.
    small.reserve(3);
    FFmpegOpusDecoder::interleave(*frame, 2, small);
    EXPECT_TRUE(small.empty());
}

TEST(FFmpegOpusDecoder, ConcealsWithTheLastFrameUntilReset) {
    PhoneAudioEncoder encoder(AudioFrameCodec::opus, 1);
    const auto decoder = FFmpegOpusDecoder::make(1);
    const auto decoded = roundTrip(*decoder, encoder);
    std::vector<float> concealed;
    decoder->conceal(concealed);
    ASSERT_EQ(concealed.size(), 480u);
    // Concealment repeats the last 480 decoded samples at half level, so sample i is compared with
    // index 18,720 + i of the 19,200.
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_FLOAT_EQ(concealed[i], decoded[decoded.size() - 480 + i] * 0.5f) << i;
    // reset forgets the last frame, yet conceal still has to give a full frame, now of silence.
    decoder->reset();
    concealed.clear();
    decoder->conceal(concealed);
    EXPECT_EQ(concealed, std::vector<float>(480, 0.0f));
}
