#include "VelmoraSession/SessionManager.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/ResultGroup.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraSession/PhoneAddress.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

#include <array>
#include <utility>

namespace velmora {

namespace {

using Kind = AttemptResult::Kind;
using Targets = std::vector<std::pair<DialTarget, Route>>;

// When the broadcast child sends its query, after the attempt starts: about 0, 0.25 and 1.0 s.
constexpr std::array<Nanoseconds, 3> broadcastDelays{Nanoseconds{0}, std::chrono::milliseconds(250),
                                                     std::chrono::milliseconds(750)};

} // namespace

Awaitable<AttemptResult> SessionManager::attemptOnce() {
    helloClaimed_ = false;
    auto self = shared_from_this();
    try {
        co_await refreshPairingKey();
    } catch (const boost::system::system_error& error) {
        // Stopped while the keyring answered.
        if (!isCancellation(error)) throw;
        co_return AttemptResult::failed();
    }

    // With link resumption and a usable USB path, USB is tried first, alone.
    const bool usbFirst = usbUsable();
    if (usbFirst) {
        auto overUsb = co_await tryConnect(DialTarget::usb(), Route::usb);
        if (overUsb.kind == Kind::connected) co_return overUsb;
        helloClaimed_ = false;
    }

    // The addresses the user gave and the last address, dialled at once.
    Targets primary;
    std::optional<HostPort> custom;
    if (phone_.customAddress) custom = PhoneAddress::parse(*phone_.customAddress);
    if (custom) primary.emplace_back(DialTarget::hostPort(*custom), Route::manual);
    if (manual_ && manual_ != custom) primary.emplace_back(DialTarget::hostPort(*manual_), Route::manual);
    const auto& last = phone_.lastAddress;
    const bool lastIsTailscale = last && PhoneAddress::isTailscale(last->host);
    if (last && last != manual_ && last != custom && !lastIsTailscale)
        primary.emplace_back(DialTarget::hostPort(*last), Route::lastKnownAddress);

    // The addresses the phone announced, and a Tailscale last address, after the head start.
    Targets delayed;
    if (lastIsTailscale) delayed.emplace_back(DialTarget::hostPort(*last), Route::lastKnownAddress);
    for (auto& target : knownTargets())
        delayed.emplace_back(std::move(target), Route::knownAddress);

    ResultGroup<AttemptResult> group(strand(), AttemptResult::failed(), log_);
    std::unordered_set<DialTarget> tried;
    auto dial = [&group, self](DialTarget target, Route route) {
        group.add([self, target = std::move(target), route]() { return self->tryConnect(target, route); });
    };
    auto nextCandidate = [&group, self, &tried]() {
        group.add([self, excluding = tried]() { return self->nextCandidate(excluding); });
    };

    for (const auto& [target, route] : primary)
        tried.insert(target);
    for (const auto& [target, route] : primary)
        dial(target, route);
    nextCandidate();
    if (probe_) {
        auto query = makeQuery(); // one nonce for the three sends of this attempt
        group.add([self, query = std::move(query)]() { return self->broadcastChild(query); });
    }
    group.add([self]() { return self->windowChild(); });
    if (!delayed.empty()) group.add([self]() { return self->headStartChild(); });
    group.add([self]() { return self->pokeChild(); });
    // A USB path that becomes usable while the attempt runs is tried at once.
    if (linkResume_ && usb_ && !usbFirst) group.add([self]() { return self->usbWatcherChild(); });

    auto result = AttemptResult::failed();
    for (bool decided = false; !decided;) {
        std::optional<AttemptResult> next;
        try {
            next = co_await group.next();
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            break; // the attempt was cancelled
        }
        if (!next) break;
        switch (next->kind) {
        case Kind::connected:
        case Kind::busy:
        case Kind::updateRequired:
        case Kind::revoked:
        case Kind::poked:
            result = std::move(*next);
            decided = true;
            break;
        case Kind::windowElapsed:
            decided = true;
            break;
        case Kind::headStartElapsed:
            for (const auto& [target, route] : delayed) {
                if (tried.insert(target).second) dial(target, route);
            }
            break;
        case Kind::candidate:
            if (next->target->isUsb()) {
                dial(*next->target, Route::usb);
            } else {
                tried.insert(*next->target);
                dial(*next->target, next->target->serviceName() ? Route::bonjour : Route::broadcast);
                nextCandidate();
            }
            break;
        case Kind::failed:
        case Kind::failedOpeningLink:
            break;
        }
    }

    // Every branch ends before the attempt does. A session that a branch still completed is closed:
    // only the decided result can become the phone session.
    auto left = co_await group.drain();
    for (auto& late : left) {
        if (late.session) {
            co_await shielded(late.session->rpc()->close(CloseReason::local));
            if (auto links = late.session->links()) co_await shielded(links->close());
        }
    }
    co_return result;
}

Awaitable<AttemptResult> SessionManager::broadcastChild(std::optional<Bytes> query) {
    for (const auto delay : broadcastDelays) {
        // An interrupted sleep ends the wait only; cancellation is checked next.
        if (delay > Nanoseconds{0}) co_await sleepUnlessCancelled(*sleeper_, delay);
        const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
        if (cancelled) co_return AttemptResult::failed();
        if (query) co_await probe_->send(*query);
    }
    co_return AttemptResult::failed();
}

Awaitable<AttemptResult> SessionManager::windowChild() {
    // An interrupted sleep counts as the end of the window.
    co_await sleepUnlessCancelled(*sleeper_, attemptWindow_);
    co_return AttemptResult::of(Kind::windowElapsed);
}

Awaitable<AttemptResult> SessionManager::headStartChild() {
    const bool elapsed = co_await sleepUnlessCancelled(*sleeper_, knownAddressDelay);
    co_return AttemptResult::of(elapsed ? Kind::headStartElapsed : Kind::failed);
}

Awaitable<AttemptResult> SessionManager::usbWatcherChild() {
    const auto pin = phone_.pinned();
    if (!pin) co_return AttemptResult::failed();
    auto usable = usb_->usableUpdates(*pin);
    try {
        while (auto up = co_await usable.next())
            if (*up && (!usbPreferred_ || usbPreferred_()))
                co_return AttemptResult::candidate(DialTarget::usb());
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    co_return AttemptResult::failed();
}

Awaitable<AttemptResult> SessionManager::pokeChild() {
    co_await pokes_.wait(consumedPokes_);
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
    co_return AttemptResult::of(cancelled ? Kind::failed : Kind::poked);
}

Awaitable<AttemptResult> SessionManager::tryConnect(DialTarget target, Route route) {
    // This branch closes what it opened even when the attempt has decided meanwhile.
    co_await asio::this_coro::throw_if_cancelled(false);
    AttemptResult result = AttemptResult::failed();
    if (linkResume_) {
        result = co_await connectOverLinks(target, route);
    } else {
        result = co_await connectDirect(target, route);
    }
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
    if (result.kind != Kind::connected && !cancelled) {
        log_.info("session.attempt_failed", LogField::state("route", route),
                  LogField::flag("tailscale",
                                 target.address() && PhoneAddress::isTailscale(target.address()->host)),
                  LogField::state("result", result.kind));
    }
    co_return result;
}

Awaitable<AttemptResult> SessionManager::connectDirect(DialTarget target, Route route) {
    // A record whose fingerprint is not 32 bytes has nothing to pin: it is never dialled.
    const auto pin = phone_.pinned();
    const bool cancelledEarly = isCancelled(co_await asio::this_coro::cancellation_state);
    if (!pin || cancelledEarly) co_return AttemptResult::failed();

    std::shared_ptr<ByteStream> stream;
    auto trust = PeerTrust::pinned(*pin);
    // A dial that the attempt no longer waits for goes on by itself and its stream is closed.
    std::function<void(std::shared_ptr<ByteStream>)> closeLate = [](std::shared_ptr<ByteStream> late) {
        if (late) late->close();
    };
    // Unreachable, timed out, another key than the pinned one, or no longer wanted: the target did
    // not answer.
    try {
        stream =
            co_await detachOnCancel(lateWork_, dialer_->dial(target, std::move(trust)), std::move(closeLate));
    } catch (const TransportError& error) {
        log_.info("session.dial_failed", LogField::state("route", route),
                  LogField::state("error", error.code()));
    } catch (const boost::system::system_error& error) {
        // A cancelled attempt no longer waits for the dial: not a failure of its own.
        if (!isCancellation(error))
            log_.info("session.dial_failed", LogField::id("code", error.code().value()));
    } catch (...) {
        absorbFailure(log_, "session.dial_failed");
    }
    if (!stream) {
        // A dial the attempt stopped waiting for (its window ended, a poke, another target won) says
        // nothing about the address; it goes on by itself and fails by its own time limit if at all.
        const bool givenUp = isCancelled(co_await asio::this_coro::cancellation_state);
        if (route == Route::lastKnownAddress && !givenUp) lastAddressFailed_ = true;
        co_return AttemptResult::failed();
    }
    // Only one Hello at a time: nothing suspends between this test and the claim.
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
    if (helloClaimed_ || cancelled) {
        stream->close();
        co_return AttemptResult::failed();
    }
    helloClaimed_ = true;
    auto result = co_await exchangeHello(std::move(stream), std::move(target), route);
    if (result.kind != Kind::connected) helloClaimed_ = false;
    co_return result;
}

Awaitable<AttemptResult> SessionManager::exchangeHello(std::shared_ptr<ByteStream> stream, DialTarget target,
                                                       Route route, std::shared_ptr<LinkManager> links) {
    auto connection = std::make_shared<EnvelopeConnection>(executor_, stream,
                                                           EnvelopeConnection::defaultIncomingLimits, log_);
    auto rpc = RPCSession::create(executor_, connection, *sleeper_, Liveness::phoneSession(), {}, log_);
    auto nonce = random_->bytes(32);

    VLEnvelope envelope;
    auto& hello = *envelope.mutable_hello();
    hello = makeHello({.device = localInfo_,
                       .capabilities = capabilities_,
                       .offersLinkResume = links != nullptr,
                       .sessionNonce = nonce});
    hello.set_role(role_);

    std::optional<VLEnvelope> reply;
    std::exception_ptr error;
    std::function<void(VLEnvelope)> nothingLate;
    try {
        // The request ends with the session closed below when the attempt no longer waits for it.
        reply = co_await detachOnCancel(
            lateWork_, rpc->request(std::move(envelope), RPCTimeouts::defaultTimeout), nothingLate);
    } catch (...) {
        error = std::current_exception();
    }
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);

    if (reply && reply->has_hello_ack() && !cancelled) {
        // A session over links takes its realtime datagrams over the USB path source's multiplexer
        // while its active link is USB.
        std::function<std::shared_ptr<DatagramMux>()> usbMux;
        if (const auto pin = phone_.pinned(); links && usb_ && pin)
            usbMux = [usb = usb_, pin = *pin] { return usb->realtimeMux(pin); };
        PhoneSession::Parts parts{.executor = executor_,
                                  .rpc = rpc,
                                  .ack = reply->hello_ack(),
                                  .macNonce = std::move(nonce),
                                  .target = std::move(target),
                                  .route = route,
                                  .router = router_,
                                  .dialer = dialer_,
                                  .phoneFingerprint = phone_.pinned(),
                                  .phoneHost = links ? std::nullopt : stream->remoteHost(),
                                  .clock = deviceClock_,
                                  .links = links,
                                  .usbMux = std::move(usbMux),
                                  .log = log_};
        co_return AttemptResult::connected(PhoneSession::make(std::move(parts)));
    }

    auto result = AttemptResult::failed();
    bool closedBeforeReply = false;
    if (reply) {
        if (reply->has_busy()) result = AttemptResult::busy(reply->busy().active_mac_name());
    } else {
        try {
            std::rethrow_exception(error);
        } catch (const RPCError& refused) {
            if (refused.code == v1::VERSION_UNSUPPORTED) result = AttemptResult::of(Kind::updateRequired);
        } catch (const SessionClosed& closed) {
            // The phone ends the connection instead of answering when it no longer knows this computer
            // (it refuses the certificate once the handshake is over). Only its own close counts: a
            // session closed for anything else (bytes that broke the format, a local close), or during
            // a cancelled attempt, is a plain failure.
            if (closed.reason == CloseReason::protocolError) {
                log_.info("session.hello_failed", LogField::state("close", *closed.reason));
            } else {
                closedBeforeReply = true;
                if (closed.reason == CloseReason::peerClosed && !cancelled)
                    result = AttemptResult::of(Kind::revoked);
            }
        } catch (const TransportError& failure) {
            log_.info("session.hello_failed", LogField::state("error", failure.code()));
        } catch (const boost::system::system_error& failure) {
            // A cancelled attempt no longer waits for the Hello: not a failure of its own.
            if (!isCancellation(failure))
                log_.info("session.hello_failed", LogField::id("code", failure.code().value()));
        } catch (...) {
            absorbFailure(log_, "session.hello_failed");
        }
        // Nor does a Hello the attempt stopped waiting for. On the link road only a control stream
        // that could not be opened marks the address.
        if (result.kind == Kind::failed && !closedBeforeReply && !cancelled && !links &&
            route == Route::lastKnownAddress)
            lastAddressFailed_ = true;
    }
    co_await shielded(rpc->close(CloseReason::local));
    co_return result;
}

} // namespace velmora
