/*
 * Finds a phone, dials it without a pin, hands the stream to MacPairing, then stores the resulting
 * record and key, publishing its progress as phases. The calls that start a flow hop onto the
 * actor's strand, begin a task and return without waiting for the pairing; cancel() also joins the
 * tasks. The QR flow repeats rotations, each racing a search for the code's phone against a timer;
 * the code flow first collects candidates, then dials the picked one and waits for the user's
 * comparison. Both end in finish(). Starting a flow retires the one before it, which may still be
 * unwinding, so the flows test for cancellation between steps.
 */
#include "VelmoraSession/PairingCoordinator.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/ResultGroup.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"
#include "VelmoraSession/MacPairing.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/RPCSession.h"
#include "VelmoraTransport/TransportError.h"

#include <algorithm>

namespace velmora {

namespace {

// The TXT key under which a phone announces the session id of the code it scanned, or its own
// pairing id while it offers pairing by code.
const std::string pairingSidKey = "ps";

// True for bytes of the form 10xxxxxx. In a two-byte character C3 A9, the A9 is a continuation
// byte and the C3 is not.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string PairingCandidate::shortID() const {
    // The last four characters, never cutting a UTF-8 sequence.
    std::size_t start = sid.size();
    // Walks backwards and counts a character only on reaching its first byte. A sid of "aébcd"
    // stops at the lead byte of é and gives "éBCD"; a sid with fewer than four characters is taken
    // whole.
    for (int characters = 0; characters < 4 && start > 0;) {
        --start;
        if (!isContinuationByte(sid[start])) ++characters;
    }
    std::string tail = sid.substr(start);
    // Only ASCII letters are raised, so bytes of longer UTF-8 sequences pass through unchanged.
    for (auto& c : tail) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return tail;
}

// The coordinator has to be owned by a shared_ptr, because its methods call shared_from_this() to
// keep it alive while their tasks run.
std::shared_ptr<PairingCoordinator> PairingCoordinator::create(const Executor& executor,
                                                               Dependencies dependencies) {
    return std::make_shared<PairingCoordinator>(executor, std::move(dependencies));
}

PairingCoordinator::PairingCoordinator(const Executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), deps_(std::move(dependencies)),
      macFingerprint_(deps_.identity->fingerprint()) {}

// Flows.

void PairingCoordinator::retireTask() {
    // The flow being replaced is cancelled at once (its pending comparison, if any, ends as no) and
    // awaited by cancel().
    std::erase_if(retired_, [](const Task& task) { return task.done(); });
    // Cancelling only asks the flow to end. Its handle is kept because it may still have a
    // connection to close or children to wait for when the next flow begins.
    if (task_.valid()) {
        task_.cancel();
        retired_.push_back(std::move(task_));
    }
    answerPending(false);
}

template <class Body>
void PairingCoordinator::beginTask(Body body) {
    // The body may start running at once, on this strand.
    task_ = Task::spawnOn(strand(), std::move(body));
}

void PairingCoordinator::answerPending(bool accept) {
    // The slot is emptied before the promise is resolved, so a second answer finds nothing to
    // resolve. With no comparison waiting, the call does nothing.
    if (auto pending = std::exchange(answer_, std::nullopt)) pending->resolve(accept);
}

Awaitable<void> PairingCoordinator::startQR(Nanoseconds rotateEvery) {
    auto self = shared_from_this();
    return onActor([self, rotateEvery]() -> Awaitable<void> {
        // Retiring comes first: it moves the running task out of task_, which beginTask then
        // overwrites. The reverse order would cancel the new flow.
        self->retireTask();
        self->beginTask([self, rotateEvery]() { return self->rotations(rotateEvery); });
        co_return;
    });
}

Awaitable<void> PairingCoordinator::cancel() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        // The handles leave the members before the first suspension, so a flow started during the
        // joins below is not among those ended here.
        std::vector<Task> ending = std::exchange(self->retired_, {});
        if (self->task_.valid()) ending.push_back(std::move(self->task_));
        // All tasks are cancelled before any is joined, so they unwind side by side and not one
        // after another.
        for (const auto& task : ending)
            task.cancel();
        self->answerPending(false);
        // The phase is cleared before the joins, so observers need not wait for connections to
        // close.
        self->phase_.publish(std::nullopt);
        for (const auto& task : ending)
            co_await task.join();
    });
}

Awaitable<std::vector<Bytes>> PairingCoordinator::pairNonces() {
    auto self = shared_from_this();
    // The list is copied on the strand, where pairQuery changes it.
    return onActor([self]() -> Awaitable<std::vector<Bytes>> { co_return self->pairNonces_; });
}

// QR rotations.

Awaitable<void> PairingCoordinator::rotations(Nanoseconds rotateEvery) {
    // Cancellation is checked at each step, so that what a step owes (closing a connection, waiting
    // for its children) still happens.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        // False means that no phone was connected, so the next pass shows a new code. True ends
        // the flow, whether the pairing succeeded, failed or was cancelled.
        const bool over = co_await rotation(rotateEvery);
        if (over) co_return;
    }
}

Awaitable<bool> PairingCoordinator::rotation(Nanoseconds rotateEvery) {
    // A new secret and session id every rotation; the old ones are forgotten with it.
    auto payload = QRPayload::generate(deps_.macName, macFingerprint_, *deps_.random);
    // The cast drops any fraction, so 90.9 s is published as 90. The timer below still uses the
    // full duration.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rotateEvery).count();
    phase_.publish(Phase::showingQR(payload.uri(), seconds));

    // The search races the rotation's timer. Once a phone is connected, the timer no longer matters:
    // the exchange runs to its end outside the race.
    auto self = shared_from_this();
    ResultGroup<Found> race(strand(), Found{}, deps_.log);
    race.add([self, payload]() { return self->findAndConnect(payload); });
    race.add([self, rotateEvery]() -> Awaitable<Found> {
        co_await self->deps_.sleeper->sleep(rotateEvery);
        // The timer reports its win as a result without a stream, which is what the code after the
        // race tests.
        co_return Found{nullptr, std::nullopt, true};
    });
    Found first;
    // A cancelled wait must not leave the function here, because the children still have to be
    // drained; first then simply stays empty.
    try {
        auto value = co_await race.next();
        if (value) first = std::move(*value);
    } catch (const boost::system::system_error& error) {
        // Cancelled: nothing found.
        if (!isCancellation(error)) throw;
    }
    // The losing child may still have produced a result. A dial that completes just as the timer
    // wins leaves an open stream that nobody will use, so it is closed here.
    auto left = co_await race.drain();
    for (const auto& late : left) {
        if (late.stream) late.stream->close();
    }
    // This covers both the timer's win and a cancellation; in the second case the check in
    // rotations() ends the loop before another code is shown.
    if (!first.stream) co_return false;
    // The stream does not belong to an RPC session yet, so a cancelled flow has to close it
    // itself.
    if (isCancelled(co_await asio::this_coro::cancellation_state)) {
        first.stream->close();
        co_return true;
    }

    phase_.publish(Phase::waitingForPhoneConfirmation());
    // The dereference relies on findAndConnect, which returns a stream only after its
    // peerFingerprint() gave a value.
    const auto phone = *first.stream->peerFingerprint();
    auto rpc =
        RPCSession::create(executor_,
                           std::make_shared<EnvelopeConnection>(
                               executor_, first.stream, EnvelopeConnection::defaultIncomingLimits, deps_.log),
                           *deps_.sleeper, std::nullopt, {}, deps_.log);
    MacPairing pairing(macFingerprint_, deps_.macName, deps_.macModel, *deps_.random, *deps_.sleeper,
                       RPCTimeouts::pairing, deps_.log);
    // No close follows, since the exchange takes over the session and closes it at its own exits.
    auto result = co_await pairing.pairWithQR(std::move(rpc), phone, payload);
    // A cancelled exchange stores and publishes nothing: whoever cancelled has moved on.
    if (!isCancelled(co_await asio::this_coro::cancellation_state)) co_await finish(std::move(result));
    // One connected phone uses up the code: even a failed exchange ends the flow and does not lead
    // to another rotation.
    co_return true;
}

// Searches and dials until a stream with a recorded key is open or the task is cancelled. It has
// no time limit of its own; the timer in rotation() bounds it.
Awaitable<PairingCoordinator::Found> PairingCoordinator::findAndConnect(QRPayload payload) {
    for (;;) {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return Found{};
        auto target = co_await findQRPhone(payload);
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return Found{};
        if (target) {
            std::shared_ptr<ByteStream> stream;
            bool denied = false;
            try {
                // No key is known to pin yet, so the peer's key is accepted and recorded. The
                // exchange later ties that fingerprint to the code's secret.
                stream = co_await deps_.dialer->dial(*target, PeerTrust::acceptAnyAndRecord());
            } catch (const TransportError& error) {
                // A co_await cannot stand in a catch handler, so the denial is only noted here and
                // published after the cancellation check further down.
                denied = error.code() == TransportError::Code::localNetworkDenied;
                deps_.log.info("pairing.dial_failed", LogField::state("error", error.code()));
            } catch (...) {
                // Any other failure: search again after the pause.
                absorbFailure(deps_.log, "pairing.dial_failed");
            }
            if (stream && stream->peerFingerprint()) co_return Found{std::move(stream), std::move(target)};
            // Without the phone's recorded key there is nothing to pair with: handled as a failed dial.
            if (stream) stream->close();
            // Publishing this phase does not stop the search: after the pause the same code is
            // tried again, and a later dial can still succeed within this rotation.
            if (denied && !isCancelled(co_await asio::this_coro::cancellation_state))
                phase_.publish(Phase::localNetworkBlocked());
        }
        // Nothing found (both finders ended) or the dial failed: pause, then search again for the
        // same code.
        co_await deps_.sleeper->sleep(retryPause);
    }
}

Awaitable<std::optional<DialTarget>> PairingCoordinator::findQRPhone(const QRPayload& payload) {
    auto self = shared_from_this();
    ResultGroup<std::optional<DialTarget>> finders(strand(), std::nullopt, deps_.log);
    finders.add([self, payload]() { return self->bonjourTarget(payload); });
    // The probe is optional; without one the Bonjour finder works alone.
    if (deps_.probe) finders.add([self, payload]() { return self->broadcastTarget(payload); });
    std::optional<DialTarget> found;
    try {
        // The first target found wins. A finder that ends empty-handed does not end the search:
        // the loop continues until the other also ends and next() gives nothing.
        while (!found) {
            auto next = co_await finders.next();
            if (!next) break;
            found = std::move(*next);
        }
    } catch (const boost::system::system_error& error) {
        // Cancelled: nothing found.
        if (!isCancellation(error)) throw;
    }
    // With throwing on, a task already cancelled would throw at the next co_await and skip the
    // drain, leaving finders running. The setting is therefore saved, switched off for the drain
    // and put back for the caller.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await finders.drain();
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return found;
}

Awaitable<std::optional<DialTarget>> PairingCoordinator::bonjourTarget(QRPayload payload) {
    auto lists = deps_.discovery->browse();
    const auto sid = payload.sidHex();
    for (;;) {
        auto list = co_await lists.next();
        // The end of the browse stream counts as nothing found by this finder, and findQRPhone
        // goes on waiting for the other one.
        if (!list) co_return std::nullopt;
        for (const auto& service : *list) {
            // Exact, case-sensitive: the phone repeats the lowercase text of the code it scanned. The
            // match proves nothing by itself: a service copying the id is dialled too, and then fails
            // the exchange, whose proofs need the code's secret.
            auto ps = service.txt.find(pairingSidKey);
            if (ps != service.txt.end() && ps->second == sid) co_return DialTarget::service(service.name);
        }
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    }
}

Awaitable<std::optional<DialTarget>> PairingCoordinator::broadcastTarget(QRPayload payload) {
    // The sender is awaited on every exit, also when this finder is cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    // The reply stream is opened before the sender starts, so even an answer to the first query
    // has somewhere to arrive.
    auto replies = deps_.probe->replies();
    auto send = [self, payload]() -> Awaitable<void> {
        for (;;) {
            // Each query has a fresh nonce, which pairQuery records before the datagram is sent,
            // so it is already known when a reply comes. If encoding fails, this turn sends
            // nothing and the loop carries on.
            if (auto query = self->pairQuery(payload)) co_await self->deps_.probe->send(std::move(*query));
            co_await self->deps_.sleeper->sleep(queryInterval);
        }
    };
    Task sender = Task::spawnOn(strand(), std::move(send));

    std::optional<DialTarget> found;
    while (!found) {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) break;
        std::optional<ProbeReply> reply;
        try {
            reply = co_await replies.next();
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            break; // cancelled
        }
        // An empty reply means that the stream has ended. Cancellation is tested again because it
        // may have come during the wait.
        if (!reply || isCancelled(co_await asio::this_coro::cancellation_state)) break;
        found = matchQRReply(*reply, payload);
    }
    // The sender's loop has no end of its own, so it must be cancelled before the join, which
    // would otherwise wait forever.
    sender.cancel();
    co_await shielded(sender.join());
    co_return found;
}

std::optional<DialTarget> PairingCoordinator::matchQRReply(const ProbeReply& reply,
                                                           const QRPayload& payload) const {
    // Malformed, foreign and stale replies are skipped without a trace.
    const auto decoded = DiscoveryCodec::decodeReply(reply.data);
    if (!decoded || decoded->kind != DiscoveryKind::qrPairing) return std::nullopt;
    // A reply may answer an earlier query than the latest, so each kept nonce is tried. Nonces
    // left from a previous rotation do no harm to the match, as the proof is checked with the
    // current code's secret.
    for (const auto& nonce : pairNonces_) {
        // The control port goes into the check, so a proof made for one port does not match a
        // reply that names another.
        if (DiscoveryCrypto::pairProofMatches(decoded->value, payload.secret, nonce, decoded->controlPort))
            return DialTarget::hostPort(HostPort{reply.host, decoded->controlPort});
    }
    return std::nullopt;
}

std::optional<Bytes> PairingCoordinator::pairQuery(const QRPayload& payload) {
    Bytes nonce = deps_.random->bytes(DiscoveryCodec::nonceBytes);
    pairNonces_.push_back(nonce);
    // Drops the oldest entries and keeps the last keptNonces. With one too many, the end of the
    // range is the second element, so just the first goes. A reply to a dropped nonce no longer
    // matches.
    if (pairNonces_.size() > keptNonces)
        pairNonces_.erase(pairNonces_.begin(), pairNonces_.end() - static_cast<std::ptrdiff_t>(keptNonces));
    // The tag has to be computed before the nonce is moved into the query below.
    Bytes tag = DiscoveryCrypto::pairTag(payload.secret, nonce);
    return DiscoveryCodec::encode(
        DiscoveryQuery{DiscoveryKind::qrPairing, std::move(nonce), {std::move(tag)}});
}

// Turns the exchange's result into the final phase of either flow. The callers test for
// cancellation first, since this writes to the registry.
Awaitable<void> PairingCoordinator::finish(PairingResult result) {
    if (!result) {
        phase_.publish(Phase::failed(result.error()));
        co_return;
    }
    const auto& outcome = *result;
    const auto fingerprint = outcome.phoneFingerprint.bytes();
    // No last address is recorded: the pairing connection is not an established session, which is
    // what that field stands for.
    PairedPhone phone(outcome.phoneFingerprint.deviceID(), outcome.phoneName, outcome.phoneModel,
                      Bytes(fingerprint.begin(), fingerprint.end()), std::nullopt,
                      PairedPhone::pairedAtFromWallMillis(deps_.deviceClock->wallMillis()));
    // The keyring and the phones file are written off the strand. A failure there is the user's to
    // know: the phone would be forgotten at the next start.
    bool stored = false;
    try {
        co_await deps_.registry->add(phone, outcome.kPair);
        // Reached only when add() returned normally. After any exception the flag stays false and
        // the phase becomes storageFailed, although the exchange itself succeeded.
        stored = true;
    } catch (const RegistryError& error) {
        deps_.log.warn("pairing.store_failed", LogField::state("error", error.code()),
                       LogField::id("errno", error.systemError()));
    } catch (const SecureStoreError& error) {
        deps_.log.warn("pairing.store_failed", LogField::id("keyring", error.failureCode()));
    } catch (...) {
        absorbFailure(deps_.log, "pairing.store_failed");
    }
    phase_.publish(stored ? Phase::paired(std::move(phone))
                          : Phase::failed(MacPairingFailure::storageFailed));
}

// Code flow.

Awaitable<void> PairingCoordinator::startCodeSearch() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        self->retireTask();
        // The old candidates go before the new search begins, because its body may run at once and
        // add to the list.
        self->candidates_.clear();
        self->phase_.publish(Phase::choosingPhone({}));
        self->beginTask([self]() { return self->codeSearch(); });
        co_return;
    });
}

Awaitable<void> PairingCoordinator::codeSearch() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    ResultGroup<bool> searches(strand(), false, deps_.log);
    searches.add([self]() { return self->searchServices(); });
    if (deps_.probe) searches.add([self]() { return self->searchBroadcast(); });
    try {
        // The results carry no information, as the searches deliver through addCandidate. The loop
        // only waits until each has ended or the flow is cancelled.
        for (;;) {
            auto searched = co_await searches.next();
            if (!searched) break;
        }
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    co_await searches.drain();
}

Awaitable<bool> PairingCoordinator::searchServices() {
    auto lists = deps_.discovery->browse();
    for (;;) {
        auto list = co_await lists.next();
        if (!list) co_return true;
        for (const auto& service : *list) {
            auto ps = service.txt.find(pairingSidKey);
            // A service without this key is not offering a pairing and is passed over.
            if (ps == service.txt.end()) continue;
            // A retired search can still wake with a list in hand. Without this check it would add
            // its finds to the list its successor has just cleared.
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return true;
            addCandidate(PairingCandidate{ps->second, DialTarget::service(service.name)});
        }
    }
}

Awaitable<bool> PairingCoordinator::searchBroadcast() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    auto replies = deps_.probe->replies();
    auto send = [self]() -> Awaitable<void> {
        for (;;) {
            // Unlike the QR query, this one carries no tag, because no secret is shared yet. Its
            // nonce is not kept, since replies are not matched against it.
            DiscoveryQuery query{
                DiscoveryKind::pairingMode, self->deps_.random->bytes(DiscoveryCodec::nonceBytes), {}};
            if (auto datagram = DiscoveryCodec::encode(query))
                co_await self->deps_.probe->send(std::move(*datagram));
            co_await self->deps_.sleeper->sleep(queryInterval);
        }
    };
    Task sender = Task::spawnOn(strand(), std::move(send));
    for (;;) {
        std::optional<ProbeReply> reply;
        try {
            reply = co_await replies.next();
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            break; // cancelled
        }
        if (!reply || isCancelled(co_await asio::this_coro::cancellation_state)) break;
        const auto decoded = DiscoveryCodec::decodeReply(reply->data);
        // Undecodable replies and those meant for the QR search are skipped, and listening goes
        // on.
        if (!decoded || decoded->kind != DiscoveryKind::pairingMode) continue;
        // The value becomes hex text to serve as the sid. A phone found by both searches is listed
        // once if this text equals its TXT entry.
        addCandidate(PairingCandidate{hex(decoded->value),
                                      DialTarget::hostPort(HostPort{reply->host, decoded->controlPort})});
    }
    sender.cancel();
    co_await shielded(sender.join());
    co_return true;
}

void PairingCoordinator::addCandidate(PairingCandidate candidate) {
    // Told apart by sid alone, in the order found; the list is capped, since anyone on the network
    // can announce phones.
    const bool known = std::any_of(candidates_.begin(), candidates_.end(),
                                   [&](const PairingCandidate& c) { return c.sid == candidate.sid; });
    // The first find keeps its place and its target: a later one with the same sid is dropped even
    // if it offers another route to the phone.
    if (known || candidates_.size() >= maxCandidates) return;
    candidates_.push_back(std::move(candidate));
    phase_.publish(Phase::choosingPhone(candidates_));
}

Awaitable<void> PairingCoordinator::pick(PairingCandidate candidate) {
    auto self = shared_from_this();
    // The text is ignored because codeFlow has already published it in the comparingCode phase.
    // The returned wait ends when answerCode resolves it.
    ConfirmText waitForUser = [self](std::string) { return self->waitForAnswer(); };
    return startCode(std::move(candidate.target), std::move(waitForUser));
}

Awaitable<void> PairingCoordinator::startCode(DialTarget target, ConfirmText confirm) {
    auto self = shared_from_this();
    return onActor([self, target = std::move(target), confirm = std::move(confirm)]() -> Awaitable<void> {
        // This also ends a candidate search still running, so its later finds cannot replace the
        // phases of this flow.
        self->retireTask();
        self->beginTask([self, target, confirm]() { return self->codeFlow(target, confirm); });
        co_return;
    });
}

Awaitable<void> PairingCoordinator::answerCode(bool accept) {
    auto self = shared_from_this();
    return onActor([self, accept]() -> Awaitable<void> {
        // An answer that arrives when no comparison is waiting is ignored and not saved for a
        // later one.
        self->answerPending(accept);
        co_return;
    });
}

Awaitable<void> PairingCoordinator::codeFlow(DialTarget target, ConfirmText confirm) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Any failure to connect is reported below; it is not retried.
    std::shared_ptr<ByteStream> stream;
    try {
        stream = co_await deps_.dialer->dial(target, PeerTrust::acceptAnyAndRecord());
    } catch (const TransportError& error) {
        deps_.log.info("pairing.dial_failed", LogField::state("error", error.code()));
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error))
            deps_.log.info("pairing.dial_failed", LogField::id("code", error.code().value()));
    } catch (...) {
        absorbFailure(deps_.log, "pairing.dial_failed");
    }
    // Tested before the failure check, so a cancelled dial is not published as a failed pairing.
    if (isCancelled(co_await asio::this_coro::cancellation_state)) {
        if (stream) stream->close();
        co_return;
    }
    // A failed dial and a stream without a recorded key end alike, as protocolError; past this
    // point the fingerprint can be dereferenced.
    if (!stream || !stream->peerFingerprint()) {
        if (stream) stream->close();
        phase_.publish(Phase::failed(MacPairingFailure::protocolError));
        co_return;
    }

    const auto phone = *stream->peerFingerprint();
    auto rpc =
        RPCSession::create(executor_,
                           std::make_shared<EnvelopeConnection>(
                               executor_, stream, EnvelopeConnection::defaultIncomingLimits, deps_.log),
                           *deps_.sleeper, std::nullopt, {}, deps_.log);
    MacPairing pairing(macFingerprint_, deps_.macName, deps_.macModel, *deps_.random, *deps_.sleeper,
                       RPCTimeouts::pairing, deps_.log);
    auto self = shared_from_this();
    MacPairing::ConfirmCode compare = [self, confirm](std::uint32_t code) -> Awaitable<bool> {
        // A retired flow may still reach the comparison. Answering no here keeps its code from
        // replacing the phase of the flow that followed.
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return false;
        auto text = PairingCrypto::formatSAS(code);
        // The code is published before the wait begins, so the user has something to compare. It
        // is also the last use of the text before it is moved away.
        self->phase_.publish(Phase::comparingCode(text));
        co_return co_await confirm(std::move(text));
    };
    auto result = co_await pairing.pairWithCode(std::move(rpc), phone, compare);
    if (!isCancelled(co_await asio::this_coro::cancellation_state)) co_await finish(std::move(result));
}

Awaitable<bool> PairingCoordinator::waitForAnswer() {
    // On the strand, in the flow's task.
    Promise<bool> answer;
    // A comparison still waiting is replaced: its answer is no.
    if (auto previous = std::exchange(answer_, answer)) previous->resolve(false);
    bool accepted = false;
    try {
        accepted = co_await answer.take();
    } catch (const boost::system::system_error& error) {
        // A cancelled comparison is answered no.
        if (!isCancellation(error)) throw;
    }
    // Clears the slot only if it still holds this promise. A newer comparison may have taken it
    // meanwhile, and erasing that one would leave its waiter without an answer.
    if (answer_ && answer_->sameAs(answer)) answer_.reset();
    co_return accepted;
}

} // namespace velmora
