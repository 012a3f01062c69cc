#include "VelmoraTransport/BulkChannel.h"

#include "Support/MemoryStream.h"
#include "Support/RealtimeTestPeer.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Many transfers in both directions at once on a pool of threads, early and registered receivers
// racing the chunks, then a close while transfers are still under way.
class BulkChannelStress : public ::testing::TestWithParam<BulkChannel::Hashing> {};

TEST_P(BulkChannelStress, ConcurrentTransfersBothWaysAndACloseMidway) {
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { context.run(); });

    auto pair = test::MemoryStreamPair::make();
    pair.remote->setReadChunkLimit(7'000);
    auto a = BulkChannel::make(context.get_executor(), pair.local, 4 << 20, 0, RedactingLogger::none(),
                               GetParam());
    auto b = BulkChannel::make(context.get_executor(), pair.remote, 4 << 20, 0, RedactingLogger::none(),
                               GetParam());

    constexpr int transfers = 40;
    std::atomic<int> received{0};
    test::StepCount ended;
    // Every fifth transfer is large enough to be digested on the hashing thread as it goes out.
    const auto payload = [](int i) {
        const auto size = i % 5 == 0 ? (2u << 20) + 4'099u * static_cast<unsigned>(i)
                                     : 1'000u + 997u * static_cast<unsigned>(i);
        return Bytes(size, static_cast<std::uint8_t>(i));
    };
    for (int i = 0; i < transfers; ++i) {
        auto [from, to] = i % 2 == 0 ? std::pair{a, b} : std::pair{b, a};
        const auto id = static_cast<std::uint64_t>(i);
        asio::co_spawn(context, to->receive(id, 4 << 20), [&, i](std::exception_ptr e, Bytes got) {
            if (!e && got == payload(i)) received.fetch_add(1);
            ended.step();
        });
        asio::co_spawn(context, from->send(id, payload(i)), [](std::exception_ptr) {});
    }
    // However long the machine makes them take, the transfers go on ending one after another; a
    // hang ends none. (The threads are joined on every path: a thread left running would abort.)
    const bool allEnded = ended.waitFor(transfers);
    EXPECT_TRUE(allEnded) << ended.load() << " of " << transfers << " transfers ended";
    EXPECT_EQ(received.load(), transfers);

    // Transfers cut short by a close: every receiver ends, none hangs.
    test::StepCount cutShort;
    if (allEnded) {
        for (int i = 0; i < transfers; ++i) {
            const auto id = static_cast<std::uint64_t>(1'000 + i);
            asio::co_spawn(context, b->receive(id, 4 << 20),
                           [&](std::exception_ptr, Bytes) { cutShort.step(); });
            asio::co_spawn(context, a->send(id, Bytes(i % 8 == 0 ? 3u << 20 : 200'000u, 1)),
                           [](std::exception_ptr) {});
            if (i == transfers / 2) b->close();
        }
        EXPECT_TRUE(cutShort.waitFor(transfers)) << cutShort.load() << " of " << transfers << " cut short";
    }
    b->close();
    a->close();
    guard.reset();
    for (auto& t : threads)
        t.join();
}

INSTANTIATE_TEST_SUITE_P(Hashing, BulkChannelStress,
                         ::testing::Values(BulkChannel::Hashing::inExecutor, BulkChannel::Hashing::ownThread),
                         [](const auto& param) {
                             return param.param == BulkChannel::Hashing::ownThread ? "OwnThread"
                                                                                   : "InExecutor";
                         });

} // namespace
} // namespace velmora
