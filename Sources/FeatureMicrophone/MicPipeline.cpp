#include "FeatureMicrophone/MicPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

constexpr std::uint64_t frameNanos = 10'000'000;
constexpr int maxDelayFrames = 6;
constexpr int concealLimit = 6;
constexpr int fadeFrames = 240;
// The output layouts the conversion serves (the ring takes one or two channels).
constexpr int largestOutputChannels = 2;

// Four running sums rather than one, so that the additions do not wait on each other (the level is
// a meter: the order of the additions moves it by rounding at most).
double sumOfSquares(std::span<const float> samples) {
    double sums[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= samples.size(); i += 4)
        for (std::size_t k = 0; k < 4; ++k)
            sums[k] += static_cast<double>(samples[i + k]) * samples[i + k];
    for (; i < samples.size(); ++i)
        sums[0] += static_cast<double>(samples[i]) * samples[i];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

using Lanes = float __attribute__((vector_size(16)));

// Stereo to mono four frames at a time, with the scalar form's operations lane by lane (the sum
// starts from zero, then the two channels, then the halving), so the samples do not change.
std::size_t stereoToMono(const float* in, std::size_t frames, float* out) {
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        Lanes a, b;
        std::memcpy(&a, in + 2 * f, sizeof a);
        std::memcpy(&b, in + 2 * f + 4, sizeof b);
        const Lanes left = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const Lanes right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const Lanes mono = ((Lanes{} + left) + right) / 2.0f;
        std::memcpy(out + f, &mono, sizeof mono);
    }
    return f;
}

// Stereo (or more) to mono averages the channels; otherwise output channel c takes stream channel c,
// or the stream's last channel when the output has more.
void convert(std::span<const float> in, int inChannels, int outChannels, std::vector<float>& out) {
    const auto frames = in.size() / static_cast<std::size_t>(inChannels);
    // Sized once and written in place (within the room reserved for it), not pushed sample by sample.
    out.resize(frames * static_cast<std::size_t>(outChannels));
    float* to = out.data();
    std::size_t f = 0;
    if (inChannels == 2 && outChannels == 1) {
        f = stereoToMono(in.data(), frames, to);
        to += f;
    }
    for (; f < frames; ++f) {
        const float* frame = in.data() + f * static_cast<std::size_t>(inChannels);
        if (outChannels == 1) {
            float sum = 0;
            for (int c = 0; c < inChannels; ++c)
                sum += frame[c];
            *to++ = sum / static_cast<float>(inChannels);
        } else {
            for (int c = 0; c < outChannels; ++c)
                *to++ = frame[std::min(c, inChannels - 1)];
        }
    }
}

} // namespace

MicPipeline::MicPipeline(std::unique_ptr<MicDecoder> decoder, int channels, int frameSamples,
                         int ringTargetFrames, int minDelayFrames)
    : decoder_(std::move(decoder)), channels_(std::max(channels, 1)),
      frameSamples_(std::max(frameSamples, 1)), ringTargetFrames_(ringTargetFrames),
      jitter_(frameNanos, minDelayFrames, maxDelayFrames, concealLimit),
      renderer_(frameSamples_, channels_, fadeFrames), resampler_(channels_), drift_(500, 1'000, 0.002),
      minDelay_(minDelayFrames) {
    const auto frame = static_cast<std::size_t>(frameSamples_) * static_cast<std::size_t>(channels_);
    slot_.reserve(frame);
    // A refused remainder plus one more frame, stretched by at most a few samples.
    backlog_.reserve(2 * frame + 16 * static_cast<std::size_t>(channels_));
    converted_.reserve(backlog_.capacity() / static_cast<std::size_t>(channels_) * largestOutputChannels);
}

void MicPipeline::setExtraDelay(double frames) {
    extraDelay_ = frames > 0 ? std::min(frames, largestExtraDelay) : 0;
    jitter_.setExtraDelayFrames(static_cast<int>(std::ceil(extraDelay_)));
}

bool MicPipeline::flush(MicOutput& output) {
    if (backlog_.empty()) return true;
    const auto channels = static_cast<std::size_t>(channels_);
    const std::size_t frames = backlog_.size() / channels;
    const int outChannels = output.channels();
    int accepted = 0;
    if (outChannels == channels_) {
        accepted = output.write(backlog_);
    } else if (outChannels >= 1 && outChannels <= largestOutputChannels) {
        convert(backlog_, channels_, outChannels, converted_);
        accepted = output.write(converted_);
    }
    // Never remove more than was offered, whatever the output claims.
    const auto n = std::min(static_cast<std::size_t>(std::max(accepted, 0)), frames);
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(n * channels));
    return backlog_.empty();
}

void MicPipeline::pump(MicOutput& output) {
    if (!flush(output)) return;
    const int want = std::max(ringTargetFrames_, output.readerIOFrames() + marginFrames);
    // A reader that takes more than a frame at a time makes this loop pull that many frames at once;
    // the jitter buffer then needs that much more to keep its minimum cushion at the low point of
    // the reader's cycle rather than on average over it.
    const int pullsPerRead = std::max(1, output.readerIOFrames() / frameSamples_);
    if (pullsPerRead != pullsPerRead_) {
        pullsPerRead_ = pullsPerRead;
        applyMinDelay();
    }
    // An output that holds nothing has a reader that just started (discarding what was queued) or
    // ran dry. Filling it from the jitter buffer would take several frames at once and leave
    // playout ahead of the arriving packets for good (each then late, its slot concealed); it is
    // filled with silence instead, and the jitter buffer keeps its depth.
    const bool ranDry = output.queuedFrames() == 0;
    // Each pass adds a frame; an output that keeps less than it accepts must not hold the queue.
    const int passes = want / frameSamples_ + 2;
    for (int pass = 0; pass < passes && output.queuedFrames() < want; ++pass) {
        const auto item = ranDry ? MicPlayout::silence() : jitter_.pull();
        slot_.clear();
        renderer_.render(item, *decoder_, slot_);

        const double squares = sumOfSquares(slot_);
        level_ =
            slot_.empty() ? 0.0f : static_cast<float>(std::sqrt(squares / static_cast<double>(slot_.size())));

        ratio_ = 1;
        if (item.kind() != MicPlayout::Kind::silence) {
            const double depth = jitter_.depth() + resampler_.heldFrames() / frameSamples_;
            const double target = (jitter_.targetFrames() - jitter_.extraDelayFrames() - 1) + extraDelay_;
            ratio_ = drift_.update(depth, target);
        }
        resampler_.process(slot_, ratio_, backlog_);
        if (!flush(output)) break;
    }
}

} // namespace velmora
