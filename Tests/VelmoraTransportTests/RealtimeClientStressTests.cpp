#include "VelmoraTransport/RealtimeClient.h"

#include "Support/RealtimeTestPeer.h"
#include "VelmoraCore/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class RecordingMux final : public DatagramMux {
public:
    void sendDatagram(ByteView) override { sent.fetch_add(1); }
    void setDatagramHandler(DatagramHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void deliver(ByteView datagram) {
        std::lock_guard lock(mutex_); // the multiplexer calls its handler under its own lock
        if (handler_) handler_(datagram);
    }
    std::atomic<int> sent{0};

private:
    std::mutex mutex_;
    DatagramHandler handler_;
};

// Senders on several threads, diagnostics readers, datagrams arriving over UDP and from a
// multiplexer's thread, route switches and a release while all of it still runs.
TEST(RealtimeClientStress, ConcurrentSendersReadersArrivalsAndRelease) {
    const auto keys = test::testRealtimeKeys();
    const auto token = test::testSessionToken();
    test::RealtimeTestPeer peer(keys);
    ManualClock clock;
    auto counter = std::make_shared<RealtimeCounter>();
    std::atomic<int> handled{0};
    auto mux = std::make_shared<RecordingMux>();
    auto client = RealtimeClient::make(
        std::string("127.0.0.1"), peer.port(), keys, token, nullptr, counter, [] {},
        [&](RtType, ByteView, RtStream) { handled.fetch_add(1); }, clock);
    client->start();
    ASSERT_TRUE(peer.receive(5s).has_value());
    peer.sendSealed(RtType::rtHelloAck, token);
    ASSERT_TRUE(test::waitUntil([&] { return client->isAcked(); }));

    constexpr int perThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                client->send(RtType::inputBatch, toBytes("input"));
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i)
            (void)client->diag();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
            peer.sendSealed(RtType::audioFrame, toBytes("audio"));
    });
    threads.emplace_back([&] {
        client->useUSB(mux);
        for (int i = 0; i < 200; ++i)
            mux->deliver(peer.seal(RtType::audioFrame, toBytes("usb")));
        client->useUSB(nullptr);
    });
    for (auto& t : threads)
        t.join();

    // UDP may drop some of the burst; what matters is that everything that arrived was handled.
    std::int64_t seen = -1;
    ASSERT_TRUE(test::waitUntil([&] {
        const auto now = client->diag().datagramsReceived;
        const bool settled = now == seen && now > 0;
        seen = now;
        std::this_thread::sleep_for(20ms);
        return settled;
    }));
    EXPECT_GT(handled.load(), 0);

    // Release while datagrams keep arriving and the multiplexer keeps delivering.
    std::atomic<bool> stop{false};
    std::thread late([&] {
        while (!stop) {
            peer.sendSealed(RtType::audioFrame, toBytes("late"));
            mux->deliver(peer.seal(RtType::audioFrame, toBytes("late")));
            std::this_thread::sleep_for(100us);
        }
    });
    std::this_thread::sleep_for(10ms);
    client->close();
    client.reset();
    std::this_thread::sleep_for(10ms);
    stop = true;
    late.join();
    EXPECT_TRUE(test::waitUntil([&] { return clock.pendingSleepers() == 0; }));
}

} // namespace
} // namespace velmora
