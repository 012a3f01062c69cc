// The resumable stream and the USB multiplexer on a pool of threads with real time: writers,
// readers, link drops and channel traffic from several threads at once. Every wait is bounded.

#include "Support/MemoryStream.h"
#include "Support/PoolRig.h"
#include "Support/WaitUntil.h"
#include "VelmoraTransport/ResumableStream.h"
#include "VelmoraTransport/UsbMux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The value depends only on the offset in the stream, so writer and reader work it out separately.
// The product alone would repeat every 256 bytes; the shifted term changes that, so offset 0 gives
// 0 and offset 256 gives 1, and a block of 256 bytes lost or sent twice shows up.
std::uint8_t patternAt(std::uint64_t at) {
    return static_cast<std::uint8_t>((at * 131) ^ (at >> 8));
}

// Awaits each write before the next, which keeps the pieces in order. The last piece is cut to
// fit: 2,000,000 bytes in pieces of 7,000 end with one of 5,000.
Awaitable<void> writePattern(std::shared_ptr<ByteStream> stream, std::uint64_t total, std::size_t piece) {
    for (std::uint64_t at = 0; at < total; at += piece) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - at));
        Bytes bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = patternAt(at + i);
        co_await stream->write(std::move(bytes));
    }
}

// Reads `total` bytes; counts the ones out of place in `bad`.
Awaitable<void> readPattern(std::shared_ptr<ByteStream> stream, std::uint64_t total,
                            std::atomic<std::uint64_t>* got, std::atomic<std::uint64_t>* bad) {
    // This coroutine is the only writer of `got`, so the load and the later add need no lock; the
    // test's thread just reads it. The count grows after a chunk has been compared. If the stream
    // ends early the coroutine returns normally with `got` short, which is why the tests check the
    // totals as well as the finished count.
    while (got->load() < total) {
        auto chunk = co_await stream->read();
        if (!chunk) co_return;
        const auto at = got->load();
        for (std::size_t i = 0; i < chunk->size(); ++i)
            if ((*chunk)[i] != patternAt(at + i)) ++*bad;
        *got += chunk->size();
    }
}

// Counts a body only when it returns: one that throws never reaches the increment, so the wait for
// the full count runs out.
Awaitable<void> counted(Awaitable<void> body, std::atomic<int>* finished) {
    co_await std::move(body);
    ++*finished;
}

} // namespace

TEST(LinkStress, ResumableStreamsKeepEveryByteWhileLinksDropUnderThreads) {
    PoolRig rig(4, 20s);
    SystemClock clock;
    auto config = ResumableConfig::linkManager();
    // Both limits are small beside the 2,000,000 bytes sent each way, so the transfer has to keep
    // going through acknowledgements.
    config.maxUnacked = 65'536;
    config.ackBytes = 8'192;
    auto mac = ResumableStream::create(rig.context.get_executor(), Bytes{1}, LinkRole::mac, std::nullopt,
                                       config, clock, SystemSleeper::shared(), RedactingLogger::none());
    auto phone = ResumableStream::create(rig.context.get_executor(), Bytes{1}, LinkRole::phone, std::nullopt,
                                         config, clock, SystemSleeper::shared(), RedactingLogger::none());
    // Puts both streams on a fresh link and returns it, so that the test can close one of its ends
    // later.
    auto join = [&] {
        auto link = MemoryStreamPair::make();
        std::uint64_t macReceived = 0, phoneReceived = 0;
        EXPECT_TRUE(rig.runToEnd([&]() -> Awaitable<void> {
            // Both counts are read before either side attaches, then crossed over: each stream is
            // told how much the other has received, the point from which it must resume.
            macReceived = co_await mac->received();
            phoneReceived = co_await phone->received();
            co_await phone->attach(link.remote, v1::WIFI, true, macReceived);
            co_await mac->attach(link.local, v1::WIFI, true, phoneReceived);
        }));
        return link;
    };
    auto link = join();

    constexpr std::uint64_t total = 2'000'000;
    // The tasks hold pointers to these locals, so they have to be joined before the test returns.
    std::atomic<std::uint64_t> macGot{0}, phoneGot{0}, bad{0};
    std::atomic<int> finished{0};
    std::vector<Task> work;
    const auto ex = rig.context.get_executor();
    work.push_back(Task::spawn(ex, counted(writePattern(mac, total, 7'000), &finished)));
    work.push_back(Task::spawn(ex, counted(writePattern(phone, total, 5'000), &finished)));
    work.push_back(Task::spawn(ex, counted(readPattern(phone, total, &phoneGot, &bad), &finished)));
    work.push_back(Task::spawn(ex, counted(readPattern(mac, total, &macGot, &bad), &finished)));

    // Each drop comes once more bytes have crossed since the last one, so that every drop falls in the
    // middle of the transfer, however fast the machine runs it.
    const auto crossed = [&] { return macGot.load() + phoneGot.load(); };
    // Thirty drops at 50,000 bytes apiece need about 1,500,000 of the 4,000,000 bytes that cross
    // in both directions, which leaves room for the drops before the transfer ends.
    for (int drop = 0; drop < 30; ++drop) {
        const auto before = crossed();
        // The finished count is part of the condition because the last stretch may hold fewer than
        // 50,000 bytes, and waiting for them would then run out.
        ASSERT_TRUE(waitUntil([&] { return finished.load() == 4 || crossed() >= before + 50'000; }));
        if (finished.load() == 4) break;
        // Even drops close the phone's end and odd ones the computer's, so each side gets to see
        // both its own end close and its peer's.
        if (drop % 2) {
            link.local->close();
        } else {
            link.remote->close();
        }
        link = join();
    }
    EXPECT_TRUE(waitUntil([&] { return finished.load() == 4; }));
    EXPECT_EQ(macGot.load(), total);
    EXPECT_EQ(phoneGot.load(), total);
    EXPECT_EQ(bad.load(), 0u);

    // The test's tasks end; then the streams, closed, let go of themselves once their links are gone
    // (their path tasks and the closing hold them until then).
    mac->close();
    phone->close();
    EXPECT_TRUE(rig.runToEnd([&]() -> Awaitable<void> {
        for (auto& task : work)
            co_await task.cancelAndJoin();
    }));
    // The coroutines held shared pointers to the streams, so they are joined first. With the
    // test's own pointers reset, the weak ones expire only if nothing else keeps a stream alive.
    // The pool must still be running, since the closing work needs its threads.
    const std::weak_ptr<ResumableStream> macStream = mac, phoneStream = phone;
    mac.reset();
    phone.reset();
    EXPECT_TRUE(waitUntil([&] { return macStream.expired() && phoneStream.expired(); }));
    rig.stopPool();
}

TEST(LinkStress, MultiplexerChannelsCarryTheirBytesSideBySideUnderThreads) {
    PoolRig rig(4, 20s);
    SystemClock clock;
    auto link = MemoryStreamPair::make();
    MuxConfig config;
    // Each channel carries 200,000 bytes, about six times this window, so a transfer cannot fit in
    // one window.
    config.window = 32'768;
    auto mac = UsbMux::create(rig.context.get_executor(), link.local, MuxRole::mac, clock,
                              SystemSleeper::shared(), config, RedactingLogger::none());
    auto phone = UsbMux::create(rig.context.get_executor(), link.remote, MuxRole::phone, clock,
                                SystemSleeper::shared(), config, RedactingLogger::none());
    std::atomic<int> started{0};
    std::vector<Task> starts;
    // The two starts run side by side. A start that returns false is not counted, so the wait
    // below fails.
    for (auto mux : {mac, phone})
        starts.push_back(Task::spawn(rig.context.get_executor(), [mux, &started]() -> Awaitable<void> {
            const bool ok = co_await mux->start();
            if (ok) ++started;
        }));
    ASSERT_TRUE(waitUntil([&] { return started.load() == 2; }));

    constexpr int channels = 8;
    constexpr std::uint64_t total = 200'000;
    // Sized once, as atomics cannot be moved and the vector could not grow.
    std::vector<std::atomic<std::uint64_t>> got(channels);
    std::atomic<std::uint64_t> bad{0};
    std::atomic<int> finished{0};
    std::vector<Task> work;
    for (int i = 0; i < channels; ++i) {
        auto channel = mac->open();
        work.push_back(Task::spawn(rig.context.get_executor(), [channel, &finished]() -> Awaitable<void> {
            co_await writePattern(channel, total, 10'000);
            ++finished;
        }));
    }
    for (int i = 0; i < channels; ++i) {
        // Accepts need not come in the order of the loop, so the counter is chosen by the
        // channel's own number: channels 1 to 8 use slots 0 to 7. The loop variable is captured by
        // reference and must not be used inside, because it is gone once the loop ends.
        work.push_back(Task::spawn(rig.context.get_executor(), [&]() -> Awaitable<void> {
            auto accepted = co_await phone->accept();
            // Returning here leaves the finished count short of 16, so a missing channel fails the
            // test.
            if (!accepted) co_return;
            auto channel = *accepted;
            co_await readPattern(channel, total, &got[channel->channel() - 1], &bad);
            ++finished;
        }));
    }
    EXPECT_TRUE(waitUntil([&] { return finished.load() == 2 * channels; }));
    for (int i = 0; i < channels; ++i)
        EXPECT_EQ(got[i].load(), total) << "channel " << i + 1;
    EXPECT_EQ(bad.load(), 0u);
    mac->close();
    phone->close();
    EXPECT_TRUE(rig.runToEnd([&]() -> Awaitable<void> {
        for (auto& task : work)
            co_await task.cancelAndJoin();
        // The start tasks refer to `started`, a local, so they too are joined before the test
        // leaves.
        for (auto& task : starts)
            co_await task.cancelAndJoin();
    }));
    rig.stopPool();
}
