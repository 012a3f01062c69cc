/*
 * Produces a repeatable sweep signal and turns it, 480 samples at a time, into audio frame
 * payloads stamped on a phone clock that may be offset and run at another rate. The signal is a
 * pure function of sample position, so a test can compute what should be heard at a given moment
 * without storing samples. A call to next() renders the samples, encodes them, adds the previous
 * packet if it fits, then advances the frame index and sequence number. The frame index drives
 * both signal position and send time, and it runs on through muting and epoch changes.
 */
#include "Support/SimulatedPhoneMicrophone.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace velmora::test {

namespace {

constexpr double lowHz = 200;
constexpr double highHz = 6'000;
constexpr double halfPeriod = 0.25; // seconds from low to high

// Phase (radians) of the sweep at time t seconds: the integral of a frequency that rises linearly
// from lowHz to highHz in halfPeriod and falls back in the next.
double sweepPhase(double t) {
    const double slope = (highHz - lowHz) / halfPeriod;
    // The mean of 3,100 Hz over 0.5 s gives 1,550 whole turns, so the signal repeats every 24,000
    // samples.
    const double cyclePhase = 2 * std::numbers::pi * (lowHz + highHz) * halfPeriod; // one up-and-down
    const double period = 2 * halfPeriod;
    // Rounding down keeps u within one period for negative times too: t = -0.1 gives cycles = -1
    // and u = 0.4.
    const double cycles = std::floor(t / period);
    const double u = t - cycles * period;
    double within;
    if (u < halfPeriod) {
        within = 2 * std::numbers::pi * (lowHz * u + slope * u * u / 2);
    } else {
        const double d = u - halfPeriod;
        // The rising half ends at 200 * 0.25 + 23,200 * 0.0625 / 2 = 775 turns, which is half of
        // cyclePhase, so the falling half starts without a jump in phase.
        within = cyclePhase / 2 + 2 * std::numbers::pi * (highHz * d - slope * d * d / 2);
    }
    return cycles * cyclePhase + within;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("phone audio encoder: " + what);
}

} // namespace

double MicTestSignal::at(double position, int channel) {
    const double phase = sweepPhase(position / sampleRate);
    return (channel == 0 ? 0.5 : 0.3) * std::sin(phase);
}

float MicTestSignal::sample(std::uint64_t n, int channel) {
    return static_cast<float>(at(static_cast<double>(n), channel));
}

void MicTestSignal::render(double first, std::size_t frames, int streamChannels, int outputChannels,
                           std::vector<float>& out) {
    for (std::size_t f = 0; f < frames; ++f) {
        const double n = first + static_cast<double>(f);
        const auto left = static_cast<float>(at(n, 0));
        if (streamChannels == 1) {
            for (int c = 0; c < outputChannels; ++c)
                out.push_back(left);
        } else {
            const auto right = static_cast<float>(at(n, 1));
            if (outputChannels == 1) {
                out.push_back((left + right) / 2);
            } else {
                out.push_back(left);
                out.push_back(right);
            }
        }
    }
}

struct PhoneAudioEncoder::Opus {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // The libav free functions accept null members, so a constructor that fails halfway still
    // releases what it had allocated.
    ~Opus() {
        avcodec_free_context(&context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

PhoneAudioEncoder::PhoneAudioEncoder(std::uint8_t codec, int channels, int frameSamples, int bitrate)
    : codec_(codec), channels_(channels), frameSamples_(frameSamples) {
    if (channels != 1 && channels != 2) fail("one or two channels");
    // PCM leaves opus_ null, which encode() and delaySamples() take as the sign to bypass
    // libavcodec.
    if (codec == AudioFrameCodec::pcmS16LE) return;
    if (codec != AudioFrameCodec::opus) fail("unknown codec");
    const AVCodec* encoder = avcodec_find_encoder_by_name("libopus");
    if (encoder == nullptr) fail("libavcodec has no libopus encoder");
    opus_ = std::make_unique<Opus>();
    opus_->context = avcodec_alloc_context3(encoder);
    opus_->frame = av_frame_alloc();
    opus_->packet = av_packet_alloc();
    if (!opus_->context || !opus_->frame || !opus_->packet) fail("out of memory");
    auto* context = opus_->context;
    context->sample_rate = MicTestSignal::sampleRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&context->ch_layout, channels);
    context->bit_rate = bitrate > 0 ? bitrate : 128'000 * channels;
    context->log_level_offset = AV_LOG_TRACE + 8; // keeps libopus's remarks off standard error
    // The option is in milliseconds: 480 samples give 10.
    const auto duration = std::to_string(frameSamples * 1000.0 / MicTestSignal::sampleRate);
    av_opt_set(context->priv_data, "frame_duration", duration.c_str(), 0);
    av_opt_set(context->priv_data, "application", "lowdelay", 0);
    av_opt_set(context->priv_data, "vbr", "off", 0);
    if (avcodec_open2(context, encoder, nullptr) != 0) fail("cannot open libopus");
    if (context->frame_size != frameSamples) fail("frame size " + std::to_string(context->frame_size));
    // av_frame_get_buffer sizes the buffer from the sample count, format and layout, so they must
    // be set before it is called.
    opus_->frame->nb_samples = frameSamples;
    opus_->frame->format = AV_SAMPLE_FMT_FLT;
    av_channel_layout_copy(&opus_->frame->ch_layout, &context->ch_layout);
    opus_->frame->sample_rate = MicTestSignal::sampleRate;
    if (av_frame_get_buffer(opus_->frame, 0) < 0) fail("frame buffer");
}

PhoneAudioEncoder::~PhoneAudioEncoder() = default;

int PhoneAudioEncoder::delaySamples() const {
    return opus_ ? opus_->context->initial_padding : 0;
}

Bytes PhoneAudioEncoder::encode(std::span<const float> samples) {
    const auto count = static_cast<std::size_t>(frameSamples_) * static_cast<std::size_t>(channels_);
    if (samples.size() != count) fail("one frame at a time");
    if (!opus_) {
        Bytes out;
        out.reserve(count * 2);
        for (const float sample : samples) {
            // The upper clamp is one step below 1.0 because 32768 does not fit in 16 bits. A
            // sample of 0.5 becomes 16384 (0x4000), written as bytes 00 40.
            const auto v = static_cast<std::int16_t>(
                std::lround(std::clamp(sample, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
        return out;
    }
    // The encoder may still hold a reference to the buffer from an earlier frame, so the samples
    // must not be overwritten in place without this.
    if (av_frame_make_writable(opus_->frame) < 0) fail("frame buffer");
    std::memcpy(opus_->frame->data[0], samples.data(), count * sizeof(float));
    if (avcodec_send_frame(opus_->context, opus_->frame) != 0) fail("send");
    // One frame in must give one packet out at once; an encoder that asks for more input first
    // counts as a failure.
    if (avcodec_receive_packet(opus_->context, opus_->packet) != 0) fail("no packet for a frame");
    Bytes out(opus_->packet->data, opus_->packet->data + opus_->packet->size);
    av_packet_unref(opus_->packet);
    return out;
}

// phoneStartUs_ is computed by phoneMicros(), which reads config_, so config_ has to stay declared
// before it.
SimulatedPhoneMicrophone::SimulatedPhoneMicrophone(Config config, std::uint64_t startNanos)
    : config_(config), startNanos_(startNanos), phoneStartUs_(phoneMicros(startNanos)),
      encoder_(std::make_unique<PhoneAudioEncoder>(config.codec, config.channels, 480, config.opusBitrate)),
      seq_(config.firstSeq), epoch_(config.epoch) {}

// With a drift of 100 ppm and no offset, desktop time 1 s reads as 1,000,100 microseconds. The
// drift scales time since desktop zero, not since the start of capture.
std::int64_t SimulatedPhoneMicrophone::phoneMicros(std::uint64_t desktopNanos) const {
    const double us = static_cast<double>(desktopNanos) / 1'000.0 * (1.0 + config_.driftPPM * 1e-6);
    return config_.clockOffsetUs + static_cast<std::int64_t>(std::floor(us));
}

// A faster phone clock reaches a given sample sooner in desktop time: at 100 ppm, sample 48,000
// falls about 999,900,010 ns after the start. sourceAt() is the inverse and must change together
// with this.
double SimulatedPhoneMicrophone::captureNanos(double n) const {
    const double seconds = n / MicTestSignal::sampleRate;
    return static_cast<double>(startNanos_) + seconds * 1e9 / (1.0 + config_.driftPPM * 1e-6);
}

double SimulatedPhoneMicrophone::sourceAt(double nanos) const {
    return (nanos - static_cast<double>(startNanos_)) / 1e9 * (1.0 + config_.driftPPM * 1e-6) *
           MicTestSignal::sampleRate;
}

// A frame is due when the sample after its last one is reached, so frame 0 leaves 10 ms after the
// start without drift. Rounding up keeps it from leaving before its audio is complete.
std::uint64_t SimulatedPhoneMicrophone::nextSendNanos() const {
    return static_cast<std::uint64_t>(std::ceil(captureNanos(static_cast<double>((frameIndex_ + 1) * 480))));
}

// frameIndex_ stays as it is, so signal position and capture times continue across the change.
// Dropping previous_ keeps the first frame of the new epoch from carrying a packet of the old one.
void SimulatedPhoneMicrophone::changeEpoch(std::uint32_t firstSeq) {
    ++epoch_;
    seq_ = firstSeq;
    previous_.reset();
    encoder_ = std::make_unique<PhoneAudioEncoder>(config_.codec, config_.channels, 480, config_.opusBitrate);
}

SimulatedPhoneMicrophone::Frame SimulatedPhoneMicrophone::next() {
    Frame frame;
    frame.sentAtNanos = nextSendNanos();
    frame.firstSample = frameIndex_ * 480;
    frame.seq = seq_;
    frame.epoch = epoch_;
    frame.muted = muted_;

    samples_.clear();
    // Silence still goes through the encoder and the frame still counts, so timing and sequence
    // numbers run on while muted.
    if (muted_) {
        samples_.assign(480 * static_cast<std::size_t>(config_.channels), 0.0f);
    } else {
        for (std::uint64_t n = frame.firstSample; n < frame.firstSample + 480; ++n)
            for (int c = 0; c < config_.channels; ++c)
                samples_.push_back(MicTestSignal::sample(n, c));
    }
    Bytes encoded = encoder_->encode(samples_);

    std::uint8_t flags = 0;
    if (muted_) flags |= AudioFlags::muted;
    if (discontinuity_) flags |= AudioFlags::discontinuity;
    // No drift term is needed, since samples are counted on the phone's own clock: frame 3 starts
    // at sample 1,440, which is 30,000 microseconds after phoneStartUs_.
    const auto captureUs =
        static_cast<std::uint64_t>(phoneStartUs_) +
        static_cast<std::uint64_t>(frame.firstSample * 1'000'000 / MicTestSignal::sampleRate);
    // No copy of a frame from before a break: it would belong to another stream.
    std::optional<Bytes> redundant;
    if (config_.redundancy && previous_ && !discontinuity_) redundant = previous_;
    AudioFrame audio(seq_, epoch_, config_.codec, flags, captureUs, 480, encoded, redundant);
    // The copy is optional and the current audio is not, so an oversized frame is rebuilt without
    // the copy before giving up.
    if (!audio.fits()) audio = AudioFrame(seq_, epoch_, config_.codec, flags, captureUs, 480, encoded);
    auto payload = audio.encode();
    if (!payload) throw std::logic_error("a frame of this stream does not fit one payload");
    frame.payload = std::move(*payload);

    // Moved only now because the rebuild above may need encoded a second time.
    previous_ = std::move(encoded);
    discontinuity_ = false;
    ++seq_;
    ++frameIndex_;
    return frame;
}

} // namespace velmora::test
