// A hostile phone floods the computer with notifications: the desktop client connected to the
// simulated phone over TLS on 127.0.0.1, its notifications feature, history and icon cache all real.
// Each flood reports what the phone sent and how far the process's peak resident size rose above
// where it stood before (VmHWM after "5" was written to /proc/self/clear_refs), as RSS bytes per
// byte sent; the simulated phone lives in the same process, so these are upper bounds for the client.
// The snapshots are written as bytes, entry by entry, so the phone never holds one decoded: what a
// snapshot of tiny entries costs decoded is the client's alone. The process places large buffers as
// the program does (`mapLargeBuffersApart`).
//
// Floods, sizes as arguments (defaults in brackets keep a run to a few seconds):
// - postsThenRemovals: --cycles [3] of --posts [2000] distinct notifications with --title [2048] and
//   --text [8192] byte texts over --apps [500] apps, each cycle then removing them all; also reports
//   keptPerCycleMB, what each cycle after the first left behind (a leak shows here);
// - actionSets: --sets [64] notifications, each with a new set of --actions [16000] actions;
// - snapshots: --snapshots [10] snapshots of --entries [16000] key-only notifications;
// (a list of more than 16,384 entries ends the session before it is decoded: EnvelopeCaps).
// - largePosts: --large [100] notifications of --largeBytes [1000000] byte texts (the frame limit is 1 MiB).
// cpuMsPerMessage is the process's CPU time (the phone's side included) per envelope sent.
//
//   NotificationFloodBenchmark --posts=20000 --cycles=5 [--benchmark_filter=postsThenRemovals]

#include "../Common/FloodMeasure.h"
#include "FeatureNotifications/NotificationIdentifier.h"
#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraDesktopTests/DesktopScenarioRig.h"
#include "VelmoraProtocol/ControlFraming.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <sys/resource.h>

using namespace velmora;
using namespace velmora::test;
using velmora::bench::peakBytes;
using velmora::bench::resetPeak;
using velmora::bench::statusKB;
using namespace std::chrono_literals;

namespace {

std::map<std::string, long> sizes = {
    {"cycles", 3},      {"posts", 2000}, {"title", 2048},           {"text", 8192},
    {"apps", 500},      {"sets", 64},    {"actions", 16000},        {"snapshots", 10},
    {"entries", 16000}, {"large", 100},  {"largeBytes", 1'000'000},
};

long size(const std::string& name) {
    return sizes.at(name);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// Follows the desktop's notification events and wakes whoever waits for one identifier to be shown
/// or withdrawn; keeps nothing else.
class FenceWatch {
public:
    FenceWatch(DesktopScenario& rig, std::string identifier) : identifier_(std::move(identifier)) {
        auto events =
            std::make_shared<AsyncStream<DesktopNotificationEvent>>(rig.client->notificationUpdates());
        task_ = Task::spawn(rig.context.get_executor(), [this, events]() -> Awaitable<void> {
            while (auto event = co_await events->next()) {
                bool shown = false;
                if (const auto* posted = std::get_if<DesktopNotificationEvent::Posted>(&event->value)) {
                    if (posted->notification.id != identifier_) continue;
                    shown = true;
                } else if (std::get<DesktopNotificationEvent::Removed>(event->value).id != identifier_) {
                    continue;
                }
                std::lock_guard lock(mutex_);
                shown_ = shown;
                ++changes_;
                changed_.notify_all();
            }
        });
    }
    ~FenceWatch() { task_.cancel(); }

    std::uint64_t changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    bool waitFor(std::uint64_t after, bool shown, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return changes_ > after && shown_ == shown; });
    }

private:
    const std::string identifier_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    bool shown_ = false;
    Task task_;
};

/// One connected client and the means to flood it.
struct Flood {
    DesktopScenario rig;
    std::optional<PairedPhone> phone;
    std::unique_ptr<FenceWatch> fence;
    double sent = 0;
    std::uint64_t messages = 0;

    bool start() {
        phone = rig.pairByCode();
        if (!phone || !rig.connect(phone->deviceID)) return false;
        fence = std::make_unique<FenceWatch>(rig, NotificationIdentifier::make(phone->deviceID, "fence"));
        return true;
    }

    /// Sends envelopes made one at a time (none is kept), counting their bytes.
    void send(std::size_t count, const std::function<VLEnvelope(std::size_t)>& make) {
        rig.phone(
            [&]() -> Awaitable<void> {
                for (std::size_t i = 0; i < count; ++i) {
                    auto envelope = make(i);
                    sent += static_cast<double>(envelope.ByteSizeLong());
                    ++messages;
                    co_await rig.phoneNotifications->sendAsIs(std::move(envelope));
                }
            },
            600s);
    }

    /// Sends envelopes already encoded (made one at a time, without their id), counting their bytes.
    void sendEncoded(std::size_t count, const std::function<std::string(std::size_t)>& make) {
        auto wire = rig.server.phone();
        rig.phone(
            [&]() -> Awaitable<void> {
                for (std::size_t i = 0; i < count; ++i) {
                    VLEnvelope head;
                    head.set_id((std::uint64_t{1} << 40) + messages);
                    auto encoded = head.SerializeAsString() + make(i);
                    sent += static_cast<double>(encoded.size());
                    ++messages;
                    auto frame = ControlFraming::frame(asBytes(encoded));
                    if (!frame) throw frame.error();
                    co_await wire->sendBytes(std::move(*frame));
                }
            },
            600s);
    }

    /// Returns once the client has handled everything sent before: the fence is shown first (so the
    /// queue is empty) by the caller, and withdrawn here (a removal is never dropped).
    bool raiseFence() {
        const auto before = fence->changes();
        rig.phone([&]() { return rig.phoneNotifications->post(payload("fence")); });
        return fence->waitFor(before, true, 120s);
    }
    bool lowerFence() {
        const auto before = fence->changes();
        rig.phone([&]() { return rig.phoneNotifications->remove("fence"); });
        return fence->waitFor(before, false, 120s);
    }

    static VLNotificationPayload payload(std::string key) {
        VLNotificationPayload p;
        p.set_key(std::move(key));
        p.set_package("com.flood");
        p.set_app_label("Flood");
        p.set_title("t");
        p.set_post_time_ms(1);
        return p;
    }
};

void report(benchmark::State& state, const Flood& flood, double baseline, double cpu) {
    const double growth = peakBytes() - baseline;
    state.counters["sentMB"] = flood.sent / 1e6;
    state.counters["peakGrowthMB"] = growth / 1e6;
    state.counters["rssPerByteSent"] = flood.sent > 0 ? growth / flood.sent : 0;
    state.counters["cpuMsPerMessage"] = flood.messages ? cpu * 1000 / static_cast<double>(flood.messages) : 0;
}

template <class Body>
void run(benchmark::State& state, Body body) {
    for (auto _ : state) {
        Flood flood;
        if (!flood.start() || !flood.raiseFence()) {
            state.SkipWithError("the client did not connect");
            return;
        }
        const double baseline = resetPeak();
        const double cpu = cpuSeconds();
        const bool ok = body(state, flood, baseline) && flood.lowerFence();
        if (!ok) {
            state.SkipWithError("the client did not keep up within the time limit");
            return;
        }
        report(state, flood, baseline, cpuSeconds() - cpu);
    }
}

void postsThenRemovals(benchmark::State& state) {
    run(state, [](benchmark::State& s, Flood& flood, double baseline) {
        const std::string title(static_cast<std::size_t>(size("title")), 't');
        const std::string text(static_cast<std::size_t>(size("text")), 'x');
        const auto posts = static_cast<std::size_t>(size("posts"));
        double afterFirst = 0;
        for (long cycle = 0; cycle < size("cycles"); ++cycle) {
            const auto key = [cycle](std::size_t i) {
                return std::to_string(cycle) + "|" + std::to_string(i);
            };
            flood.send(posts, [&](std::size_t i) {
                VLEnvelope envelope;
                auto& p = *envelope.mutable_notification_posted()->mutable_notification();
                p.set_key(key(i));
                p.set_package("com.app" + std::to_string(i % static_cast<std::size_t>(size("apps"))));
                p.set_app_label("App");
                p.set_title(title);
                p.set_text(text);
                p.set_post_time_ms(1'700'000'000'000 + i);
                return envelope;
            });
            flood.send(posts, [&](std::size_t i) {
                VLEnvelope envelope;
                envelope.mutable_notification_removed()->set_key(key(i));
                return envelope;
            });
            // Wait until this cycle is handled: the fence goes up behind it and down again.
            if (!flood.lowerFence() || !flood.raiseFence()) return false;
            // The rig records every log line in memory (a line or more per notice): that is the
            // benchmark's own keeping, not the client's, so it is let go of before measuring.
            flood.rig.log->clear();
            if (cycle == 0) afterFirst = statusKB("VmRSS:") * 1024;
        }
        const double end = statusKB("VmRSS:") * 1024;
        s.counters["endGrowthMB"] = (end - baseline) / 1e6;
        s.counters["keptPerCycleMB"] =
            size("cycles") > 1 ? (end - afterFirst) / 1e6 / static_cast<double>(size("cycles") - 1) : 0;
        return true;
    });
}

void actionSets(benchmark::State& state) {
    run(state, [](benchmark::State&, Flood& flood, double) {
        const auto actions = static_cast<int>(size("actions"));
        flood.send(static_cast<std::size_t>(size("sets")), [&](std::size_t i) {
            VLEnvelope envelope;
            auto& p = *envelope.mutable_notification_posted()->mutable_notification();
            p.set_key("set" + std::to_string(i));
            p.set_package("com.app");
            p.set_title("t");
            p.set_post_time_ms(1);
            for (int a = 0; a < actions; ++a) {
                auto& action = *p.add_actions();
                action.set_index(static_cast<std::uint32_t>(a));
                action.set_title(std::to_string(i) + "." + std::to_string(a));
            }
            return envelope;
        });
        return true;
    });
}

// A length-delimited field's tag and length, as the wire format writes them.
std::string fieldHead(std::uint32_t field, std::size_t length) {
    std::string head;
    auto varint = [&head](std::uint64_t value) {
        for (; value >= 0x80; value >>= 7)
            head.push_back(static_cast<char>((value & 0x7f) | 0x80));
        head.push_back(static_cast<char>(value));
    };
    varint((std::uint64_t{field} << 3) | 2);
    varint(length);
    return head;
}

void snapshots(benchmark::State& state) {
    run(state, [](benchmark::State&, Flood& flood, double) {
        const auto entries = static_cast<int>(size("entries"));
        constexpr auto activeField = VLNotificationSnapshot::kActiveFieldNumber;
        flood.sendEncoded(static_cast<std::size_t>(size("snapshots")), [&](std::size_t i) {
            std::string snapshot;
            VLNotificationPayload entry;
            for (int e = 0; e < entries; ++e) {
                entry.set_key(std::to_string(i) + "." + std::to_string(e));
                const auto one = entry.SerializeAsString();
                snapshot += fieldHead(activeField, one.size()) + one;
            }
            // The fence stays listed, so the snapshot does not withdraw it.
            const auto fence = Flood::payload("fence").SerializeAsString();
            snapshot += fieldHead(activeField, fence.size()) + fence;
            return fieldHead(VLEnvelope::kNotificationSnapshotFieldNumber, snapshot.size()) + snapshot;
        });
        return true;
    });
}

void largePosts(benchmark::State& state) {
    run(state, [](benchmark::State&, Flood& flood, double) {
        // The title and the envelope's framing must fit beside the text in one frame.
        const std::string text(static_cast<std::size_t>(std::min<long>(size("largeBytes"), 1'040'000)), 'x');
        flood.send(static_cast<std::size_t>(size("large")), [&](std::size_t i) {
            VLEnvelope envelope;
            auto& p = *envelope.mutable_notification_posted()->mutable_notification();
            p.set_key("large" + std::to_string(i));
            p.set_package("com.app");
            p.set_title(text.substr(0, 2048));
            p.set_text(text);
            p.set_post_time_ms(1);
            return envelope;
        });
        return true;
    });
}

} // namespace

BENCHMARK(postsThenRemovals)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(actionSets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(snapshots)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(largePosts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    mapLargeBuffersApart();
    // --name=value sets a flood's size; everything else goes to the benchmark library.
    return bench::runWithSizes(argc, argv, sizes);
}
