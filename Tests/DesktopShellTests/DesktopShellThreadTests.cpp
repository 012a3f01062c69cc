// The shell on a pool of threads, as the program runs it: commands handled one after the other while
// the watchers print states and clips published from another thread. Also run under ThreadSanitizer.

#include "FakeShellClient.h"
#include "VelmoraDesktop/DesktopShell.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora {
namespace {

// Runs a line shell on an io_context served by four threads and checks the order of what it
// prints. The helper turns a coroutine into a blocking call: it spawns the work on the context,
// waits on a future, and so lets the test thread send the next command only after the last one
// finished. Meanwhile a separate thread publishes clips and states through the fake client. The
// shell's output collects in one mutex-guarded vector, from which replies are picked per command
// and events are checked after quit.
template <class T>
T await(asio::io_context& context, Awaitable<T> work) {
    // Shared with the completion handler, so the promise outlives the handler's set_value call.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // A void coroutine completes with the exception pointer alone and set_value takes no argument,
    // so it needs its own handler signature.
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(context, std::move(work), [promise](std::exception_ptr error) {
            if (error) {
                promise->set_exception(error);
            } else {
                promise->set_value();
            }
        });
    } else {
        asio::co_spawn(context, std::move(work), [promise](std::exception_ptr error, T value) {
            if (error) {
                promise->set_exception(error);
            } else {
                promise->set_value(std::move(value));
            }
        });
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

TEST(DesktopShellThreads, RepliesKeepTheirOrderWhileWatchersPrintFromOtherThreads) {
    asio::io_context context;
    // Without the guard, run() could return before the first coroutine is spawned, leaving no
    // thread to serve it.
    auto guard = asio::make_work_guard(context);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i)
        pool.emplace_back([&context] { context.run(); });

    auto client = std::make_shared<test::FakeShellClient>(context.get_executor());
    client->phones = {
        PairedPhone("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Pixel", "Pixel", Bytes(32, 1), std::nullopt, 0)};
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        // The shell lives in an inner scope so that it is destroyed while the pool still runs the
        // context.
        DesktopShell shell(context.get_executor(), client, [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        EXPECT_TRUE(await(context, shell.handle("connect")));

        constexpr int clips = 500;
        std::thread publisher([&] {
            PhoneInfo info;
            info.name = "Pixel";
            for (int i = 0; i < clips; ++i) {
                client->publishClip({"clip " + std::to_string(i), false});
                // Neighbouring statuses differ, since the state alternates with the parity of i.
                client->status.publish(ConnectionStatus{i % 2 == 0 ? ConnectionState::connected(info)
                                                                   : ConnectionState::connecting(),
                                                        i % 3 == 0});
            }
        });
        std::vector<std::string> replies;
        for (int i = 0; i < 200; ++i) {
            // The vector's length before the command marks where its output starts; watcher lines
            // landing in that range are told apart by their "event " prefix.
            const auto mark = [&] {
                std::lock_guard lock(mutex);
                return lines.size();
            }();
            const std::string command = i % 2 == 0 ? "clip set " + std::to_string(i) : "clip get";
            EXPECT_TRUE(await(context, shell.handle(command)));
            std::lock_guard lock(mutex);
            for (auto j = mark; j < lines.size(); ++j)
                if (!lines[j].starts_with("event ")) replies.push_back(lines[j]);
        }
        publisher.join();
        // Every clip reached the watcher, in publishing order.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Clips may still be queued after the publisher is joined. The lock is dropped before each
        // sleep so the shell can print them.
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("event clip "); }) == clips)
                    break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(await(context, shell.handle("quit")));

        // Indexing by i relies on one reply per command. Command 6 sets "6" and gets "clip not
        // sent", because the fake reports no clipboard feature; command 7 then reads back "clip
        // 6".
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(replies[static_cast<std::size_t>(i)],
                      i % 2 == 0 ? std::string("clip not sent") : "clip " + std::to_string(i - 1));
        int next = 0;
        std::string lastState;
        for (const auto& line : lines) {
            if (line.starts_with("event clip ")) {
                EXPECT_EQ(line, "event clip clip " + std::to_string(next++));
            } else if (line.starts_with("event state ")) {
                EXPECT_NE(line, lastState) << "a state printed twice in a row";
                lastState = line;
            }
        }
        EXPECT_EQ(lines.back(), "bye");
    }
    // Releasing the guard lets run() return once the work has drained; joining before that would
    // block.
    guard.reset();
    for (auto& thread : pool)
        thread.join();
}

} // namespace
} // namespace velmora
