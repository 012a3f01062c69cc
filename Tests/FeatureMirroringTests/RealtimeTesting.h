#pragma once

// Test doubles of the realtime seam: a link that records what is sent and started, on a queue the
// test chooses, and the phone sessions a hub decides about.

#include "FeatureMirroring/RealtimeHub.h"

#include <mutex>
#include <vector>

namespace velmora::test {

struct SentPacket {
    RtType type;
    Bytes payload;
    RtStream stream;
    bool fromQueue;
};

class FakeLink final : public RealtimeLink {
public:
    explicit FakeLink(Executor queue, Inbound inbound = {})
        : queue_(std::move(queue)), inbound_(std::move(inbound)) {}

    Executor queue() const override { return queue_; }
    bool isOnQueue() const override {
        return queue_.target<asio::io_context::executor_type>()
                   ? queue_.target<asio::io_context::executor_type>()->running_in_this_thread()
                   : false;
    }
    RealtimeDiag diag() const override {
        std::lock_guard lock(mutex_);
        return diagValue;
    }
    void start() override {
        std::lock_guard lock(mutex_);
        ++starts;
    }
    void sendFromQueue(RtType type, ByteView payload, RtStream stream) override {
        std::lock_guard lock(mutex_);
        sent.push_back({type, Bytes(payload.begin(), payload.end()), stream, true});
    }
    void send(RtType type, ByteView payload, RtStream stream) override {
        std::lock_guard lock(mutex_);
        sent.push_back({type, Bytes(payload.begin(), payload.end()), stream, false});
    }
    void useUSB(std::shared_ptr<DatagramMux> mux) override {
        std::lock_guard lock(mutex_);
        usbMoves.push_back(std::move(mux));
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++closes;
    }

    /// Delivers an inbound datagram as the link would (call it on the queue).
    void deliver(RtType type, ByteView payload, RtStream stream = RtStream::mirror) {
        if (inbound_) inbound_(type, payload, stream);
    }

    std::vector<SentPacket> sentPackets() const {
        std::lock_guard lock(mutex_);
        return sent;
    }
    std::vector<SentPacket> takeSent() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent, {});
    }
    int startCount() const {
        std::lock_guard lock(mutex_);
        return starts;
    }
    int closeCount() const {
        std::lock_guard lock(mutex_);
        return closes;
    }
    /// What each `useUSB` was given, in order (null: back to the network).
    std::vector<std::shared_ptr<DatagramMux>> usbMovesSoFar() const {
        std::lock_guard lock(mutex_);
        return usbMoves;
    }

    RealtimeDiag diagValue;

private:
    Executor queue_;
    Inbound inbound_;
    mutable std::mutex mutex_;
    std::vector<SentPacket> sent;
    int starts = 0;
    int closes = 0;
    std::vector<std::shared_ptr<DatagramMux>> usbMoves;
};

/// A link factory that makes FakeLinks on `queue` and remembers what it was asked for.
struct FakeLinkFactory {
    struct Made {
        std::optional<std::string> host;
        std::uint16_t port;
        std::shared_ptr<RealtimeCounter> counter;
        std::shared_ptr<FakeLink> link;
        std::shared_ptr<DatagramMux> usb;
    };
    Executor queue;
    std::shared_ptr<std::vector<Made>> made = std::make_shared<std::vector<Made>>();

    RealtimeLinkFactory factory() {
        return [queue = queue, made = made](const std::optional<std::string>& host, std::uint16_t port,
                                            const RealtimeKeys&, ByteView, std::shared_ptr<DatagramMux> usb,
                                            std::shared_ptr<RealtimeCounter> counter,
                                            RealtimeLink::Inbound inbound) -> std::shared_ptr<RealtimeLink> {
            auto link = std::make_shared<FakeLink>(queue, std::move(inbound));
            made->push_back({host, port, counter, link, std::move(usb)});
            return link;
        };
    }
    std::shared_ptr<FakeLink> last() const { return made->empty() ? nullptr : made->back().link; }
};

/// A phone session as far as the realtime hub and the features look at it: its hello
/// acknowledgement, dial target and host. `rpc` may be none for hub tests.
inline std::shared_ptr<PhoneSession>
realtimeSession(std::uint32_t rtPort, std::optional<std::string> phoneHost,
                DialTarget target = DialTarget::service("Phone"), std::shared_ptr<RPCSession> rpc = nullptr,
                std::shared_ptr<MacRouter> router = nullptr, Executor executor = {}) {
    VLHelloAck ack;
    ack.set_rt_port(rtPort);
    ack.set_session_token(std::string(16, 't'));
    ack.set_session_nonce(std::string(32, 'p'));
    ack.set_rt_secret(std::string(32, 's'));
    return PhoneSession::make({.executor = std::move(executor),
                               .rpc = std::move(rpc),
                               .ack = std::move(ack),
                               .macNonce = Bytes(32, 0x0c),
                               .target = std::move(target),
                               .router = std::move(router),
                               .phoneHost = std::move(phoneHost)});
}

} // namespace velmora::test
