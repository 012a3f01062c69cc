/*
 * Takes one audio stream from datagrams to the pipeline and measures its delay. Clock replies
 * update an offset estimate; audio frames are decoded into one reused packet, passed to the
 * pipeline and then timed against that offset. The smoothed arrival latency plus the audio still
 * queued gives a total, which setVideo hands to the lip-sync logic together with the camera's
 * latency. Until a clock offset exists, audio still reaches the pipeline but no latency is known.
 */
#include "FeatureMicrophone/MicReceiver.h"

#include "VelmoraProtocol/AudioFrame.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraTransport/ClockSample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint64_t lipSyncFrameNanos = 10'000'000;
constexpr std::uint64_t lipSyncMaxNanos = 200'000'000;
constexpr std::uint64_t lipSyncHysteresisNanos = 10'000'000;
// One thirty-second per sample: a latency 3,200 us above the average moves it by 100 us.
constexpr double latencyWeight = 0.03125;

std::uint8_t wireCodec(MicCodec codec) {
    return codec == MicCodec::opus ? AudioFrameCodec::opus : AudioFrameCodec::pcmS16LE;
}

} // namespace

MicReceiver::MicReceiver(const MicStreamInfo& info, std::unique_ptr<MicDecoder> decoder,
                         std::shared_ptr<MicOutput> output, std::function<std::uint64_t()> nowNanos)
    : codec_(wireCodec(info.codec)), frameNanos_(info.frameDurationNanos()), output_(std::move(output)),
      nowNanos_(std::move(nowNanos)),
      pipeline_(std::move(decoder), static_cast<int>(info.channels), static_cast<int>(info.frameSamples),
                ringTargetFrames, startMinDelayFrames),
      clock_(16, 4), lipSync_(lipSyncFrameNanos, lipSyncMaxNanos, lipSyncHysteresisNanos) {
    // Later assigns into these two buffers stay free of allocation as long as a payload has at
    // most maxInner bytes.
    packet_.payload.reserve(AudioFrame::maxInner);
    spareRedundant_.reserve(AudioFrame::maxInner);
}

void MicReceiver::receive(RtType type, ByteView payload) {
    // Read once, before the datagram is looked at: its arrival time.
    const std::uint64_t now = nowNanos_();
    switch (type) {
    case RtType::clockSyncPong: {
        const auto pong = ClockSyncPong::decode(payload);
        if (!pong) return;
        // The arrival time is cut from nanoseconds to microseconds, the unit used in the pings. A
        // pong that yields no sample leaves the estimate as it was.
        const auto sample = ClockSample::fromPong(*pong, static_cast<std::int64_t>(now / 1'000));
        if (sample) clock_.add(*sample);
        return;
    }
    case RtType::audioFrame:
        receiveAudio(payload, now);
        return;
    default:
        return;
    }
}

void MicReceiver::receiveAudio(ByteView payload, std::uint64_t now) {
    const auto frame = AudioFrameView::decode(payload);
    // Tested before the packet is touched, so a refused frame changes nothing but the malformed
    // count.
    if (!frame || frame->codec != codec_) {
        ++malformed_;
        return;
    }
    ++received_;
    packet_.seq = frame->seq;
    packet_.epoch = frame->streamEpoch;
    packet_.discontinuity = (frame->flags & AudioFlags::discontinuity) != 0;
    packet_.muted = (frame->flags & AudioFlags::muted) != 0;
    packet_.payload.assign(frame->frame.begin(), frame->frame.end());
    // The reserved buffer moves between the packet and the spare as redundant copies come and go.
    // Resetting the optional without first moving its buffer out would free that storage, and the
    // next redundant copy would have to allocate again.
    if (frame->redundant) {
        if (!packet_.redundant) packet_.redundant.emplace(std::move(spareRedundant_));
        packet_.redundant->assign(frame->redundant->begin(), frame->redundant->end());
    } else if (packet_.redundant) {
        spareRedundant_ = std::move(*packet_.redundant);
        packet_.redundant.reset();
    }
    pipeline_.receive(packet_, now);
    measure(frame->captureTimeUs, now / 1'000);
}

void MicReceiver::measure(std::uint64_t captureUs, std::uint64_t nowUs) {
    const auto offset = clock_.offsetUs();
    if (!offset) return;
    // latency = now - (capture - offset), in signed 64-bit arithmetic that must not overflow: times
    // from the phone beyond the signed range, or an offset that pushes the result out of it, give
    // no sample.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (captureUs > largest || nowUs > largest) return;
    // With a capture time of 5,000,000 us, an offset of 4,000,000 us and arrival at 1,030,000 us,
    // captureHere is 1,000,000 and the latency 30,000 us.
    std::int64_t captureHere = 0;
    std::int64_t latency = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(captureUs), *offset, &captureHere)) return;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(nowUs), captureHere, &latency)) return;
    // A negative value would mean arrival before capture. Such samples are skipped rather than
    // clamped, since zeros would drag the average down.
    if (latency < 0 || latency >= latencyLimitUs) return;
    const auto sample = static_cast<double>(latency);
    // The first sample is taken whole, so the average does not have to climb from zero.
    if (!arrivalLatencyUs_)
        arrivalLatencyUs_ = sample;
    else
        *arrivalLatencyUs_ += (sample - *arrivalLatencyUs_) * latencyWeight;
}

// Adds three parts in microseconds. An arrival average of 30,000, two buffered frames of 10 ms
// (20,000) and 240 sample frames queued at 48 kHz (5,000) give 55,000.
std::optional<double> MicReceiver::totalLatencyUs() const {
    if (!arrivalLatencyUs_) return std::nullopt;
    return *arrivalLatencyUs_ + static_cast<double>(frameNanos_) * pipeline_.jitterDepth() / 1'000 +
           output_->queuedFrames() * 1'000'000.0 / outputRate;
}

void MicReceiver::setMinDelay(int frames) {
    minDelay_ = frames;
    pipeline_.setMinDelay(frames);
}

// The delay is enabled only when both latencies are known and keepInSync is set. The update runs
// in the other cases too, with enabled false, so the pipeline receives the new result instead of
// keeping an old delay. Changes in audio latency take effect only at the next call.
void MicReceiver::setVideo(std::optional<std::uint64_t> latencyUs, bool keepInSync) {
    const auto total = totalLatencyUs();
    std::uint64_t audioLatency = 0;
    bool enabled = false;
    if (latencyUs && total) {
        // The total is bounded (an arrival latency under 2 s plus bounded buffers); truncated to
        // whole microseconds.
        audioLatency = static_cast<std::uint64_t>(std::max(*total, 0.0)) * 1'000;
        enabled = keepInSync;
    }
    std::optional<std::uint64_t> videoLatency;
    if (latencyUs) {
        // Saturates rather than wraps: an absurd video latency asks for the largest delay.
        std::uint64_t nanos = 0;
        if (__builtin_mul_overflow(*latencyUs, std::uint64_t{1'000}, &nanos))
            nanos = std::numeric_limits<std::uint64_t>::max();
        videoLatency = nanos;
    }
    extraDelay_ = lipSync_.update(audioLatency, videoLatency, enabled);
    pipeline_.setExtraDelay(extraDelay_);
}

// Queue depths are read at the moment of the call, so latencyMs can move between two calls even
// when no new frame has arrived.
MicReceiver::Stats MicReceiver::stats() const {
    Stats stats;
    stats.jitter = pipeline_.stats();
    stats.bufferedFrames = pipeline_.jitterDepth();
    stats.received = received_;
    stats.malformed = malformed_;
    if (const auto total = totalLatencyUs()) stats.latencyMs = *total / 1'000;
    stats.extraDelayFrames = extraDelay_;
    stats.level = pipeline_.level();
    stats.minDelayFrames = minDelay_;
    return stats;
}

} // namespace velmora
