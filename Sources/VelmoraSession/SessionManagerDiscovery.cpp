/*
 * Finds the paired phone on the network and turns what it finds into dial targets. Discovered
 * services and probe replies count as the phone only if they prove knowledge of the pairing key,
 * so refreshPairingKey has to have found that key first: without it no service matches, no query
 * is built and no reply verifies. Both sources then fire serviceChanges_, which wakes a
 * nextCandidate waiting for something new. Beside this, a timer raises the multicast hint in the
 * status while nothing has been heard, and the first service or verified reply takes it back.
 */
#include "VelmoraSession/SessionManager.h"

#include "VelmoraCore/ResultGroup.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PresenceToken.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"
#include "VelmoraSession/PhoneAddress.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr std::size_t maxProbeNonces = 4;
constexpr std::size_t maxProbeHits = 4;
constexpr std::size_t probeNonceBytes = 16;
constexpr Nanoseconds multicastTick = std::chrono::seconds(1);

} // namespace

Awaitable<void> SessionManager::refreshPairingKey() {
    // Read once per start: every read of the keyring costs a bus round trip, and the Secret Service
    // client keeps a little memory for each one, which a phone that drops its connections again and
    // again would grow without end. Until the key is found (a keyring still locked at start-up, say)
    // each attempt asks again.
    if (kPair_) co_return;
    kPair_ = co_await registry_->kPair(phone_.deviceID);
}

// The bytes are wiped before the reset, which would otherwise release the key's memory with its
// contents still in it.
void SessionManager::dropPairingKey() {
    if (!kPair_) return;
    VLCrypto::wipe(*kPair_);
    kPair_.reset();
}

std::vector<DialTarget> SessionManager::knownTargets() const {
    std::vector<DialTarget> targets;
    if (!phone_.controlPort || *phone_.controlPort == 0 || !phone_.addresses) return targets;
    for (const auto& host : *phone_.addresses)
        targets.push_back(DialTarget::hostPort({host, *phone_.controlPort}));
    return targets;
}

std::vector<DialTarget> SessionManager::wifiTargets(const std::optional<DialTarget>& first) const {
    // Where the phone may be found over Wi-Fi, most direct first: the target that reached it, the
    // addresses the user gave, its last address, the services and probe replies that prove to be it,
    // then the addresses it announced. Each target once, at its first place.
    std::vector<DialTarget> targets;
    auto add = [&targets](DialTarget target) {
        if (std::ranges::find(targets, target) == targets.end()) targets.push_back(std::move(target));
    };
    if (first) add(*first);
    if (phone_.customAddress)
        if (auto custom = PhoneAddress::parse(*phone_.customAddress)) add(DialTarget::hostPort(*custom));
    if (manual_) add(DialTarget::hostPort(*manual_));
    if (phone_.lastAddress) add(DialTarget::hostPort(*phone_.lastAddress));
    // The proof is checked at every call, because the token is matched against the present time
    // and the key may have been found after the list came in.
    for (const auto& service : services_)
        if (answersForPhone(service)) add(DialTarget::service(service.name));
    for (const auto& hit : probeHits_)
        add(DialTarget::hostPort(hit));
    for (auto& known : knownTargets())
        add(std::move(known));
    return targets;
}

bool SessionManager::answersForPhone(const DiscoveredService& service) const {
    if (service.txt.empty()) return false;
    const auto version = service.txt.find("v");
    if (version == service.txt.end() || version->second != "1") return false;
    const auto token = service.txt.find("t");
    if (token == service.txt.end()) return false;
    const auto bytes = fromHex(token->second);
    if (!bytes || !kPair_) return false;
    return PresenceToken::matches(*bytes, *kPair_, deviceClock_->wallMillis());
}

void SessionManager::servicesChanged(std::vector<DiscoveredService> list) {
    const auto withToken = std::ranges::count_if(list, [](const auto& s) { return s.txt.contains("t"); });
    const auto matched = std::ranges::count_if(list, [this](const auto& s) { return answersForPhone(s); });
    log_.info("discovery.services", LogField::count("n", list.size()),
              LogField::count("withToken", withToken), LogField::count("matched", matched),
              LogField::flag("kPair", kPair_.has_value()));
    const bool seen = !list.empty();
    services_ = std::move(list);
    // Any service, the phone's or not, shows that multicast gets through; an empty list proves
    // nothing and leaves both flags alone.
    if (seen) {
        servicesSeen_ = true;
        setMulticastBlocked(false);
    }
    serviceChanges_.fire();
}

Awaitable<AttemptResult> SessionManager::nextCandidate(std::unordered_set<DialTarget> excluding) {
    for (;;) {
        const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
        if (cancelled) co_return AttemptResult::failed();
        // Taken before the lists are searched, so that the wait below counts from what this round
        // has seen.
        const auto generation = serviceChanges_.generation();
        for (const auto& service : services_) {
            auto target = DialTarget::service(service.name);
            if (answersForPhone(service) && !excluding.contains(target))
                co_return AttemptResult::candidate(std::move(target));
        }
        for (const auto& hit : probeHits_) {
            auto target = DialTarget::hostPort(hit);
            if (!excluding.contains(target)) co_return AttemptResult::candidate(std::move(target));
        }
        co_await serviceChanges_.wait(generation);
    }
}

std::optional<Bytes> SessionManager::makeQuery() {
    if (!kPair_) return std::nullopt;
    auto nonce = random_->bytes(probeNonceBytes);
    probeNonces_.push_back(nonce);
    // With five nonces held, the range from begin to end minus four is the first one alone; a
    // reply to that query no longer verifies.
    if (probeNonces_.size() > maxProbeNonces)
        probeNonces_.erase(probeNonces_.begin(), probeNonces_.end() - maxProbeNonces);
    const auto hour = PresenceToken::hour(deviceClock_->wallMillis());
    auto tag = DiscoveryCrypto::queryTag(*kPair_, hour, nonce);
    return DiscoveryCodec::encode(DiscoveryQuery{DiscoveryKind::paired, std::move(nonce), {std::move(tag)}});
}

void SessionManager::probeReplied(const ProbeReply& reply) {
    const auto decoded = DiscoveryCodec::decodeReply(reply.data);
    const auto verified = [&] {
        if (!decoded || decoded->kind != DiscoveryKind::paired || !kPair_) return false;
        // A reply is tried against every nonce still held, so it may answer a query sent before
        // the latest. The control port is an input to the proof, which ties the port dialled later
        // to the key as well.
        return std::ranges::any_of(probeNonces_, [&](const Bytes& nonce) {
            return VLCrypto::equal(decoded->value,
                                   DiscoveryCrypto::replyProof(*kPair_, nonce, decoded->controlPort));
        });
    }();
    if (!verified) {
        unverifiedReply_.info("discovery.broadcast_reply", LogField::flag("verified", false));
        return;
    }
    HostPort hit{reply.host, decoded->controlPort};
    // Looked up before the erase, or each repeat of a known address would be logged as new.
    const bool known = std::ranges::find(probeHits_, hit) != probeHits_.end();
    // Erasing and inserting at the front moves a repeated hit up without a duplicate: A, B, C, D
    // and a reply from C give C, A, B, D; a new E then gives E, C, A, B.
    std::erase(probeHits_, hit);
    probeHits_.insert(probeHits_.begin(), std::move(hit));
    if (probeHits_.size() > maxProbeHits) probeHits_.resize(maxProbeHits);
    if (!known) log_.info("discovery.broadcast_reply", LogField::flag("verified", true));
    servicesSeen_ = true;
    setMulticastBlocked(false);
    serviceChanges_.fire();
}

void SessionManager::setMulticastBlocked(bool blocked) {
    auto status = status_.value();
    if (status.multicastLikelyBlocked == blocked) return;
    status.multicastLikelyBlocked = blocked;
    status_.publish(std::move(status));
}

void SessionManager::armMulticastTimer() {
    auto self = shared_from_this();
    multicastTimer_ = Task::spawnOn(strand(), [self]() { return self->multicastHint(); });
}

Awaitable<void> SessionManager::multicastHint() {
    // Runs on the actor, so the look at the state and the publish that follows are one step: a
    // connected status published in between can never be overwritten by a stale one.
    co_await sleeper_->sleep(multicastTimeout_);
    // Looks again every second, as the connection may drop or the last address may fail after the
    // first check.
    for (;;) {
        const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
        if (cancelled) co_return;
        auto status = status_.value();
        // A last address that has not failed is a road to the phone still open without multicast,
        // so the hint waits.
        const bool lastAddressDoubtful = lastAddressFailed_ || !phone_.lastAddress;
        if (!servicesSeen_ && !status.state.is<ConnectionState::Connected>() && lastAddressDoubtful &&
            !status.multicastLikelyBlocked) {
            status.multicastLikelyBlocked = true;
            status_.publish(std::move(status));
        }
        co_await sleeper_->sleep(multicastTick);
    }
}

Awaitable<bool> SessionManager::sleepOrPoke(Nanoseconds duration) {
    // Counts from the last consumed poke and not from now, so a poke that came between two calls
    // still ends this wait.
    const auto since = consumedPokes_;
    auto self = shared_from_this();
    ResultGroup<bool> group(strand(), false, log_);
    group.add([self, duration]() -> Awaitable<bool> {
        co_await sleepUnlessCancelled(*self->sleeper_, duration);
        co_return false;
    });
    group.add([self, since]() -> Awaitable<bool> {
        co_await self->pokes_.wait(since);
        // A wait ended by cancellation must not pass for a poke.
        const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
        co_return !cancelled;
    });
    bool poked = false;
    try {
        poked = (co_await group.next()).value_or(false);
    } catch (const boost::system::system_error& error) {
        // Cancelled: not poked.
        if (!isCancellation(error)) throw;
    }
    co_await group.drain();
    // Pokes up to this moment are all spent, also those that came during the drain: if the count
    // went from 3 to 5, the next call waits for one after 5.
    consumedPokes_ = pokes_.generation();
    co_return poked;
}

} // namespace velmora
