/*
 * Keeps an encrypted datagram exchange with the phone running over a UDP path or a USB
 * multiplexer, and moves it between the two. Public calls post to one serial queue or block on it,
 * so the state needs no lock. Hellos go out on the target route while payloads use the current
 * one; a matching acknowledgement makes the target current. Datagrams from both routes meet in one
 * receive step, which opens them and either hands them on or treats them as an acknowledgement.
 * Posted work, route callbacks and the hello loop hold the client weakly, so starting requires
 * that a shared_ptr already owns it.
 */
#include "VelmoraTransport/RealtimeClient.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraTransport/SocketDatagramPath.h"

#include <stdexcept>

namespace velmora {

std::shared_ptr<RealtimeClient> RealtimeClient::make(std::shared_ptr<RealtimeDatagramPath> udp,
                                                     const RealtimeKeys& keys, ByteView sessionToken,
                                                     std::shared_ptr<DatagramMux> usb,
                                                     std::shared_ptr<RealtimeCounter> counter,
                                                     std::function<void()> onReady, Handler handler,
                                                     Sleeper& sleeper, RedactingLogger log) {
    // The constructor is private, which rules out make_shared. The shared_ptr must exist before
    // start, because weak_from_this yields an empty pointer until then and the posted work would
    // do nothing.
    return std::shared_ptr<RealtimeClient>(
        new RealtimeClient(std::move(udp), keys, sessionToken, std::move(usb), std::move(counter),
                           std::move(onReady), std::move(handler), sleeper, std::move(log)));
}

std::shared_ptr<RealtimeClient> RealtimeClient::make(const std::optional<std::string>& host,
                                                     std::uint16_t port, const RealtimeKeys& keys,
                                                     ByteView sessionToken, std::shared_ptr<DatagramMux> usb,
                                                     std::shared_ptr<RealtimeCounter> counter,
                                                     std::function<void()> onReady, Handler handler,
                                                     Sleeper& sleeper, RedactingLogger log) {
    // The log is not moved here because the call below still needs it. A null path is accepted and
    // leaves the client without UDP.
    auto path = PlatformDatagramPath::make(host, port, log);
    return make(std::move(path), keys, sessionToken, std::move(usb), std::move(counter), std::move(onReady),
                std::move(handler), sleeper, std::move(log));
}

// Members initialize in declaration order: usb_ comes before current_, so current_ tests the
// member already filled from the argument. With both routes given, USB is therefore tried first. A
// null counter is replaced by one private to this client.
RealtimeClient::RealtimeClient(std::shared_ptr<RealtimeDatagramPath> udp, const RealtimeKeys& keys,
                               ByteView sessionToken, std::shared_ptr<DatagramMux> usb,
                               std::shared_ptr<RealtimeCounter> counter, std::function<void()> onReady,
                               Handler handler, Sleeper& sleeper, RedactingLogger log)
    : queue_("app.velmora.rt", log), udp_(std::move(udp)), opener_(keys.phoneToMac), sealer_(keys.macToPhone),
      counter_(counter ? std::move(counter) : std::make_shared<RealtimeCounter>()),
      token_(sessionToken.begin(), sessionToken.end()), usb_(std::move(usb)),
      current_(usb_ ? RealtimeRoute::usb : RealtimeRoute::udp), onReady_(std::move(onReady)),
      handler_(std::move(handler)), sleeper_(sleeper), log_(std::move(log)) {}

RealtimeClient::~RealtimeClient() {
    // Nothing else can reach the client any more; what is left to stop lives on the queue, so it is
    // stopped there. The queue then runs out of work and ends (queue_ is destroyed last).
    hellos_.cancel();
    // The closure owns the path and does not capture the client, which no longer exists when a
    // posted cleanup runs.
    auto cleanup = [udp = udp_] {
        if (udp) udp->cancel();
    };
    // The destructor can run on the queue itself, when the pointer locked by a queued task was the
    // last owner.
    if (queue_.isCurrent())
        cleanup();
    else
        queue_.post(std::move(cleanup));
}

void RealtimeClient::start() {
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnQueue();
    });
}

void RealtimeClient::send(RtType type, ByteView payload, RtStream stream) {
    // The view may dangle once the caller returns, so the task carries its own copy of the bytes.
    queue_.post([weak = weak_from_this(), type, copy = Bytes(payload.begin(), payload.end()), stream] {
        if (auto self = weak.lock()) self->sendSealed(type, copy, stream);
    });
}

void RealtimeClient::sendFromQueue(RtType type, ByteView payload, RtStream stream) {
    // Sealing happens immediately on state without a lock, so a call from another thread is
    // refused before it touches anything.
    if (!isOnQueue()) throw std::logic_error("RealtimeClient::sendFromQueue called off the realtime queue");
    sendSealed(type, payload, stream);
}

void RealtimeClient::useUSB(std::shared_ptr<DatagramMux> mux) {
    queue_.post([weak = weak_from_this(), mux = std::move(mux)]() mutable {
        if (auto self = weak.lock()) self->useUSBOnQueue(std::move(mux));
    });
}

void RealtimeClient::close() {
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeOnQueue();
    });
}

RealtimeDiag RealtimeClient::diag() const {
    // Capturing this is enough because the caller blocks until the read is done. All fields come
    // from one queue task, so they belong to the same moment, which separate calls to the other
    // getters would not ensure.
    return queue_.sync([this] { return diagOnQueue(); });
}

OpenStats RealtimeClient::openStats() const {
    return queue_.sync([this] { return opener_.stats(); });
}

bool RealtimeClient::isAcked() const {
    return queue_.sync([this] { return acked_; });
}

RealtimeRoute RealtimeClient::route() const {
    return queue_.sync([this] { return current_; });
}

RealtimeDiag RealtimeClient::diagOnQueue() const {
    return RealtimeDiag{acked_, hellosSent_, received_, opener_.stats(), current_};
}

void RealtimeClient::startOnQueue() {
    if (closed_) return;
    if (udp_) {
        // The path is given the queue's executor, so its handler calls receive directly, without
        // the hop that listen makes.
        udp_->start(queue_.executor(), [weak = weak_from_this()](ByteView datagram) {
            if (auto self = weak.lock()) self->receive(datagram, RealtimeRoute::udp);
        });
    }
    if (usb_) listen(usb_);
    // Hellos start last, so that the handlers are in place before the phone can acknowledge one.
    startHellos(current_, helloInterval);
}

// Only the target changes here; payloads stay on the current route until the phone acknowledges.
// The generation rises twice per round: from 0, stopHellos makes it 1 and this method 2, which the
// new loop carries. The next round makes it 4, so a loop still holding 2 ends at its next check.
void RealtimeClient::startHellos(RealtimeRoute route, Nanoseconds interval) {
    stopHellos();
    target_ = route;
    const auto generation = ++helloGeneration_;
    hellos_ = Task::spawn(queue_.executor(), helloLoop(weak_from_this(), generation, interval, sleeper_));
}

void RealtimeClient::stopHellos() {
    // The generation ends a tick that is already on its way; cancelling the task ends the sleep.
    ++helloGeneration_;
    hellos_.cancel();
}

// Ticks first and sleeps afterwards, so a round's first hello does not wait for the interval. The
// strong pointer lives only in the inner block; held across the sleep, it would keep a released
// client alive.
Awaitable<void> RealtimeClient::helloLoop(std::weak_ptr<RealtimeClient> client, std::uint64_t generation,
                                          Nanoseconds interval, Sleeper& sleeper) {
    for (;;) {
        {
            auto self = client.lock();
            if (!self || self->helloGeneration_ != generation) co_return;
            self->helloTick();
        }
        // Leaving the block may have destroyed the client, in which case there is nothing left to
        // sleep for.
        if (client.expired()) co_return;
        co_await sleeper.sleep(interval);
    }
}

void RealtimeClient::helloTick() {
    if (!target_) return;
    // Counts attempts: a hello that then fails to seal is included, and it has used up a counter
    // value too.
    ++hellosSent_;
    // A hello that cannot be sealed is dropped; the next tick tries again.
    const auto datagram = seal(RtType::rtHello, counter_->next(), token_, RtStream::mirror);
    if (!datagram) return;
    if (*target_ == RealtimeRoute::usb) {
        if (usb_) usb_->sendDatagram(*datagram);
    } else if (udp_) {
        udp_->send(*datagram);
    }
}

std::optional<Bytes> RealtimeClient::seal(RtType type, std::uint64_t counter, ByteView payload,
                                          RtStream stream) {
    // Only CryptoError becomes an empty result; other exceptions pass to the caller. The failure
    // recorder decides which failures are logged, so repeated ones do not flood the log.
    try {
        return sealer_.seal(type, counter, payload, stream);
    } catch (const CryptoError& error) {
        if (const auto failures = sealFailures_.record())
            log_.warn("realtime.seal_failed", LogField::id("code", static_cast<int>(error.code())),
                      LogField::count("failures", failures));
    }
    return std::nullopt;
}

void RealtimeClient::listen(const std::shared_ptr<DatagramMux>& mux) {
    // Called on the multiplexer's thread: copy the datagram and hop onto the queue, where it counts
    // only while this multiplexer is still the client's.
    mux->setDatagramHandler(
        [client = weak_from_this(), weakMux = std::weak_ptr<DatagramMux>(mux)](ByteView datagram) {
            // The handler holds the multiplexer weakly because the multiplexer stores this
            // handler; a strong pointer would form a cycle.
            auto self = client.lock();
            if (!self) return;
            self->queue_.post([client, weakMux, copy = Bytes(datagram.begin(), datagram.end())] {
                auto owner = client.lock();
                if (!owner) return;
                auto current = weakMux.lock();
                // After a switch to another multiplexer, or after close has emptied usb_,
                // datagrams already queued from the old one are dropped here.
                if (!current || current != owner->usb_) return;
                owner->receive(copy, RealtimeRoute::usb);
            });
        });
}

void RealtimeClient::receive(ByteView datagram, RealtimeRoute route) {
    ++received_;
    // The plaintext lands in the shared buffer and is overwritten by the next datagram, so nothing
    // below may keep the view.
    const auto opened = opener_.openInto(datagram, plaintext_);
    if (opened.status != OpenStatus::ok) return; // counted by the opener
    if (opened.type != RtType::rtHelloAck) {
        if (!handler_) return;
        try {
            handler_(opened.type, opened.plaintext, opened.stream);
        } catch (...) {
            // The handler's failure loses that datagram only.
            if (const auto failures = handlerFailures_.record())
                absorbFailure(log_, "realtime.handler_failed", LogField::count("failures", failures));
        }
        return;
    }
    // An acknowledgement counts only for the hello that is pending, on the route it was sent on.
    if (!VLCrypto::equal(opened.plaintext, token_) || !target_ || route != *target_) return;
    // With the target empty, a duplicate acknowledgement fails the check above and cannot switch
    // routes or request a refresh again.
    target_.reset();
    stopHellos();
    // Must be worked out before current_ is overwritten. A client that starts on UDP has current_
    // already at UDP, so its first acknowledgement requests no refresh.
    const bool backToUDP = route == RealtimeRoute::udp && current_ == RealtimeRoute::usb;
    current_ = route;
    // The flag is never reset, so later route switches do not call onReady_ again.
    if (!acked_) {
        acked_ = true;
        if (onReady_) onReady_();
    }
    if (backToUDP) {
        // Video that went out over USB meanwhile may be lost for good: ask for a fresh start.
        const auto request = RefreshRequest{0, static_cast<std::uint8_t>(RefreshReason::loss)}.encode();
        // Sent after current_ has changed, so the request travels over UDP.
        sendSealed(RtType::refreshRequest, request, RtStream::mirror);
    }
}

void RealtimeClient::sendSealed(RtType type, ByteView payload, RtStream stream) {
    // The counter advances before the size check, so an oversized payload leaves a gap in the
    // sequence. Sending does not wait for acked_.
    const auto counter = counter_->next();
    // A payload that no datagram can carry would be refused by the phone; it is dropped here.
    if (payload.size() > RtOuterHeader::maxPayload) return;
    const auto datagram = seal(type, counter, payload, stream);
    if (!datagram) return;
    if (current_ == RealtimeRoute::usb) {
        // After the multiplexer is withdrawn, current_ stays at USB until UDP is acknowledged;
        // payloads sent in between are dropped here.
        if (usb_) usb_->sendDatagram(*datagram);
    } else if (udp_) {
        udp_->send(*datagram);
    }
}

void RealtimeClient::useUSBOnQueue(std::shared_ptr<DatagramMux> mux) {
    if (closed_) return;
    if (mux) {
        // Passing the multiplexer already in use does not install its handler a second time.
        if (mux != usb_) listen(mux);
        usb_ = std::move(mux);
        if (!(current_ == RealtimeRoute::usb && acked_)) startHellos(RealtimeRoute::usb, switchHelloInterval);
    } else {
        usb_.reset();
        // Without a UDP path there is nowhere to fall back to, so no hellos are started.
        if (current_ == RealtimeRoute::usb && udp_) startHellos(RealtimeRoute::udp, switchHelloInterval);
    }
}

void RealtimeClient::closeOnQueue() {
    // Later start and useUSB calls check this flag and do nothing, even if they were queued before
    // close ran but come after it.
    closed_ = true;
    target_.reset();
    stopHellos();
    if (udp_) udp_->cancel();
    usb_.reset();
}

} // namespace velmora
