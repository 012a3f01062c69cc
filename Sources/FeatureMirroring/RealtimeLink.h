#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraProtocol/RealtimePacket.h"
#include "VelmoraTransport/DatagramMux.h"
#include "VelmoraTransport/RealtimeClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

/// The session's realtime datagram link as the media features see it. Everything the link delivers
/// arrives on its serial `queue`, where the receive pipelines, their tickers and the microphone
/// receiver also run, so their state needs no lock against inbound datagrams.
class RealtimeLink {
public:
    /// Called on the queue for every authenticated inbound datagram; the payload is valid only during
    /// the call.
    using Inbound = std::function<void(RtType type, ByteView payload, RtStream stream)>;

    virtual ~RealtimeLink() = default;

    /// The link's serial queue. It lives as long as the link object.
    virtual Executor queue() const = 0;
    /// True when the caller runs on the queue.
    virtual bool isOnQueue() const = 0;
    /// A snapshot taken synchronously on the queue: never call it from the queue itself.
    virtual RealtimeDiag diag() const = 0;
    /// Begins receiving and announcing (hello).
    virtual void start() = 0;
    /// Seals and sends at once; the caller is on the queue.
    virtual void sendFromQueue(RtType type, ByteView payload, RtStream stream) = 0;
    /// The same from any thread (the payload is copied and the work queued).
    virtual void send(RtType type, ByteView payload, RtStream stream) = 0;
    /// Moves the link onto the USB multiplexer, or back to the network with none.
    virtual void useUSB(std::shared_ptr<DatagramMux> mux) = 0;
    /// Stops the link for good.
    virtual void close() = 0;
};

/// Builds the link of a session: host (none for USB only), port, keys, session token, USB
/// multiplexer, the session's send counter, and where inbound datagrams go.
using RealtimeLinkFactory = std::function<std::shared_ptr<RealtimeLink>(
    const std::optional<std::string>& host, std::uint16_t port, const RealtimeKeys& keys,
    ByteView sessionToken, std::shared_ptr<DatagramMux> usb, std::shared_ptr<RealtimeCounter> counter,
    RealtimeLink::Inbound inbound)>;

/// The transport's realtime client as a `RealtimeLink`.
class RealtimeClientLink final : public RealtimeLink {
public:
    explicit RealtimeClientLink(std::shared_ptr<RealtimeClient> client) : client_(std::move(client)) {}

    /// The production factory: a realtime client over UDP to host and port (and the multiplexer),
    /// with nothing to do when it is ready. Its hello timer sleeps on `sleeper`, which must outlive
    /// every link made; what its clients absorb goes to `log`.
    static RealtimeLinkFactory factory(Sleeper& sleeper, RedactingLogger log);

    Executor queue() const override { return client_->queue(); }
    bool isOnQueue() const override { return client_->isOnQueue(); }
    RealtimeDiag diag() const override { return client_->diag(); }
    void start() override { client_->start(); }
    void sendFromQueue(RtType type, ByteView payload, RtStream stream) override {
        client_->sendFromQueue(type, payload, stream);
    }
    void send(RtType type, ByteView payload, RtStream stream) override {
        client_->send(type, payload, stream);
    }
    void useUSB(std::shared_ptr<DatagramMux> mux) override { client_->useUSB(std::move(mux)); }
    void close() override { client_->close(); }

    const std::shared_ptr<RealtimeClient>& client() const { return client_; }

private:
    std::shared_ptr<RealtimeClient> client_;
};

} // namespace velmora
