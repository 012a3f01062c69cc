#pragma once

// The simulated phone's microphone: it captures a known signal (a sine sweeping up and down) at
// 48 kHz on the phone's own clock, encodes each 10 ms frame as 16-bit PCM or Opus (libavcodec's
// libopus encoder), and wraps it in an audio frame payload as the phone sends it: with a copy of the
// previous frame for loss recovery (when both fit one payload), the muted and discontinuity flags,
// epochs, and capture times on the phone's clock, which may be offset from the desktop's and run
// at another rate. Not wired to a realtime link: callers move the payloads themselves (through an
// `ImpairedQueue`, say) and read when each frame leaves the phone.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/AudioFrame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora::test {

/// The signal the simulated phone captures. Channel 0 is a sine of amplitude 0.5 sweeping from
/// 200 Hz to 6 kHz and back every half second; channel 1 is the same sweep at amplitude 0.3 (in
/// phase: Opus's joint stereo keeps it intact, and the level tells the channels apart). Where the
/// sweep is low, a window of a few milliseconds matches the signal at one position only within
/// ±0.25 s; where it is high, also a few periods away, so a tracker follows it from a low start.
struct MicTestSignal {
    static constexpr int sampleRate = 48'000;
    /// Sample `n` (counted from the start of capture) of `channel`.
    static float sample(std::uint64_t n, int channel);
    /// The signal between samples: `position` in samples from the start of capture.
    static double at(double position, int channel);
    /// The interleaved samples at positions first, first + 1, … (frames of them) as a stream of
    /// `streamChannels` sounds in an output of `outputChannels` (stereo averaged to mono, mono
    /// copied to both channels), appended to `out`.
    static void render(double first, std::size_t frames, int streamChannels, int outputChannels,
                       std::vector<float>& out);
};

/// Encodes one frame of interleaved float samples as the phone does: 16-bit little-endian PCM, or
/// an Opus packet from libavcodec's libopus encoder (CBR, restricted low delay).
class PhoneAudioEncoder {
public:
    /// `frameSamples` per channel: 480 (10 ms) normally; Opus takes 120, 240, 480, 960, 1920 or
    /// 2880. Opus at `bitrate` bits per second (0: 128 kbit/s per channel).
    PhoneAudioEncoder(std::uint8_t codec, int channels, int frameSamples = 480, int bitrate = 0);
    ~PhoneAudioEncoder();
    PhoneAudioEncoder(const PhoneAudioEncoder&) = delete;
    PhoneAudioEncoder& operator=(const PhoneAudioEncoder&) = delete;

    std::uint8_t codec() const { return codec_; }
    int channels() const { return channels_; }
    int frameSamples() const { return frameSamples_; }
    /// Samples of delay the encoder adds in front of the signal (0 for PCM).
    int delaySamples() const;
    /// One packet for frameSamples * channels interleaved samples.
    Bytes encode(std::span<const float> samples);

private:
    struct Opus;
    std::uint8_t codec_;
    int channels_;
    int frameSamples_;
    std::unique_ptr<Opus> opus_;
};

class SimulatedPhoneMicrophone {
public:
    struct Config {
        std::uint8_t codec = AudioFrameCodec::pcmS16LE;
        int channels = 1;
        /// Attach a copy of the previous frame whenever both fit one payload (Opus frames do;
        /// 10 ms of mono PCM does not have room for a second one).
        bool redundancy = true;
        /// The phone's clock minus the desktop's at desktop time 0, and how much faster it runs.
        std::int64_t clockOffsetUs = 0;
        double driftPPM = 0;
        std::uint16_t epoch = 1;
        std::uint32_t firstSeq = 0;
        int opusBitrate = 0;
    };

    /// One frame as it leaves the phone.
    struct Frame {
        Bytes payload;
        /// Desktop time (monotonic nanoseconds) at which the phone sends it: when its last sample
        /// has been captured.
        std::uint64_t sentAtNanos = 0;
        std::uint32_t seq = 0;
        std::uint16_t epoch = 0;
        /// Index of its first sample in the signal.
        std::uint64_t firstSample = 0;
        bool muted = false;
    };

    /// Capture starts at desktop time `startNanos`.
    explicit SimulatedPhoneMicrophone(Config config, std::uint64_t startNanos = 0);

    const Config& config() const { return config_; }
    /// Desktop time at which the next frame is sent.
    std::uint64_t nextSendNanos() const;
    /// The signal position (sample) the next frame starts at.
    std::uint64_t nextFirstSample() const { return frameIndex_ * 480; }
    /// Captures, encodes and wraps the next frame.
    Frame next();

    /// Frames from now on carry the muted flag (and encode silence) until unmuted.
    void setMuted(bool muted) { muted_ = muted; }
    /// The next frame carries the discontinuity flag.
    void markDiscontinuity() { discontinuity_ = true; }
    /// The phone restarts its stream: the next frame has the next epoch and sequence number
    /// `firstSeq`; the encoder starts afresh. The signal goes on.
    void changeEpoch(std::uint32_t firstSeq = 0);

    /// The phone's clock (microseconds) at desktop time `desktopNanos`.
    std::int64_t phoneMicros(std::uint64_t desktopNanos) const;
    /// Desktop time (nanoseconds, fractional) at which the signal was at sample `n` (fractional).
    double captureNanos(double n) const;
    /// The signal's position (samples, fractional) captured at desktop time `nanos`.
    double sourceAt(double nanos) const;
    /// Samples of delay the encoder adds in front of the signal.
    int encoderDelaySamples() const { return encoder_->delaySamples(); }

private:
    Config config_;
    std::uint64_t startNanos_;
    std::int64_t phoneStartUs_;
    std::unique_ptr<PhoneAudioEncoder> encoder_;
    std::uint64_t frameIndex_ = 0;
    std::uint32_t seq_;
    std::uint16_t epoch_;
    bool muted_ = false;
    bool discontinuity_ = false;
    std::optional<Bytes> previous_;
    std::vector<float> samples_;
};

} // namespace velmora::test
