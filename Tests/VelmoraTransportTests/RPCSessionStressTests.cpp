// The RPC session and the envelope connection under real threads: an io_context run by a pool, many
// callers at once, and closes racing with requests. These also run under ThreadSanitizer.

#include "Support/EnvelopeTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraTransport/RPCSession.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// An io_context on four threads, a manual clock that nobody advances (so no time-out fires), and a
// way to wait, bounded, for the callers to finish.
struct RPCSessionStress : ::testing::Test {
    // Declared first and so destroyed last, after the session, phone and callers that were given
    // its executor.
    asio::io_context context;
    ManualClock clock;
    std::vector<std::jthread> threads;
    // Keeps run() from returning on the pool threads while there is nothing to do, as before a
    // test spawns its first caller.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex above; the condition variable signals its changes.
    int finished = 0;

    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone =
        SimulatedPhone::create(context.get_executor(), pair.remote, clock);
    std::shared_ptr<RPCSession> session;
    std::vector<Task> callers;

    void SetUp() override {
        auto connection = std::make_shared<EnvelopeConnection>(context.get_executor(), pair.local);
        // No liveness is passed, so silence cannot close the session here.
        session = RPCSession::create(context.get_executor(), connection, clock, std::nullopt);
        phone->start();
        // The threads start last, so the session and the phone are set up before a second thread
        // can run anything on the context.
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { context.run(); });
    }

    void TearDown() override {
        // The order matters: cancellations and closes are queued first, then the guard goes and
        // the context stops, so run() returns even with work left. Clearing the vector joins the
        // jthreads, which leaves this thread alone with the context for the drain.
        for (auto& caller : callers)
            caller.cancel();
        phone->stop();
        pair.local->close();
        work.reset();
        context.stop();
        threads.clear();
        // Run what the cancellations and closes above resumed, so that no coroutine is left
        // suspended (and leaked) when the context goes.
        ManualClock::drain(context);
    }

    void markFinished() {
        // Counting under the mutex keeps a notification from falling between a waiter's check of
        // the count and its going to sleep.
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
    }

    bool waitForFinished(int count) {
        std::unique_lock lock(mutex);
        // The predicate covers callers that finished before the wait began as well as spurious
        // wake-ups. The result is false if the count is not reached within 20 seconds, so a hang
        // fails the test instead of blocking it.
        return changed.wait_for(lock, 20s, [&] { return finished >= count; });
    }
};

VLEnvelope clockSyncRequest(std::uint64_t t0) {
    VLEnvelope envelope;
    envelope.mutable_clock_sync_request()->set_t0_us(t0);
    return envelope;
}

} // namespace

TEST_F(RPCSessionStress, ConcurrentRequestsEachGetTheirOwnReply) {
    phone->on(VLEnvelope::kClockSyncRequest, [](const VLEnvelope& request) {
        VLEnvelope reply;
        // Echoing the request's time lets a caller tell its own reply from one meant for another.
        reply.mutable_clock_sync_reply()->set_t0_us(request.clock_sync_request().t0_us());
        return PhoneAction::reply(std::move(reply));
    });
    constexpr int callerCount = 8;
    constexpr int perCaller = 100;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    for (int c = 0; c < callerCount; ++c) {
        callers.push_back(Task::spawn(context.get_executor(), [&, c]() -> Awaitable<void> {
            for (int i = 0; i < perCaller; ++i) {
                // Unique over all requests, because i stays below 1,000,000: caller 3's request 42
                // sends 3,000,042.
                const std::uint64_t t0 =
                    static_cast<std::uint64_t>(c) * 1'000'000 + static_cast<std::uint64_t>(i);
                try {
                    auto reply = co_await session->request(clockSyncRequest(t0), RPCTimeouts::defaultTimeout);
                    if (reply.clock_sync_reply().t0_us() != t0) ++mismatches;
                } catch (...) {
                    // Counted rather than let through, so that the caller goes on to its remaining
                    // requests and still reports that it finished.
                    ++failures;
                }
            }
            markFinished();
        }));
    }
    ASSERT_TRUE(waitForFinished(callerCount));
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);

    std::set<std::uint64_t> ids;
    for (const auto& e : phone->received())
        ids.insert(e.id());
    // 8 callers with 100 requests each must leave 800 different ids; a duplicate would shrink the
    // set.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(callerCount * perCaller)) << "every id is unique";
    EXPECT_FALSE(phone->receivedMalformed());
}

TEST_F(RPCSessionStress, ConcurrentSendsArriveAsWholeFrames) {
    // Sizes run from 200 bytes for caller 0 to 200 + 7 * 997 = 7179 bytes for caller 7.
    constexpr int callerCount = 8;
    constexpr int perCaller = 150;
    for (int c = 0; c < callerCount; ++c) {
        callers.push_back(Task::spawn(context.get_executor(), [&, c]() -> Awaitable<void> {
            for (int i = 0; i < perCaller; ++i) {
                // Sizes differ per caller, so an interleaved frame could not decode as any of them.
                VLEnvelope envelope = envelopeOfEncodedSize(200 + static_cast<std::size_t>(c) * 997);
                co_await session->send(std::move(envelope));
            }
            markFinished();
        }));
    }
    ASSERT_TRUE(waitForFinished(callerCount));
    // A finished send does not mean that the phone has decoded the envelope yet, so this polls for
    // the 1200 expected ones, up to 2000 times with a pause of at least 1 ms, before the exact
    // count is checked.
    for (int spin = 0; spin < 2000 && phone->receivedCount() < callerCount * perCaller; ++spin)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(phone->receivedCount(), static_cast<std::size_t>(callerCount * perCaller));
    EXPECT_FALSE(phone->receivedMalformed());
}

TEST_F(RPCSessionStress, CloseRacingWithRequestsEndsEachRequestExactlyOnce) {
    // The phone answers every other request; the rest wait until the close.
    // Shared with the handler, which the phone may still call after this test's body has returned.
    auto seen = std::make_shared<std::atomic<int>>(0);
    phone->on(VLEnvelope::kClockSyncRequest, [seen](const VLEnvelope& request) {
        // fetch_add returns the count before the addition: requests 0, 2, 4 and so on are
        // answered, 1, 3, 5 are ignored. The counter is atomic, so the alternation holds whichever
        // thread makes the call.
        if (seen->fetch_add(1) % 2 == 1) return PhoneAction::ignore();
        VLEnvelope reply;
        reply.mutable_clock_sync_reply()->set_t0_us(request.clock_sync_request().t0_us());
        return PhoneAction::reply(std::move(reply));
    });
    constexpr int requestCount = 200;
    std::atomic<int> replies{0};
    std::atomic<int> closedErrors{0};
    std::atomic<int> other{0};
    for (int i = 0; i < requestCount; ++i) {
        callers.push_back(Task::spawn(context.get_executor(), [&, i]() -> Awaitable<void> {
            try {
                // The clock stands still, so the hour never passes and an ignored request can end
                // only through the close.
                co_await session->request(clockSyncRequest(static_cast<std::uint64_t>(i)), 1h);
                ++replies;
            } catch (const SessionClosed& closed) {
                // The test closes with this reason alone; a request that reports a different one
                // counts as wrong.
                if (closed.reason == CloseReason::local)
                    ++closedErrors;
                else
                    ++other;
            } catch (...) {
                ++other;
            }
            markFinished();
        }));
        // Spawned after request 100, while earlier requests may be in flight and later ones are
        // still to come. The closing task does not call markFinished, so the wait below counts
        // requests alone.
        if (i == requestCount / 2)
            callers.push_back(Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
                co_await session->close(CloseReason::local);
            }));
    }
    ASSERT_TRUE(waitForFinished(requestCount)) << "no request is left hanging";
    // Each request adds to one counter when it ends, so the sum of 200 shows that none was lost or
    // ended twice.
    EXPECT_EQ(replies.load() + closedErrors.load(), requestCount);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(closedErrors.load(), 0);
    EXPECT_EQ(session->closeReason(), CloseReason::local);
}
