// The call shapes and the end of a handle under threads: blocking calls from the library's own
// threads, the camera queue's order, and no host callback once destroy has returned.

#include "../Support/WaitUntil.h"
#include "MemoryHost.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/CRuntime.h"
#include "VelmoraCAPI/velmora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using testing::MemoryHost;

constexpr auto hangGuard = std::chrono::seconds(60);

// A handle over a complete in-memory host.
class CAPIHandle : public ::testing::Test {
protected:
    void SetUp() override {
        handle = velmora_client_create("computer", nullptr, &host.record());
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        if (handle) destroy();
    }
    void destroy() {
        velmora_client_destroy(handle);
        handle = nullptr;
        host.destroyed = true;
    }
    std::shared_ptr<CClient> object() { return CClient::acquire(handle); }

    MemoryHost host;
    velmora_client* handle = nullptr;
};

// Work of the handle that sends events until it is stopped: a background call that never ends by
// itself, a task per event, and a log line per event.
void keepSendingEvents(CClient& self, std::shared_ptr<std::atomic<int>> ended) {
    struct CountEnd {
        std::shared_ptr<std::atomic<int>> ended;
        ~CountEnd() {
            if (ended) ended->fetch_add(1);
        }
        CountEnd(std::shared_ptr<std::atomic<int>> e) : ended(std::move(e)) {}
        CountEnd(CountEnd&& other) noexcept : ended(std::move(other.ended)) {}
    };
    for (int i = 0; i < 3; ++i) {
        auto body = [&self, end = CountEnd(ended)]() -> Awaitable<void> {
            for (;;) {
                self.emit(VELMORA_EVENT_STATUS, "idle");
                self.log.info("probe_event");
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        };
        ASSERT_TRUE(self.background(std::move(body)));
    }
}

TEST_F(CAPIHandle, NoCallbackOnceDestroyReturnedAndEveryTaskEnded) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    keepSendingEvents(*object(), ended);
    ASSERT_TRUE(host.waitForEvents(100));
    destroy();
    EXPECT_EQ(ended->load(), 3); // cancelled and awaited, not left running
    const int events = host.eventCalls.load();
    const int lines = host.logCalls.load();
    // Anything still running would show up while the library's threads carry on.
    auto drained = std::make_shared<std::promise<void>>();
    auto probe = Task::spawn(CRuntime::shared().executor(), [drained]() -> Awaitable<void> {
        for (int i = 0; i < 100; ++i)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        drained->set_value();
    });
    ASSERT_EQ(drained->get_future().wait_for(hangGuard), std::future_status::ready);
    EXPECT_EQ(host.callsAfterDestroy.load(), 0);
    EXPECT_EQ(host.eventCalls.load(), events);
    EXPECT_EQ(host.logCalls.load(), lines);
}

TEST_F(CAPIHandle, DestroyFromInsideACallbackSilencesTheOtherThreadsAndRefusesLaterCalls) {
    // The host destroys its handle from inside an event while other tasks keep sending, and goes
    // on calling the handle in the same callback.
    std::atomic<int> afterDestroy{0};
    std::atomic<bool> taskRefused{false};
    std::promise<void> done;
    auto self = object();
    std::weak_ptr<CClient> weak = self;
    std::atomic<velmora_client*> target{std::exchange(handle, nullptr)};
    std::atomic<bool> armed{false}; // once every sender runs
    host.onEvent = [&](const velmora_event&) {
        if (!armed.load()) return;
        auto* h = target.exchange(nullptr);
        if (!h) return;
        velmora_client_destroy(h);
        host.destroyed = true;
        afterDestroy = velmora_connect(h, "id") + velmora_set_settings(h, "clipboard", "{}") +
                       static_cast<int>(velmora_paired_count(h));
        velmora_camera_zoom(h, 2.0);
        // Nothing can start a task any more: the teardown has taken those it awaits.
        if (auto object = weak.lock()) {
            auto idle = []() -> Awaitable<void> { co_return; };
            taskRefused =
                !object->keep(nullptr, Task::spawn(CClient::executor(), idle)) && !object->background(idle);
        }
        done.set_value();
    };
    auto ended = std::make_shared<std::atomic<int>>(0);
    keepSendingEvents(*self, ended);
    self.reset();
    armed = true;
    ASSERT_EQ(done.get_future().wait_for(hangGuard), std::future_status::ready);
    EXPECT_EQ(afterDestroy.load(), -2);
    EXPECT_TRUE(taskRefused.load());
    // The teardown finishes on the library's threads once the callback has returned.
    EXPECT_TRUE(velmora::test::waitUntil([&] { return ended->load() == 3; }, hangGuard));
    EXPECT_EQ(host.callsAfterDestroy.load(), 0);
}

TEST_F(CAPIHandle, ASecondDestroyWhileTheFirstRunsWaitsLikeTheFirst) {
    // A callback holds the first destroy up; a second one from another thread returns only once that
    // callback has returned, as the first does.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    std::atomic<bool> callbackReturned{false};
    host.onEvent = [&, entered, released](const velmora_event& event) {
        if (std::string_view(event.text) != "hold") return;
        entered->set_value();
        released.wait_for(hangGuard);
        callbackReturned = true;
    };
    auto self = object();
    auto body = [self]() -> Awaitable<void> {
        self->emit(VELMORA_EVENT_STATUS, "hold");
        co_return;
    };
    ASSERT_TRUE(self->background(std::move(body)));
    ASSERT_EQ(entered->get_future().wait_for(hangGuard), std::future_status::ready);
    auto* target = std::exchange(handle, nullptr);
    auto first = std::async(std::launch::async, [target] { velmora_client_destroy(target); });
    ASSERT_TRUE(velmora::test::waitUntil([&] { return self->closing(); }, hangGuard));
    std::atomic<bool> returnedBeforeTheCallback{false};
    auto second = std::async(std::launch::async, [&, target] {
        velmora_client_destroy(target);
        returnedBeforeTheCallback = !callbackReturned.load();
    });
    // Bounded: a second destroy that does not wait comes back at once.
    second.wait_for(std::chrono::seconds(2));
    release->set_value();
    ASSERT_EQ(second.wait_for(hangGuard), std::future_status::ready);
    ASSERT_EQ(first.wait_for(hangGuard), std::future_status::ready);
    EXPECT_FALSE(returnedBeforeTheCallback.load());
    host.destroyed = true;
    self.reset();
}

TEST_F(CAPIHandle, BlockingCallsFromEveryPoolThreadAtOnceDoNotStarveThePool) {
    // More event callbacks than the pool has threads wait for each other, so that every pool
    // thread is held by the host at once, and then each makes a blocking call, whose task needs a
    // pool thread to run.
    const int callers = static_cast<int>(CRuntime::poolSize) * 2;
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    std::atomic<int> answered{0};
    // Only the test's own events: the handle's watchers report their first states meanwhile.
    host.onEvent = [&](const velmora_event& event) {
        if (std::string_view(event.text) != "pool-caller") return;
        {
            std::unique_lock lock(mutex);
            ++inside;
            arrived.notify_all();
            arrived.wait_for(lock, hangGuard, [&] { return inside >= static_cast<int>(CRuntime::poolSize); });
        }
        auto self = CClient::acquire(handle);
        if (!self) return;
        // The body goes back to the pool once, so it needs a free pool thread to finish.
        auto body = []() -> Awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return 7;
        };
        if (self->blocking(body) == 7) answered.fetch_add(1);
    };
    auto self = object();
    for (int i = 0; i < callers; ++i) {
        auto body = [self]() -> Awaitable<void> {
            self->emit(VELMORA_EVENT_STATUS, "pool-caller");
            co_return;
        };
        ASSERT_TRUE(self->background(std::move(body)));
    }
    EXPECT_TRUE(velmora::test::waitUntil([&] { return answered.load() == callers; }, hangGuard));
}

TEST_F(CAPIHandle, CameraCommandsRunOneAtATimeInCallOrder) {
    auto self = object();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Promise<void> release;
    for (int i = 0; i < 20; ++i) {
        auto action = [&, i, release]() -> Awaitable<void> {
            if (running.fetch_add(1) != 0) overlapped = true;
            if (i == 0) co_await release.value(); // the first holds up the rest
            for (int step = 0; step < 3; ++step)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
            if (i == 5) throw std::runtime_error("a failing command does not hold up the next");
        };
        self->camera(std::move(action));
    }
    release.resolve();
    std::promise<void> last;
    auto marker = [&last]() -> Awaitable<void> {
        last.set_value();
        co_return;
    };
    self->camera(std::move(marker));
    ASSERT_EQ(last.get_future().wait_for(hangGuard), std::future_status::ready);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped.load());
}

// Host threads call in while the handle is destroyed: every call returns, none after destroy
// reaches the host, and destroy returns.
TEST(CAPIDestroyRace, HostThreadsCallingWhileTheHandleIsDestroyed) {
    for (int round = 0; round < 5; ++round) {
        MemoryHost host;
        auto* handle = velmora_client_create("computer", nullptr, &host.record());
        ASSERT_NE(handle, nullptr);
        auto ended = std::make_shared<std::atomic<int>>(0);
        keepSendingEvents(*CClient::acquire(handle), ended);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each thread holds the object for its calls, as a host thread inside a call does.
            threads.emplace_back([&, self = CClient::acquire(handle)] {
                while (!stop.load()) {
                    try {
                        auto body = []() -> Awaitable<int> {
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                            co_return 1;
                        };
                        calls.fetch_add(self->blocking(body));
                    } catch (const HandleClosing&) {
                        break;
                    } catch (const boost::system::system_error&) {
                        break; // cancelled by the destruction
                    }
                }
            });
        }
        ASSERT_TRUE(host.waitForEvents(50));
        while (calls.load() < 20)
            std::this_thread::yield();
        velmora_client_destroy(handle);
        host.destroyed = true;
        stop = true;
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(ended->load(), 3);
        EXPECT_EQ(host.callsAfterDestroy.load(), 0);
    }
}

} // namespace
} // namespace velmora
