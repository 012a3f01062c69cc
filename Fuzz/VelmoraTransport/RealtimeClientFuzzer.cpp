// What the realtime client does with whatever datagrams reach it once they are opened: datagrams
// sealed with the phone's key (any type, counter, stream flag and payload, acknowledgements with the
// session's token or another) and raw ones arrive over an in-memory UDP route and multiplexer,
// between switches of route, sends and the passing of time on a manual clock. Nothing crashes, leaks
// or is undefined; the handler never sees an acknowledgement, a payload longer than a datagram holds
// or a camera flag on a type of no video stream; the client is ready at most once, and only after an
// acknowledgement with the token; once closed, it hands nothing more on.
//
// Input: operations, each a byte: 0 a raw datagram (route byte, length byte, bytes), 1 a sealed one
// (route byte, type byte, counter byte: 0 the next one, else a step back; stream byte, token byte
// (for acknowledgements: bit 0 the session's token), length byte and payload), 2 time passes (a byte
// of 100 ms steps), 3 switch to the multiplexer or back (byte), 4 send (type byte, length byte,
// payload), 5 read the client's state.

#include "ObjectFuzzing.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraCrypto/RealtimeSealer.h"
#include "VelmoraTransport/RealtimeClient.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>

using namespace velmora;
using namespace velmora::fuzzing;
using namespace std::chrono_literals;

namespace {

/// The UDP route: delivers on the client's queue what the test hands it, and drops what is sent.
class MemoryPath final : public RealtimeDatagramPath {
public:
    void start(const Executor& queue, Receive receive) override {
        std::lock_guard lock(mutex_);
        if (cancelled_ || queue_) return;
        queue_ = queue;
        receive_ = std::move(receive);
    }
    void send(ByteView) override {}
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        receive_ = nullptr;
    }
    void deliver(ByteView datagram) {
        std::lock_guard lock(mutex_);
        if (!queue_ || cancelled_) return;
        asio::post(*queue_, [this, bytes = Bytes(datagram.begin(), datagram.end())] {
            Receive receive;
            {
                std::lock_guard inner(mutex_);
                receive = receive_;
            }
            if (receive) receive(bytes);
        });
    }

private:
    std::mutex mutex_;
    std::optional<Executor> queue_;
    Receive receive_;
    bool cancelled_ = false;
};

/// The multiplexer: calls the handler from the test's thread, as a multiplexer does from its own.
class MemoryMux final : public DatagramMux {
public:
    void sendDatagram(ByteView) override {}
    void setDatagramHandler(DatagramHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void deliver(ByteView datagram) {
        DatagramHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(datagram);
    }

private:
    std::mutex mutex_;
    DatagramHandler handler_;
};

const Bytes token{0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                  0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Operations in(data, size);
    static const auto keys =
        RealtimeKeys::derive(toBytes("fuzz realtime secret"), Bytes(32, 0x11), Bytes(32, 0x22));
    const RealtimeSealer phone(keys.phoneToMac);
    ManualClock clock;
    auto path = std::make_shared<MemoryPath>();
    auto mux = std::make_shared<MemoryMux>();
    auto counter = std::make_shared<RealtimeCounter>();
    std::atomic<int> ready{0};
    std::atomic<int> handled{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> acknowledged{false}; // an acknowledgement with the token was sent
    auto client = RealtimeClient::make(
        path, keys, token, nullptr, counter,
        [&] {
            FUZZ_REQUIRE(acknowledged.load());
            ++ready;
        },
        [&](RtType type, ByteView payload, RtStream stream) {
            FUZZ_REQUIRE(!closed.load());
            FUZZ_REQUIRE(type != RtType::rtHelloAck);
            FUZZ_REQUIRE(payload.size() <= RtOuterHeader::maxPayload);
            FUZZ_REQUIRE(stream == RtStream::mirror || isStreamType(type));
            ++handled;
        },
        clock);
    client->start();
    (void)client->diag(); // started: the route takes datagrams from now on
    std::uint64_t sent = 0;
    auto deliver = [&](bool usb, ByteView datagram) {
        if (usb)
            mux->deliver(datagram);
        else
            path->deliver(datagram);
    };
    for (int steps = 0; !in.done() && steps < 256; ++steps) {
        switch (in.byte() % 6) {
        case 0: {
            const bool usb = in.byte() & 1;
            deliver(usb, in.piece());
            break;
        }
        case 1: {
            const bool usb = in.byte() & 1;
            const auto type = allRtTypes[in.byte() % allRtTypes.size()];
            const auto back = in.byte();
            const std::uint64_t count = back == 0 ? ++sent : sent - std::min<std::uint64_t>(back, sent);
            const auto stream = in.byte() & 1 ? RtStream::camera : RtStream::mirror;
            const bool withToken = in.byte() & 1;
            const auto payload = in.piece();
            const bool ack = type == RtType::rtHelloAck && withToken;
            if (ack) acknowledged = true;
            deliver(usb, phone.seal(type, count, ack ? ByteView(token) : payload, stream));
            break;
        }
        case 2:
            clock.advance(100ms * (in.byte() % 64));
            break;
        case 3:
            client->useUSB(in.byte() & 1 ? mux : nullptr);
            (void)client->diag();
            break;
        case 4: {
            const auto type = allRtTypes[in.byte() % allRtTypes.size()];
            client->send(type, in.piece());
            break;
        }
        default: {
            const auto diag = client->diag();
            FUZZ_REQUIRE(diag.hellosSent >= 1);
            FUZZ_REQUIRE(ready.load() <= 1);
            FUZZ_REQUIRE(!diag.acked || ready.load() == 1);
            break;
        }
        }
    }
    // Everything delivered so far has been handled once the queue answers.
    (void)client->diag();
    client->close();
    (void)client->diag();
    closed = true;
    deliver(false, phone.seal(RtType::audioFrame, ++sent, Bytes(4, 1), RtStream::mirror));
    deliver(true, phone.seal(RtType::audioFrame, ++sent, Bytes(4, 1), RtStream::mirror));
    (void)client->diag();
    FUZZ_REQUIRE(ready.load() <= 1);
    client.reset();
    return 0;
}
