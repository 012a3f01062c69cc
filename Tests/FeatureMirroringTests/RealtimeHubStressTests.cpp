// The hub's routing on the link's queue thread while other threads acquire and release, and
// tickers cancelled from other threads while they tick.

#include "FeatureMirroring/RealtimeTicker.h"
#include "RealtimeTesting.h"

#include "VelmoraTransport/RealtimeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using User = RealtimeHub::User;

TEST(RealtimeHubStress, RoutingRacesAcquireAndRelease) {
    RealtimeQueue queue("test-hub");
    FakeLinkFactory links{queue.executor()};
    auto hub = RealtimeHub::create(links.factory());
    auto session = realtimeSession(5'000, std::string("127.0.0.1"));
    std::atomic<std::int64_t> delivered{0};
    auto count = [&](RtType, ByteView) { delivered.fetch_add(1, std::memory_order_relaxed); };
    hub->acquire(User::mirror, session, count);
    auto link = links.last();

    std::atomic<bool> stop{false};
    // The link's queue keeps routing datagrams of every kind.
    std::thread router([&] {
        while (!stop.load()) {
            queue.sync([&] {
                for (int i = 0; i < 64; ++i) {
                    link->deliver(RtType::clockSyncPong, {});
                    link->deliver(RtType::videoFragment, {}, i % 2 ? RtStream::camera : RtStream::mirror);
                    link->deliver(RtType::audioFrame, {});
                }
            });
        }
    });
    // The race needs the router under way before the users start, even on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::vector<std::thread> users;
    for (const auto user : {User::camera, User::microphone}) {
        users.emplace_back([&, user] {
            for (int i = 0; i < 2'000; ++i) {
                hub->acquire(user, session, count);
                hub->release(user);
            }
        });
    }
    for (auto& t : users)
        t.join();
    stop = true;
    router.join();
    EXPECT_GT(delivered.load(), 0);
    // Mirroring stayed registered through it all: the one link was never replaced.
    EXPECT_EQ(links.made->size(), 1u);
    EXPECT_EQ(hub->currentLink(), link);
}

namespace {

/// A link whose last release waits for its queue thread, as the realtime client's does; that
/// thread is just then routing a datagram through the hub.
class RoutingAtReleaseLink final : public RealtimeLink {
public:
    struct Probe {
        std::thread queue;
        std::atomic<int> released{0};
        std::atomic<int> routedInTime{0};
    };

    RoutingAtReleaseLink(Executor executor, Inbound inbound, std::shared_ptr<Probe> probe)
        : executor_(std::move(executor)), inbound_(std::move(inbound)), probe_(std::move(probe)) {}
    ~RoutingAtReleaseLink() override {
        ++probe_->released;
        auto routed = std::make_shared<std::promise<void>>();
        auto done = routed->get_future();
        probe_->queue = std::thread([inbound = inbound_, routed] {
            inbound(RtType::clockSyncPong, {}, RtStream::mirror);
            routed->set_value();
        });
        // A generous hang guard: released under the hub's mutex, this wait could never succeed (and
        // the test joins the thread once the hub has let go of the mutex).
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        ++probe_->routedInTime;
        probe_->queue.join();
    }

    Executor queue() const override { return executor_; }
    bool isOnQueue() const override { return false; }
    RealtimeDiag diag() const override { return {}; }
    void start() override {}
    void sendFromQueue(RtType, ByteView, RtStream) override {}
    void send(RtType, ByteView, RtStream) override {}
    void useUSB(std::shared_ptr<DatagramMux>) override {}
    void close() override {}

private:
    Executor executor_;
    Inbound inbound_;
    std::shared_ptr<Probe> probe_;
};

} // namespace

// The hub lets go of a link outside its mutex: the link's queue thread may be waiting on it.
TEST(RealtimeHubStress, TheLastReleaseOfALinkIsNotMadeUnderTheHubsMutex) {
    struct Case {
        const char* name;
        std::function<void(RealtimeHub&)> letGo;
    };
    const std::vector<Case> cases{
        {"the last user releases", [](RealtimeHub& hub) { hub.release(User::mirror); }},
        {"a session without realtime replaces it",
         [](RealtimeHub& hub) {
             hub.acquire(User::camera, realtimeSession(0, std::nullopt), [](RtType, ByteView) {});
         }},
    };
    asio::io_context context;
    for (const auto& c : cases) {
        auto probe = std::make_shared<RoutingAtReleaseLink::Probe>();
        auto hub = RealtimeHub::create([&](const std::optional<std::string>&, std::uint16_t,
                                           const RealtimeKeys&, ByteView, std::shared_ptr<DatagramMux>,
                                           std::shared_ptr<RealtimeCounter>, RealtimeLink::Inbound inbound) {
            return std::make_shared<RoutingAtReleaseLink>(context.get_executor(), std::move(inbound), probe);
        });
        ASSERT_TRUE(hub->acquire(User::mirror, realtimeSession(5'000, std::string("127.0.0.1")),
                                 [](RtType, ByteView) {}));
        c.letGo(*hub);
        if (probe->queue.joinable()) probe->queue.join();
        EXPECT_EQ(probe->released.load(), 1) << c.name;
        EXPECT_EQ(probe->routedInTime.load(), 1) << c.name;
    }
}

TEST(RealtimeTickerStress, CancelFromAnotherThreadStopsTicksAtOnce) {
    RealtimeQueue queue("test-ticker");
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ticks{0};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> late{false};
        RealtimeTicker ticker(std::chrono::microseconds(100), queue.executor(), [&] {
            if (cancelled.load()) late = true;
            ++ticks;
        });
        while (ticks.load() < 2)
            std::this_thread::yield();
        ticker.cancel();
        cancelled = true;
        queue.sync([] {}); // anything still queued has run
        EXPECT_FALSE(late.load()) << round;
    }
}
