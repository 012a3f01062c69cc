// The remote-control feature's own latency, set up as in production (its resend timer on a queue
// thread of its own, ticking every 8 ms meanwhile):
// - submitToSend: from a desktop event's drafts handed to `submit` (on the host's thread) to its
//   encoded batch handed to the send function;
// - ackToApplied: from an acknowledgement handed to `onRealtime` (on the realtime link's thread,
//   where the mirroring feature's side channel calls it) to the moment the sender has dropped the
//   events it covers.
// Percentiles are reported as counters.

#include "FeatureControl/ControlMacFeature.h"

#include "VelmoraProtocol/InputBatchCodec.h"
#include "VelmoraProtocol/RealtimeControl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

std::int64_t nanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void reportPercentiles(benchmark::State& state, std::vector<double> samplesUs) {
    if (samplesUs.empty()) return;
    std::sort(samplesUs.begin(), samplesUs.end());
    auto q = [&](double p) {
        return samplesUs[std::min(samplesUs.size() - 1, static_cast<std::size_t>(p * samplesUs.size()))];
    };
    state.counters["p50_us"] = q(0.50);
    state.counters["p99_us"] = q(0.99);
    state.counters["p999_us"] = q(0.999);
    state.counters["max_us"] = samplesUs.back();
}

/// The feature live on its own queue, with a send function that stamps when a batch arrives.
struct LiveFeature {
    std::atomic<std::int64_t> sentAt{0};
    std::atomic<std::uint32_t> lastSeq{0};
    std::shared_ptr<ControlMacFeature> feature =
        ControlMacFeature::create(std::nullopt, {.send = [this](RtType, ByteView bytes) {
                                      // The newest reliable event's number: the event count is the first
                                      // byte, the first event's number follows its kind; one global event per
                                      // submit here.
                                      lastSeq.store(static_cast<std::uint32_t>(bytes[2]) << 24 |
                                                    static_cast<std::uint32_t>(bytes[3]) << 16 |
                                                    static_cast<std::uint32_t>(bytes[4]) << 8 | bytes[5]);
                                      sentAt.store(nanosNow(), std::memory_order_release);
                                  }});

    LiveFeature() { feature->mirrorLive(); }
    ~LiveFeature() { feature->mirrorEnded(); }

    /// One submit, waited for until its batch is sent; gives the latency in nanoseconds.
    std::int64_t submitOne() {
        sentAt.store(0);
        const auto start = nanosNow();
        feature->submit({InputDraft::Global{GlobalAction::home}});
        std::int64_t t = 0;
        while ((t = sentAt.load(std::memory_order_acquire)) == 0) {
        }
        return t - start;
    }
};

// Argument: events already waiting for the phone's acknowledgement (0: a phone that keeps up; 1,000:
// one that lags, so every batch is full, 85 events and 1,191 bytes).
void submitToSend(benchmark::State& state) {
    LiveFeature live;
    const auto backlog = static_cast<int>(state.range(0));
    for (int i = 0; i < backlog; ++i)
        live.feature->submit({InputDraft::Key{VelmoraKey::tab, {}, KeyAction::down}});
    std::vector<double> samples;
    for (auto _ : state) {
        const auto latency = live.submitOne();
        samples.push_back(static_cast<double>(latency) / 1'000.0);
        state.SetIterationTime(static_cast<double>(latency) / 1e9);
        // Acknowledge the oldest event (untimed): the backlog stays as it was.
        live.feature->onRealtime(RtType::inputAck, InputAck{live.lastSeq.load(), 0}.encode());
    }
    if (live.feature->unacked() != static_cast<std::size_t>(backlog))
        state.SkipWithError(("the backlog changed: " + std::to_string(live.feature->unacked())).c_str());
    reportPercentiles(state, std::move(samples));
}
BENCHMARK(submitToSend)->UseManualTime()->Iterations(20'000)->Arg(0)->Arg(1'000);

// Argument: events waiting besides the one acknowledged. The acknowledgement names it through the
// bitmap, so the sender also looks through all the others (the most work one acknowledgement makes).
void ackToApplied(benchmark::State& state) {
    LiveFeature live;
    const auto backlog = static_cast<int>(state.range(0));
    for (int i = 0; i < backlog; ++i)
        live.feature->submit({InputDraft::Key{VelmoraKey::tab, {}, KeyAction::down}});
    std::vector<double> samples;
    for (auto _ : state) {
        live.submitOne(); // untimed: one more event waits for its acknowledgement
        const auto ack = InputAck{live.lastSeq.load() - 1, 1}.encode();
        const auto start = nanosNow();
        live.feature->onRealtime(RtType::inputAck, ack);
        const auto latency = nanosNow() - start;
        samples.push_back(static_cast<double>(latency) / 1'000.0);
        state.SetIterationTime(static_cast<double>(latency) / 1e9);
    }
    if (live.feature->unacked() != static_cast<std::size_t>(backlog))
        state.SkipWithError(("the backlog changed: " + std::to_string(live.feature->unacked())).c_str());
    reportPercentiles(state, std::move(samples));
}
BENCHMARK(ackToApplied)->UseManualTime()->Iterations(20'000)->Arg(0)->Arg(4'000);

} // namespace
