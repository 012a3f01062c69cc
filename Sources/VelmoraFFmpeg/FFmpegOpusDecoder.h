#pragma once

#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMicrophone/RepeatConcealer.h"

#include <memory>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVBufferRef;

namespace velmora {

/// Decodes the phone's Opus packets with FFmpeg's Opus decoder at 48 kHz into frames of 480 sample
/// frames (10 ms), whatever frame size the stream announced: a longer packet keeps its last 480
/// frames, a shorter one gets zeros in front. Concealment repeats the last frame at falling gain,
/// not FFmpeg's own loss concealment. Decoded frames with another channel count than configured are
/// mapped channel by channel (a missing channel copies the last one present).
///
/// Owns its FFmpeg context, packet, frame and packet buffer, allocated once and only re-filled. Used by one
/// thread at a time (the realtime queue).
class FFmpegOpusDecoder final : public MicDecoder {
public:
    static constexpr int samplesPerFrame = 480;
    static constexpr int sampleRate = 48'000;

    /// None when `channels` is not 1 or 2, or FFmpeg has no Opus decoder or cannot open it; nothing
    /// is left allocated then.
    static std::unique_ptr<FFmpegOpusDecoder> make(int channels);
    /// The shared library's decoder factory: this decoder for the channels of an Opus stream (none
    /// when it cannot be opened), the PCM decoder for the frame size and channels of a PCM stream.
    static MicDecoderFactory decoders();
    ~FFmpegOpusDecoder() override;
    FFmpegOpusDecoder(const FFmpegOpusDecoder&) = delete;
    FFmpegOpusDecoder& operator=(const FFmpegOpusDecoder&) = delete;

    int frameSamples() const override { return samplesPerFrame; }
    int channels() const override { return channels_; }
    bool decode(ByteView payload, std::vector<float>& out) override;
    void conceal(std::vector<float>& out) override { frames_.conceal(out); }
    void reset() override;

    /// Appends the samples of one decoded frame to `samples` as `channels` interleaved channels:
    /// packed and planar 32-bit float are taken, any other format is ignored. Channel c reads the
    /// frame's channel c, or its last one when the frame has fewer. Nothing is appended beyond the
    /// room `samples` already has.
    static void interleave(const AVFrame& frame, int channels, std::vector<float>& samples);

private:
    FFmpegOpusDecoder(int channels, AVCodecContext* context, AVPacket* packet, AVFrame* frame);
    /// Copies the payload into the reused packet buffer (with FFmpeg's zeroed padding after it);
    /// false when no buffer can be had.
    bool fillPayload(ByteView payload);

    int channels_;
    AVCodecContext* context_;
    AVPacket* packet_;
    AVFrame* frame_;
    AVBufferRef* payload_ = nullptr;
    RepeatConcealer frames_;
    std::vector<float> samples_;
};

} // namespace velmora
