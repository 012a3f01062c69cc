// The command-line client's standard output when its reader is slow or gone: a pipe nobody reads
// stalls no command, holds the output's bounds on the heap, and a long text is written at the cost
// of one piece; a flood's memory is handed back once the reader has caught up.

#include "VelmoraCLI/ShellOutput.h"
#include "VelmoraCore/LargeBuffers.h"

#include "DesktopShellTests/FakeShellClient.h"
#include "Support/HeapUsage.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/Task.h"
#include "VelmoraDesktop/DesktopShell.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Reads until end of file, keeping at most the last `keep` bytes.
    std::string drain(std::size_t keep, std::size_t& total) const {
        std::string tail;
        char buffer[1 << 16];
        total = 0;
        for (;;) {
            const ssize_t n = ::read(read, buffer, sizeof buffer);
            if (n <= 0) return tail;
            total += static_cast<std::size_t>(n);
            tail.append(buffer, static_cast<std::size_t>(n));
            if (tail.size() > 2 * keep) tail.erase(0, tail.size() - keep);
        }
    }
};

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::ranges::any_of(lines,
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The control plane of the program: a context run by threads of its own.
struct Plane {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread{[this] { context.run(); }};
    ~Plane() {
        guard.reset();
        context.stop();
        thread.join();
    }
    // Runs `work` there; false when it has not finished within `limit` (a stall, never a pace).
    template <class T>
    bool finishes(Awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        auto task =
            Task::spawn(context.get_executor(), [done, work = std::move(work)]() mutable -> Awaitable<void> {
                co_await std::move(work);
                done->set_value();
            });
        const bool finished = future.wait_for(limit) == std::future_status::ready;
        if (!finished) task.cancel();
        return finished;
    }
};

TEST(ShellOutput, APipeNobodyReadsStallsNoCommandAndHoldsTheOutputsBounds) {
    Pipe pipe;
    auto sink = std::make_shared<RecordingLogSink>();
    constexpr std::size_t bound = 8 * mib;
    std::optional<ShellOutput> out;
    out.emplace(pipe.write, RedactingLogger(sink, "cli"),
                ShellOutput::Limits{.maxLines = 4096, .maxBytes = bound});
    std::size_t peak = 0;
    std::mutex handing;
    std::condition_variable handed;
    int handedOver = 0;
    {
        Plane plane;
        auto client = std::make_shared<test::FakeShellClient>(plane.context.get_executor());
        client->phones = {PairedPhone(std::string(32, 'a'), "Pixel", "Pixel", Bytes(32, 1), std::nullopt, 0)};
        DesktopShell shell(
            plane.context.get_executor(), client,
            [&out](std::string_view line) { out->line(std::string(line)); },
            [&out, &handing, &handed, &handedOver](std::string prefix, std::string text) {
                out->text(std::move(prefix), std::move(text));
                {
                    std::lock_guard lock(handing);
                    ++handedOver;
                }
                handed.notify_all();
            });
        ASSERT_TRUE(plane.finishes(shell.handle("connect")));

        // 200 texts of 1 MiB from the phone while nothing reads standard output. Each is published
        // once the shell has handed the one before to the output, so what is measured is the output's
        // hold, not a backlog in the test client's own unbounded stream on a busy machine.
        const std::size_t before = test::heapInUse();
        for (int i = 0; i < 200; ++i) {
            client->publishClip({std::string(mib, static_cast<char>('a' + i % 26)), false});
            {
                std::unique_lock lock(handing);
                ASSERT_TRUE(handed.wait_for(lock, std::chrono::seconds(60), [&] { return handedOver > i; }))
                    << "the shell never handed text " << i << " to the output";
            }
            peak = std::max(peak, test::heapInUse() - std::min(before, test::heapInUse()));
        }
        // The shell still answers while the pipe stays full.
        ASSERT_TRUE(plane.finishes(shell.handle("status")));
        ASSERT_TRUE(plane.finishes(shell.handle("quit")));
    }
    const std::uint64_t dropped = out->dropped();
    // Reading starts only now; the output's end waits until all it holds is written.
    std::size_t total = 0;
    std::string tail;
    std::thread reader([&] { tail = pipe.drain(64, total); });
    out.reset();
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();
    EXPECT_NE(tail.find("status connecting\nbye\n"), std::string::npos) << tail;
    EXPECT_LE(total, bound + 2 * mib);
    EXPECT_LE(peak, 2 * bound);
    EXPECT_GT(dropped, 0u);
    const auto lines = sink->lines();
    EXPECT_TRUE(contains(lines, "output.behind"));
    EXPECT_TRUE(contains(lines, "output.dropped lines=" + std::to_string(dropped)));
    EXPECT_EQ(lines.size(), 2u);
}

// A phone text full of control characters escapes to four times its size; it is escaped while it
// is written, so the output holds the text once and one piece, never the escaped whole.
TEST(ShellOutput, ALongTextIsWrittenAtTheCostOfOnePiece) {
    Pipe pipe;
    const std::size_t size = 20 * mib;
    std::string text(size, '\x01');
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> reading{true};
    const std::size_t before = test::heapInUse();
    std::size_t total = 0;
    std::thread reader([&] {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            const std::size_t now = test::heapInUse();
            peak = std::max(peak.load(), now - std::min(before, now));
        }
        reading = false;
    });
    {
        ShellOutput out(pipe.write, RedactingLogger::none());
        out.text("event clip ", std::move(text));
    }
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();
    EXPECT_EQ(total, std::string("event clip ").size() + 4 * size + 1);
    EXPECT_LE(peak.load(), 2 * mib);
}

// Once a flood is over and its reader has caught up, the process does not stay at the flood's peak:
// the heap's free pages go back to the system even where a block still in use sits above them (the
// allocator gives back on its own only what is free at the heap's top).
TEST(ShellOutput, AFloodsMemoryIsGivenBackOnceTheReaderCatchesUp) {
    if (test::underSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine and ignores malloc_trim";
    mapLargeBuffersApart(); // as the program: texts of 1 MiB come from the heap
    Pipe pipe;
    const std::size_t start = residentBytes();
    std::size_t total = 0;
    std::size_t peak = 0;
    std::thread reader;
    std::string pin;
    {
        ShellOutput out(pipe.write, RedactingLogger::none(), ShellOutput::Limits{.maxBytes = 512 * mib});
        for (int i = 0; i < 200; ++i) {
            out.text("event clip ", std::string(mib, 'x'));
        }
        // Taken from the heap's top, above every text, and kept past the flood.
        pin.assign(3 * mib, 'p');
        peak = residentBytes();
        reader = std::thread([&] { pipe.drain(0, total); });
    } // everything written, the writer idle
    const std::size_t after = residentBytes();
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();
    EXPECT_GE(peak, start + 150 * mib);
    EXPECT_LE(after, start + 32 * mib) << "peak " << (peak - start) / mib << " MiB";
}

} // namespace
} // namespace velmora
