#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"
#include "VelmoraProtocol/RealtimePacket.h"
#include "VelmoraTransport/DatagramMux.h"
#include "VelmoraTransport/RealtimeDatagramPath.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

/// Where the realtime client sends its datagrams.
enum class RealtimeRoute : std::uint8_t { udp, usb };

/// What the realtime client reports about itself.
struct RealtimeDiag {
    bool acked = false;
    std::int64_t hellosSent = 0;
    /// Datagrams handled, whatever became of them.
    std::int64_t datagramsReceived = 0;
    OpenStats open;
    RealtimeRoute route = RealtimeRoute::udp;

    friend bool operator==(const RealtimeDiag&, const RealtimeDiag&) = default;
};

/// The computer's end of the encrypted realtime path of one phone session. Everything it does runs
/// on its own serial queue ("app.velmora.rt"): receiving, opening and handing on datagrams, the hello
/// timer, and sending. It sends sealed hellos carrying the session token on the current route until
/// the phone acknowledges them, then exchanges datagrams there. Incoming datagrams are opened with
/// the phone-to-computer key behind a replay window; outgoing ones are sealed with the
/// computer-to-phone key under the session's shared send counter.
///
/// Created through `make` and shared; the owner calls `close` before letting go. Once released, its
/// timer and handlers do nothing.
class RealtimeClient : public std::enable_shared_from_this<RealtimeClient> {
public:
    /// Called on the queue for every authenticated datagram other than a hello acknowledgement; the
    /// payload is valid only during the call (copy what must be kept). Code it reaches may call
    /// `sendFromQueue`.
    using Handler = std::function<void(RtType type, ByteView payload, RtStream stream)>;

    static constexpr std::chrono::milliseconds helloInterval{1'000};
    static constexpr std::chrono::milliseconds switchHelloInterval{100};

    /// A client over the given UDP route (or none) and multiplexer (or none), in its initial state:
    /// nothing runs until `start`. `counter` is the session's send counter, shared with everything
    /// else that sends on the session. The hello timer sleeps on `sleeper`, which must outlive the
    /// client. `onReady` runs on the queue at the first acknowledged hello of the client's life.
    /// Datagrams that cannot be sealed and handlers that throw are logged, at a bounded rate
    /// ("realtime.seal_failed", "realtime.handler_failed", with the count so far).
    static std::shared_ptr<RealtimeClient>
    make(std::shared_ptr<RealtimeDatagramPath> udp, const RealtimeKeys& keys, ByteView sessionToken,
         std::shared_ptr<DatagramMux> usb, std::shared_ptr<RealtimeCounter> counter,
         std::function<void()> onReady, Handler handler, Sleeper& sleeper = SystemSleeper::shared(),
         RedactingLogger log = RedactingLogger::none());

    /// As above, with the UDP route opened to `host` and `port` (none when the host is absent or
    /// the socket cannot be set up: the client then runs without it).
    static std::shared_ptr<RealtimeClient>
    make(const std::optional<std::string>& host, std::uint16_t port, const RealtimeKeys& keys,
         ByteView sessionToken, std::shared_ptr<DatagramMux> usb, std::shared_ptr<RealtimeCounter> counter,
         std::function<void()> onReady, Handler handler, Sleeper& sleeper = SystemSleeper::shared(),
         RedactingLogger log = RedactingLogger::none());

    ~RealtimeClient();
    RealtimeClient(const RealtimeClient&) = delete;
    RealtimeClient& operator=(const RealtimeClient&) = delete;

    /// The client's serial queue.
    Executor queue() const { return queue_.executor(); }
    /// True when the caller runs on the client's queue.
    bool isOnQueue() const { return queue_.isCurrent(); }

    /// On the queue: starts the UDP route, listens on the multiplexer and sends hellos on the
    /// current route, the first at once and then one per second.
    void start();
    /// On the queue (the payload is copied): as `sendFromQueue`.
    void send(RtType type, ByteView payload, RtStream stream = RtStream::mirror);
    /// Seals and sends at once on the current route; a datagram that cannot be sealed or has no route
    /// is dropped. Must be called on the queue (a programming error otherwise, thrown as
    /// std::logic_error).
    void sendFromQueue(RtType type, ByteView payload, RtStream stream = RtStream::mirror);
    /// On the queue: switches to the multiplexer (hellos every 100 ms until it acknowledges), or, with
    /// none, back to UDP the same way.
    void useUSB(std::shared_ptr<DatagramMux> mux);
    /// On the queue: stops the hellos, cancels the UDP route and drops the multiplexer. The client
    /// receives nothing more and is not started again.
    void close();

    /// Synchronous reads: each waits for the queue, so they must not be made from the queue itself
    /// (thrown as std::logic_error).
    RealtimeDiag diag() const;
    OpenStats openStats() const;
    bool isAcked() const;
    RealtimeRoute route() const;

private:
    RealtimeClient(std::shared_ptr<RealtimeDatagramPath> udp, const RealtimeKeys& keys, ByteView sessionToken,
                   std::shared_ptr<DatagramMux> usb, std::shared_ptr<RealtimeCounter> counter,
                   std::function<void()> onReady, Handler handler, Sleeper& sleeper, RedactingLogger log);
    std::optional<Bytes> seal(RtType type, std::uint64_t counter, ByteView payload, RtStream stream);

    void startOnQueue();
    void startHellos(RealtimeRoute route, Nanoseconds interval);
    void stopHellos();
    void helloTick();
    void listen(const std::shared_ptr<DatagramMux>& mux);
    void receive(ByteView datagram, RealtimeRoute route);
    void sendSealed(RtType type, ByteView payload, RtStream stream);
    void useUSBOnQueue(std::shared_ptr<DatagramMux> mux);
    void closeOnQueue();
    RealtimeDiag diagOnQueue() const;
    static Awaitable<void> helloLoop(std::weak_ptr<RealtimeClient> client, std::uint64_t generation,
                                     Nanoseconds interval, Sleeper& sleeper);

    RealtimeQueue queue_;
    // Everything below is touched only on the queue once the client is built (the counter guards
    // itself).
    std::shared_ptr<RealtimeDatagramPath> udp_;
    RealtimeOpener opener_;
    RealtimeSealer sealer_;
    std::shared_ptr<RealtimeCounter> counter_;
    Bytes token_;
    bool acked_ = false;
    std::int64_t hellosSent_ = 0;
    std::int64_t received_ = 0;
    std::shared_ptr<DatagramMux> usb_;
    RealtimeRoute current_;
    std::optional<RealtimeRoute> target_;
    std::uint64_t helloGeneration_ = 0;
    Task hellos_; // the hello loop; replaced, and so cancelled, by every new round of hellos
    bool closed_ = false;
    std::function<void()> onReady_;
    Handler handler_;
    Sleeper& sleeper_;
    const RedactingLogger log_;
    RepeatedFailure sealFailures_;
    RepeatedFailure handlerFailures_;
    std::array<std::uint8_t, RtOuterHeader::maxPayload> plaintext_{}; // reused for every datagram
};

} // namespace velmora
