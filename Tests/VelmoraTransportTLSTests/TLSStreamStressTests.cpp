/*
 * Puts one stream under load from several threads and repeats this for twelve rounds with shifted
 * timing. Coroutines for reading and writing are spawned on a shared context that four threads
 * run, and their results come back to the test thread as futures. Waits on those futures are
 * bounded, so an operation that never ends shows up as a failure. Once the rounds are over, the
 * phone's record of received envelopes is checked.
 */
#include "Support/EnvelopeTesting.h"
#include "Support/SimulatedPhoneServer.h"

#include "VelmoraTransport/TransportError.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The computer's side on four threads, as in the application.
struct ThreadedClient {
    asio::io_context context;
    // The threads start before there is anything to do, and without the guard run() would return
    // at once and leave no thread for the later work.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;

    ThreadedClient() {
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    ~ThreadedClient() {
        // Every thread must be joined before the vector is destroyed, since destroying a joinable
        // std::thread ends the program. Stopping the context makes run() return even if operations
        // are still pending.
        work.reset();
        context.stop();
        for (auto& t : threads)
            t.join();
    }

    template <class T>
    std::future<T> start(Awaitable<T> body) {
        // An exception that leaves the coroutine is stored in the future and thrown again by
        // get().
        return asio::co_spawn(context.get_executor(), std::move(body), asio::use_future);
    }
};

Awaitable<std::size_t> readUntilEnd(std::shared_ptr<TLSStream> stream) {
    std::size_t bytes = 0;
    // The limit keeps a stream that never reports its end from looping for ever.
    for (int i = 0; i < 100'000; ++i) {
        auto block = co_await stream->read();
        if (!block) co_return bytes;
        bytes += block->size();
    }
    co_return bytes;
}

Awaitable<int> writeFrames(std::shared_ptr<TLSStream> stream, int count) {
    int written = 0;
    for (int id = 1; id <= count; ++id) {
        try {
            co_await stream->write(frameOf(noticeEnvelope(static_cast<std::uint64_t>(id))));
            ++written;
        } catch (const TransportError& error) {
            // Closed is the only transport error allowed here. An exception of another type is not
            // caught and reaches the test through the future.
            EXPECT_EQ(error, TransportError::closed());
            co_return written;
        }
    }
    co_return written;
}

} // namespace

// Reading, writing from two tasks at once and closing from another thread, on a multi-threaded
// executor: every operation ends, writes either complete or fail as closed, and the phone sees whole
// frames only.
TEST(TLSStreamStress, ConcurrentReadWriteAndClose) {
    SimulatedPhoneServer phone;
    ThreadedClient client;
    SystemRandom random;
    const auto identity = DeviceIdentity::generate("Desk", 1'700'000'000'000, random);
    const TLSDialer dialer(identity, TLSDialer::defaultTimeout, client.context.get_executor());

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        auto dialled = client.start(dialer.dialHostPort(SimulatedPhoneServer::host, phone.port(),
                                                        PeerTrust::pinned(phone.fingerprint())));
        ASSERT_EQ(dialled.wait_for(5s), std::future_status::ready);
        auto stream = dialled.get();
        auto reader = client.start(readUntilEnd(stream));
        auto writerA = client.start(writeFrames(stream, 40));
        auto writerB = client.start(writeFrames(stream, 40));
        // The close comes after 0, 200, 400 or 600 microseconds in turn, so it meets the writers
        // at different stages; round 5, for example, waits 200.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 4)));
        std::thread closer([stream] { stream->close(); });
        closer.join();
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(writerA.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(writerB.wait_for(5s), std::future_status::ready);
        // The phone has nothing to say: no Hello was sent and no script answers the notices, so
        // the reader must reach the end with zero bytes.
        EXPECT_EQ(reader.get(), 0u);
        // How many frames got out depends on timing, so the counts are ignored. The calls still
        // matter, as they rethrow anything that escaped a writer.
        writerA.get();
        writerB.get();
        stream.reset();
    }
    // Whatever reached the phone arrived as whole frames.
    EXPECT_TRUE(phone.waitUntil([&] {
        const auto phoneSide = phone.phone();
        return phoneSide && phoneSide->streamEnded();
    }));
    // Both writers send nothing but feature resync notices, so bytes of two frames mixed together
    // would not decode to this kind throughout.
    for (const auto& envelope : phone.received())
        EXPECT_TRUE(envelope.has_feature_resync());
}
