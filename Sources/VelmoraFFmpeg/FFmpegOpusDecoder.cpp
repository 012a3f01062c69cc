#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"

#include "FeatureMicrophone/PcmMicDecoder.h"
#include "VelmoraProtocol/MicMessages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// The longest Opus packet lasts 120 ms: 5,760 sample frames at 48 kHz.
constexpr std::size_t longestPacketFrames = 5'760;
// Added to the level of every message this context logs, it puts all of them below the most
// verbose level FFmpeg prints.
constexpr int quietLogOffset = AV_LOG_TRACE + 8;
// Room for the largest single Opus frame (1,275 bytes) with a redundant copy, so that a running
// stream never replaces its packet buffer.
constexpr std::size_t reservedPayloadBytes = 4'096;

} // namespace

MicDecoderFactory FFmpegOpusDecoder::decoders() {
    return [](const MicStreamInfo& info) -> std::unique_ptr<MicDecoder> {
        if (info.codec == MicCodec::opus) return make(static_cast<int>(info.channels));
        return std::make_unique<PcmMicDecoder>(static_cast<int>(info.frameSamples),
                                               static_cast<int>(info.channels));
    };
}

std::unique_ptr<FFmpegOpusDecoder> FFmpegOpusDecoder::make(int channels) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto fail = [&]() -> std::unique_ptr<FFmpegOpusDecoder> {
        av_frame_free(&frame);
        av_packet_free(&packet);
        return nullptr;
    };
    if (packet == nullptr || frame == nullptr) return fail();
    if (channels != 1 && channels != 2) return fail();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (codec == nullptr) return fail();
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) return fail();
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, channels);
    // The phone's packets are outside input: FFmpeg's complaints about them are no one's business
    // on standard error (a refused packet is concealed, and that is all).
    context->log_level_offset = quietLogOffset;
    if (avcodec_open2(context, codec, nullptr) != 0) {
        avcodec_free_context(&context);
        return fail();
    }
    return std::unique_ptr<FFmpegOpusDecoder>(new FFmpegOpusDecoder(channels, context, packet, frame));
}

FFmpegOpusDecoder::FFmpegOpusDecoder(int channels, AVCodecContext* context, AVPacket* packet, AVFrame* frame)
    : channels_(channels), context_(context), packet_(packet), frame_(frame),
      frames_(samplesPerFrame, channels) {
    samples_.reserve(longestPacketFrames * static_cast<std::size_t>(channels));
}

FFmpegOpusDecoder::~FFmpegOpusDecoder() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_buffer_unref(&payload_);
}

bool FFmpegOpusDecoder::decode(ByteView payload, std::vector<float>& out) {
    if (payload.empty() || context_ == nullptr || packet_ == nullptr || frame_ == nullptr) return false;
    if (payload.size() > static_cast<std::size_t>(INT32_MAX)) return false;

    if (!fillPayload(payload)) return false;
    packet_->buf = payload_;
    packet_->data = payload_->data;
    packet_->size = static_cast<int>(payload.size());
    const int sent = avcodec_send_packet(context_, packet_);
    // The packet only lends the buffer: the decoder took a reference of its own.
    packet_->buf = nullptr;
    av_packet_unref(packet_);
    if (sent != 0) return false;

    samples_.clear();
    // Every frame the packet gave; the loop ends on FFmpeg's "try again" (or any other result).
    while (avcodec_receive_frame(context_, frame_) == 0) {
        interleave(*frame_, channels_, samples_);
        av_frame_unref(frame_);
    }
    frames_.append(samples_, out);
    return true;
}

bool FFmpegOpusDecoder::fillPayload(ByteView payload) {
    const auto size = payload.size() + AV_INPUT_BUFFER_PADDING_SIZE;
    // The decoder drops its reference once the packet is decoded; one still held (or a payload
    // larger than any before) takes a fresh buffer, which is then kept.
    if (payload_ == nullptr || av_buffer_is_writable(payload_) == 0 || payload_->size < size) {
        av_buffer_unref(&payload_);
        payload_ = av_buffer_alloc(std::max(size, reservedPayloadBytes));
        if (payload_ == nullptr) return false;
    }
    std::memcpy(payload_->data, payload.data(), payload.size());
    std::memset(payload_->data + payload.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return true;
}

void FFmpegOpusDecoder::interleave(const AVFrame& frame, int channels, std::vector<float>& samples) {
    const int frameChannels = frame.ch_layout.nb_channels;
    if (channels < 1 || channels > 2) return;
    if (frame.nb_samples <= 0 || frame.extended_data == nullptr || frameChannels < 1) return;
    const auto count = static_cast<std::size_t>(frame.nb_samples);
    // Never more than the reserved room (a whole packet's worth): the realtime queue does not
    // allocate here.
    if (samples.size() + count * static_cast<std::size_t>(channels) > samples.capacity()) return;
    // A frame with fewer channels than configured must not be read past its last plane. The
    // samples are written in place after growing the array within its room, not pushed one by one.
    const auto start = samples.size();
    switch (frame.format) {
    case AV_SAMPLE_FMT_FLT: {
        if (frame.extended_data[0] == nullptr) return;
        const auto* data = reinterpret_cast<const float*>(frame.extended_data[0]);
        const auto stride = static_cast<std::size_t>(frameChannels);
        samples.resize(start + count * static_cast<std::size_t>(channels));
        float* to = samples.data() + start;
        for (std::size_t s = 0; s < count; ++s)
            for (int c = 0; c < channels; ++c)
                *to++ = data[s * stride + static_cast<std::size_t>(std::min(c, frameChannels - 1))];
        return;
    }
    case AV_SAMPLE_FMT_FLTP: {
        const float* planes[2] = {};
        for (int c = 0; c < channels; ++c) {
            planes[c] = reinterpret_cast<const float*>(frame.extended_data[std::min(c, frameChannels - 1)]);
            if (planes[c] == nullptr) return;
        }
        samples.resize(start + count * static_cast<std::size_t>(channels));
        float* to = samples.data() + start;
        if (channels == 1) {
            std::copy_n(planes[0], count, to);
            return;
        }
        for (std::size_t s = 0; s < count; ++s) {
            to[2 * s] = planes[0][s];
            to[2 * s + 1] = planes[1][s];
        }
        return;
    }
    default:
        // Any other sample format is ignored.
        return;
    }
}

void FFmpegOpusDecoder::reset() {
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    frames_.reset();
}

} // namespace velmora
