#pragma once

// The microphone path end to end on the manual clock: the simulated phone's microphone sends its
// frames through a seeded network model into a pipeline, which writes into a real shared ring, which
// a consumer reads at its own period; a tracker cross-correlates what the consumer reads with the
// signal the phone captured. Shared by the end-to-end tests and the benchmarks. The datagrams reach
// the microphone's own receiver, which runs the pipeline, as they do on the realtime link.

#include "FeatureMicrophone/MicReceiver.h"
#include "FeatureMicrophone/PcmMicDecoder.h"
#include "FeatureMicrophone/SharedMicRing.h"
#include "Support/NetworkImpairment.h"
#include "Support/SimulatedPhoneMicrophone.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"
#include "VelmoraMicRing/vl_mic_ring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::test {

/// The steady clock's own count in nanoseconds: the desktop time of the live microphone runs.
inline std::uint64_t steadyNanos() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

/// Frees a ring block taken with std::aligned_alloc.
struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

/// Counts what the renderer asks of the stream's decoder: a reset marks every fade into silence
/// (a rebuffering, a restart, or a mute).
class CountingMicDecoder final : public MicDecoder {
public:
    explicit CountingMicDecoder(std::unique_ptr<MicDecoder> inner) : inner_(std::move(inner)) {}
    int frameSamples() const override { return inner_->frameSamples(); }
    int channels() const override { return inner_->channels(); }
    bool decode(ByteView payload, std::vector<float>& out) override {
        ++decodes;
        const bool ok = inner_->decode(payload, out);
        if (!ok) ++failures;
        return ok;
    }
    void conceal(std::vector<float>& out) override {
        ++concealments;
        inner_->conceal(out);
    }
    void reset() override {
        ++resets;
        inner_->reset();
    }

    std::uint64_t decodes = 0;
    std::uint64_t failures = 0;
    std::uint64_t concealments = 0;
    std::uint64_t resets = 0;

private:
    std::unique_ptr<MicDecoder> inner_;
};

/// Follows the consumer's output through the known signal. Output windows of `window` frames are
/// matched by normalised cross-correlation against the signal at fractional source positions; a
/// window matches ("good") when the correlation reaches `goodCorrelation` and its level is within
/// `minGain` … `maxGain` of the signal's. Once locked, each window is searched a few samples around
/// the position the previous good window predicts (a sweep matches itself one period away, so the
/// search stays narrower than half the shortest period); when that fails, around whole-frame jumps
/// from it (the jitter buffer only ever drops or inserts whole frames); when a few windows in a row
/// match neither, behind the prediction as far as the output held quiet since (a ring the reader
/// found dry gets silence of any length). Between two good windows the source must advance as the output
/// does: a source that went back into audio already played is doubled audio, one that skipped ahead is a gap,
/// and one that fell behind without overlap is a pause (silence inserted).
class SignalTracker {
public:
    struct Options {
        int window = 480;
        double goodCorrelation = 0.97;
        double minGain = 0.8;
        double maxGain = 1.25;
        /// Windows quieter than this (RMS) are silence, not compared.
        double silentRms = 0.01;
        /// Whole-frame jumps searched, in each direction: less than a quarter of the sweep's period
        /// (positions half a second apart look the same).
        int maxJumpFrames = 20;
        /// The first lock (and a new one after a pause in the output of more than `relockAfter`)
        /// is searched among sources captured up to this long before the window plays: less than
        /// the sweep's period.
        double maxLatencyNanos = 400'000'000;
        double relockAfterNanos = 300'000'000;
        /// Windows in a row that match neither where the lock predicts nor a whole-frame jump from
        /// it, after which the signal is searched for behind the prediction, as far as the output
        /// held quiet since the lock.
        int relockAfterMisses = 3;
        /// Frames of a fade out of the last sound before silence the pipeline puts in (at most).
        double fadeFrames = 240;
        /// Whether every good window's latency is kept (the tests' own checks use them).
        bool keepLatencies = true;
        /// Only every n-th window is compared (long runs); the search around the prediction widens
        /// with the distance from the last good window.
        int everyNth = 1;
    };

    struct Jump {
        double atNanos = 0;
        double frames = 0; // source advance beyond the output's, in frames of 480
    };

    /// `captureNanos` maps a source position (samples of the signal) to when the phone captured it,
    /// `sourceAt` the other way.
    SignalTracker(int streamChannels, int outputChannels, std::function<double(double)> captureNanos,
                  std::function<double(double)> sourceAt, Options options)
        : streamChannels_(streamChannels), outputChannels_(outputChannels),
          captureNanos_(std::move(captureNanos)), sourceAt_(std::move(sourceAt)), options_(options) {}

    /// A block the consumer read; its first frame plays at `playNanos`.
    void add(std::span<const float> block, double playNanos) {
        const auto frames = block.size() / static_cast<std::size_t>(outputChannels_);
        blocks_.push_back({received_, playNanos});
        output_.insert(output_.end(), block.begin(), block.end());
        received_ += frames;
        const auto w = static_cast<std::uint64_t>(options_.window);
        while (nextWindow_ + w <= received_) {
            if (windowCount_++ % static_cast<std::uint64_t>(options_.everyNth) == 0) examine(nextWindow_);
            nextWindow_ += w;
        }
        // Keep what the next window needs, and while the signal is lost, all played since the last
        // good window (a search afresh weighs it).
        const auto keepFrom =
            lock_ && misses_ > 0 ? std::max(base_, std::min(nextWindow_, lock_->frame + w)) : nextWindow_;
        const auto drop =
            static_cast<std::size_t>(keepFrom - base_) * static_cast<std::size_t>(outputChannels_);
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ = keepFrom;
        while (blocks_.size() > 2 && blocks_[1].first <= base_)
            blocks_.pop_front();
    }

    std::uint64_t good = 0, bad = 0, silent = 0;
    std::uint64_t overlaps = 0, gaps = 0, pauses = 0;
    std::vector<Jump> jumps;
    /// (play time, latency) of each good window, nanoseconds.
    std::vector<std::pair<double, double>> latencies;
    /// The good windows' correlation, lowest seen.
    double lowestGoodCorrelation = 1;

private:
    struct Match {
        double source = 0;
        double correlation = -1;
        double gain = 0;
    };

    double playNanos(std::uint64_t frame) const {
        auto it = std::upper_bound(blocks_.begin(), blocks_.end(), frame,
                                   [](std::uint64_t f, const auto& b) { return f < b.first; });
        --it;
        return it->second + static_cast<double>(frame - it->first) * 1e9 / MicTestSignal::sampleRate;
    }

    std::span<const float> windowAt(std::uint64_t frame) const {
        const auto from = static_cast<std::size_t>(frame - base_) * static_cast<std::size_t>(outputChannels_);
        return {output_.data() + from, static_cast<std::size_t>(options_.window * outputChannels_)};
    }

    // Correlation of the window with the reference `ref` starting at frame `offset` of it.
    Match compare(std::span<const float> y, const std::vector<float>& ref, std::size_t offset,
                  double source) const {
        double xy = 0, xx = 0, yy = 0;
        const auto n = y.size();
        const float* x = ref.data() + offset * static_cast<std::size_t>(outputChannels_);
        for (std::size_t i = 0; i < n; ++i) {
            xy += static_cast<double>(x[i]) * y[i];
            xx += static_cast<double>(x[i]) * x[i];
            yy += static_cast<double>(y[i]) * y[i];
        }
        if (xx <= 0 || yy <= 0) return {source, 0, 0};
        return {source, xy / std::sqrt(xx * yy), std::sqrt(yy / xx)};
    }

    // The best match among sources first, first + step, … (count of them).
    Match search(std::span<const float> y, double first, std::size_t count) const {
        std::vector<float> ref;
        MicTestSignal::render(first, count + static_cast<std::size_t>(options_.window), streamChannels_,
                              outputChannels_, ref);
        Match best;
        for (std::size_t k = 0; k < count; ++k) {
            const auto m = compare(y, ref, k, first + static_cast<double>(k));
            if (m.correlation > best.correlation) best = m;
        }
        return best;
    }

    // Within `reach` samples of `centre`, then in eighths of a sample around the best.
    Match refine(std::span<const float> y, double centre, int reach = 3) const {
        auto best = search(y, centre - reach, static_cast<std::size_t>(2 * reach + 1));
        const double around = best.source;
        for (int k = -4; k <= 4; ++k) {
            if (k == 0) continue;
            std::vector<float> ref;
            MicTestSignal::render(around + k / 8.0, static_cast<std::size_t>(options_.window),
                                  streamChannels_, outputChannels_, ref);
            const auto m = compare(y, ref, 0, around + k / 8.0);
            if (m.correlation > best.correlation) best = m;
        }
        return best;
    }

    bool matches(const Match& m) const {
        return m.correlation >= options_.goodCorrelation && m.gain >= options_.minGain &&
               m.gain <= options_.maxGain;
    }

    // The window searched among every source captured up to `maxLatencyNanos` before it plays:
    // none where the window is too high in the sweep to match one place only, or nothing matches.
    std::optional<Match> findAfresh(std::uint64_t frame, std::span<const float> y) const {
        // A sweep matches itself a few periods away within one window at high frequencies; the
        // first lock is only taken where the signal is low (few zero crossings).
        int crossings = 0;
        for (std::size_t i = static_cast<std::size_t>(outputChannels_); i < y.size();
             i += static_cast<std::size_t>(outputChannels_))
            if ((y[i] < 0) != (y[i - static_cast<std::size_t>(outputChannels_)] < 0)) ++crossings;
        if (crossings > 30) return std::nullopt;
        const double play = playNanos(frame);
        return findBetween(y, sourceAt_(play - options_.maxLatencyNanos), sourceAt_(play));
    }

    // The window searched among sources `first` … `last`: taken only when clearly better than the
    // next best position more than a few samples away.
    std::optional<Match> findBetween(std::span<const float> y, double first, double last) const {
        first = std::max(0.0, std::floor(first));
        if (last <= first) return std::nullopt;
        std::vector<float> ref;
        const auto count = static_cast<std::size_t>(last - first);
        MicTestSignal::render(first, count + static_cast<std::size_t>(options_.window), streamChannels_,
                              outputChannels_, ref);
        std::vector<double> correlations(count);
        std::size_t bestAt = 0;
        for (std::size_t k = 0; k < count; ++k) {
            correlations[k] = compare(y, ref, k, 0).correlation;
            if (correlations[k] > correlations[bestAt]) bestAt = k;
        }
        double runnerUp = -1;
        for (std::size_t k = 0; k < count; ++k)
            if ((k + 4 < bestAt || k > bestAt + 4) && correlations[k] > runnerUp) runnerUp = correlations[k];
        if (correlations[bestAt] - runnerUp < 0.05) return std::nullopt;
        const auto found = refine(y, first + static_cast<double>(bestAt));
        if (!matches(found)) return std::nullopt;
        return found;
    }

    void examine(std::uint64_t frame) {
        const auto y = windowAt(frame);
        double energy = 0;
        for (const float v : y)
            energy += static_cast<double>(v) * v;
        if (std::sqrt(energy / static_cast<double>(y.size())) < options_.silentRms) {
            ++silent;
            return;
        }

        if (!lock_) {
            const auto found = findAfresh(frame, y);
            if (!found) {
                ++bad;
                return;
            }
            accept(frame, *found, false);
            return;
        }

        if (playNanos(frame) - lock_->play > options_.relockAfterNanos) {
            // The output stopped for a while (a stalled reader): find the signal afresh.
            lock_.reset();
            candidate_.reset();
            examine(frame);
            return;
        }
        if (candidate_) {
            // A window found afresh counts once the next one goes on from it (concealment can make
            // a window look like a stretch played before).
            const auto [at, again] = *candidate_;
            candidate_.reset();
            const auto next = refine(y, again.source + static_cast<double>(frame - at) * slope_);
            if (matches(next)) {
                accept(at, again, true);
                accept(frame, next, true);
                return;
            }
            ++bad;
        }
        const double predicted = lock_->source + static_cast<double>(frame - lock_->frame) * slope_;
        auto found =
            refine(y, predicted, 3 + static_cast<int>(static_cast<double>(frame - lock_->frame) * 0.0002));
        if (!matches(found)) {
            // Whole frames dropped or inserted since the last good window.
            Match best;
            for (int m = -options_.maxJumpFrames; m <= options_.maxJumpFrames; ++m) {
                if (m == 0) continue;
                const double centre = predicted + 480.0 * m;
                if (centre < 3) continue;
                const auto candidate = search(y, centre - 3, 7);
                if (candidate.correlation > best.correlation) best = candidate;
            }
            if (best.correlation >= options_.goodCorrelation) best = refine(y, best.source);
            if (!matches(best)) {
                // Neither: silence went in that is not whole frames (the reader found the ring dry,
                // and the pump fills an empty ring with silence first). After a few such windows the
                // signal is looked for as far behind the prediction as the output since the lock held
                // quiet (a fade out aside), and no further: audio played again is never taken for a
                // pause.
                if (++misses_ >= options_.relockAfterMisses) {
                    const auto quiet =
                        quietFrames(lock_->frame + static_cast<std::uint64_t>(options_.window), frame);
                    const double reach = 4 + 0.002 * static_cast<double>(frame - lock_->frame);
                    if (const auto again = findBetween(y, predicted - quiet - options_.fadeFrames - reach,
                                                       predicted + reach)) {
                        candidate_.emplace(frame, *again);
                        return;
                    }
                }
                ++bad;
                return;
            }
            found = best;
        }
        accept(frame, found, true);
    }

    // Frames of `from` … `to` (output frames still kept) quiet on every channel.
    double quietFrames(std::uint64_t from, std::uint64_t to) const {
        double quiet = 0;
        const auto channels = static_cast<std::size_t>(outputChannels_);
        for (auto f = std::max(from, base_); f < to && f < received_; ++f) {
            const auto* x = output_.data() + static_cast<std::size_t>(f - base_) * channels;
            if (std::all_of(x, x + channels, [](float v) { return std::fabs(v) < 1e-3f; })) ++quiet;
        }
        return quiet;
    }

    void accept(std::uint64_t frame, const Match& m, bool compareWithLock) {
        ++good;
        misses_ = 0;
        lowestGoodCorrelation = std::min(lowestGoodCorrelation, m.correlation);
        const double play = playNanos(frame);
        if (compareWithLock) {
            const double outputAdvance = static_cast<double>(frame - lock_->frame);
            const double predicted = lock_->source + outputAdvance * slope_;
            const double jump = m.source - predicted;
            const double tolerance = 4 + 0.002 * outputAdvance;
            if (std::fabs(jump) <= tolerance) {
                if (outputAdvance > 0) {
                    const double observed = (m.source - lock_->source) / outputAdvance;
                    slope_ += (observed - slope_) * 0.2;
                }
            } else {
                jumps.push_back({play, jump / 480.0});
                if (m.source < lock_->source + options_.window - tolerance)
                    ++overlaps;
                else if (jump > 0)
                    ++gaps;
                else
                    ++pauses;
            }
        }
        lock_ = Lock{frame, m.source, play};
        if (options_.keepLatencies) latencies.emplace_back(play, play - captureNanos_(m.source));
        lastLatency_ = play - captureNanos_(m.source);
    }

public:
    /// The latency of the last good window, nanoseconds.
    double lastLatency() const { return lastLatency_; }
    bool locked() const { return lock_.has_value(); }

private:
    struct Lock {
        std::uint64_t frame;
        double source;
        double play;
    };

    int streamChannels_;
    int outputChannels_;
    std::function<double(double)> captureNanos_;
    std::function<double(double)> sourceAt_;
    Options options_;
    std::vector<float> output_;
    std::uint64_t base_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t nextWindow_ = 0;
    std::uint64_t windowCount_ = 0;
    std::deque<std::pair<std::uint64_t, double>> blocks_;
    std::optional<Lock> lock_;
    int misses_ = 0;
    /// A window found afresh while the signal was lost, and where, until the next window confirms it.
    std::optional<std::pair<std::uint64_t, Match>> candidate_;
    double slope_ = 1;
    double lastLatency_ = 0;
};

struct MicLoopConfig {
    SimulatedPhoneMicrophone::Config phone;
    ImpairmentProfile network;
    std::uint64_t networkSeed = 1;
    /// The ring as the virtual microphone formats it: 8192 frames, one channel, 48 kHz.
    int ringChannels = 1;
    std::uint32_t ringCapacity = 8'192;
    /// Frames the consumer reads per cycle, and how often (the reader's own clock is the desktop's).
    int quantum = 480;
    std::chrono::nanoseconds pumpInterval = std::chrono::milliseconds(2);
    int minDelayFrames = 2;
    SignalTracker::Options tracker;
};

class MicLoopSimulation {
public:
    static constexpr std::uint64_t startNanos = 1'000'000'000;

    explicit MicLoopSimulation(MicLoopConfig config)
        : config_(config), clock_(startNanos), phone_(config.phone, startNanos),
          network_(config.network, config.networkSeed),
          tracker_(
              config.phone.channels, config.ringChannels,
              [this](double source) { return phone_.captureNanos(source); },
              [this](double nanos) { return phone_.sourceAt(nanos); }, config.tracker) {
        const auto size =
            vl_mic_ring_size(config.ringCapacity, static_cast<std::uint32_t>(config.ringChannels));
        block_ = std::aligned_alloc(128, (size + 127) / 128 * 128);
        if (!vl_mic_ring_format(block_, size, config.ringCapacity,
                                static_cast<std::uint32_t>(config.ringChannels), 48'000) ||
            !vl_mic_ring_attach(&consumer_, block_, size))
            throw std::logic_error("ring");
        output_ = std::shared_ptr<SharedMicRing>(SharedMicRing::attach(block_, size));

        std::unique_ptr<MicDecoder> inner;
        if (config.phone.codec == AudioFrameCodec::opus)
            inner = FFmpegOpusDecoder::make(config.phone.channels);
        else
            inner = std::make_unique<PcmMicDecoder>(480, config.phone.channels);
        auto counting = std::make_unique<CountingMicDecoder>(std::move(inner));
        decoder_ = counting.get();
        MicStreamInfo info;
        info.codec = config.phone.codec == AudioFrameCodec::opus ? MicCodec::opus : MicCodec::pcm;
        info.sampleRate = 48'000;
        info.channels = static_cast<std::uint32_t>(config.phone.channels);
        info.frameSamples = 480;
        receiver_ = std::make_unique<MicReceiver>(info, std::move(counting), output_,
                                                  [this] { return clock_.monotonicNanos(); });
        receiver_->setMinDelay(config.minDelayFrames);
        nextPump_ = startNanos;
        nextRead_ = startNanos;
        readBlock_.resize(static_cast<std::size_t>(config.quantum * config.ringChannels));
    }

    ~MicLoopSimulation() {
        receiver_.reset();
        output_.reset();
        std::free(block_);
    }
    MicLoopSimulation(const MicLoopSimulation&) = delete;
    MicLoopSimulation& operator=(const MicLoopSimulation&) = delete;

    /// Called before the phone captures frame `index` (counting from 0): a test's script.
    std::function<void(SimulatedPhoneMicrophone&, std::uint64_t index)> beforeFrame;
    /// Whether the consumer reads at desktop time `nanos` (a stalled reader returns false).
    std::function<bool(std::uint64_t nanos)> consumerReads;
    /// Called after each pump with the desktop time.
    std::function<void(std::uint64_t nanos)> afterPump;

    /// Runs until `duration` after the start.
    void runFor(std::chrono::nanoseconds duration) {
        const auto end = startNanos + static_cast<std::uint64_t>(duration.count());
        for (;;) {
            std::uint64_t t = std::min({phone_.nextSendNanos(), nextPump_, nextRead_});
            if (const auto arrival = network_.nextArrival())
                t = std::min(t, static_cast<std::uint64_t>(std::max<std::int64_t>(arrival->count(), 0)));
            if (t > end) break;
            clock_.advanceTo(t);
            while (phone_.nextSendNanos() <= t) {
                if (beforeFrame) beforeFrame(phone_, frames_);
                auto frame = phone_.next();
                ++frames_;
                network_.send(std::move(frame.payload), std::chrono::nanoseconds(frame.sentAtNanos));
            }
            for (auto& datagram : network_.due(std::chrono::nanoseconds(t)))
                receiver_->receive(RtType::audioFrame, datagram);
            if (nextPump_ <= t) {
                receiver_->pump();
                nextPump_ += static_cast<std::uint64_t>(config_.pumpInterval.count());
                maxHeld_ = std::max(maxHeld_, receiver_->pipeline().jitterDepth());
                if (afterPump) afterPump(t);
            }
            if (nextRead_ <= t) {
                read(t);
                ++reads_;
                nextRead_ = startNanos +
                            static_cast<std::uint64_t>(reads_ * static_cast<std::uint64_t>(config_.quantum) *
                                                       1'000'000'000ull / 48'000);
            }
        }
        clock_.advanceTo(end);
    }

    const MicPipeline& pipeline() const { return receiver_->pipeline(); }
    MicReceiver& receiver() { return *receiver_; }
    const CountingMicDecoder& decoder() const { return *decoder_; }
    SimulatedPhoneMicrophone& phone() { return phone_; }
    const SignalTracker& tracker() const { return tracker_; }
    const ImpairmentStats& network() const { return network_.stats(); }
    const vl_mic_ring& consumer() const { return consumer_; }
    std::uint64_t malformed() const { return receiver_->stats().malformed; }
    std::uint64_t now() const { return clock_.monotonicNanos(); }
    /// Frames the consumer had to fill with silence after `settle` from the start.
    std::uint64_t underrunsAfterSettling() const { return underrunsAfterSettling_; }
    std::uint64_t framesRead() const { return reads_ * static_cast<std::uint64_t>(config_.quantum); }
    int mostHeld() const { return maxHeld_; }
    /// The consumer's underruns are counted from this long after the start.
    std::uint64_t settleNanos = 200'000'000;

private:
    void read(std::uint64_t t) {
        const bool reading = !consumerReads || consumerReads(t);
        if (!reading) {
            if (wasReading_) vl_mic_ring_set_reading(&consumer_, false);
            wasReading_ = false;
            return;
        }
        if (!wasReading_) vl_mic_ring_set_reading(&consumer_, true);
        wasReading_ = true;
        vl_mic_ring_set_io_frames(&consumer_, static_cast<std::uint32_t>(config_.quantum));
        const auto before = vl_mic_ring_underrun_frames(&consumer_);
        vl_mic_ring_read(&consumer_, readBlock_.data(), static_cast<std::uint32_t>(config_.quantum));
        if (t >= startNanos + settleNanos)
            underrunsAfterSettling_ += vl_mic_ring_underrun_frames(&consumer_) - before;
        tracker_.add(readBlock_, static_cast<double>(t));
    }

    MicLoopConfig config_;
    ManualClock clock_;
    SimulatedPhoneMicrophone phone_;
    ImpairedQueue<Bytes> network_;
    SignalTracker tracker_;
    void* block_ = nullptr;
    vl_mic_ring consumer_{};
    std::shared_ptr<SharedMicRing> output_;
    CountingMicDecoder* decoder_ = nullptr;
    std::unique_ptr<MicReceiver> receiver_;
    std::vector<float> readBlock_;
    std::uint64_t nextPump_ = 0;
    std::uint64_t nextRead_ = 0;
    std::uint64_t reads_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t underrunsAfterSettling_ = 0;
    bool wasReading_ = false;
    int maxHeld_ = 0;
};

} // namespace velmora::test
