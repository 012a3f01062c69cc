/*
 * Keeps one link, the session it was made for and a table of three handlers behind one mutex.
 * `acquire` either swaps a handler into the running link's table or closes what is there and
 * builds anew, after which a coroutine on the link's queue switches its transport. Inbound
 * datagrams reach `route`, which copies the handlers under the mutex and calls them outside it.
 * References taken out of the hub move into locals that outlive the lock.
 */
#include "FeatureMirroring/RealtimeHub.h"

namespace velmora {

namespace {

// Indexes the handler arrays: mirror 0, camera 1, microphone 2. Both arrays hold three entries, so
// a further user needs them enlarged too.
std::size_t slot(RealtimeHub::User user) {
    return static_cast<std::size_t>(user);
}

std::optional<std::string> hostOf(const PhoneSession& session) {
    if (session.phoneHost()) return session.phoneHost();
    if (const auto* address = session.target().address()) return address->host;
    return std::nullopt;
}

// A port above 65535 is no port: such a session has no network road, never a wrong one.
bool networkRoad(const PhoneSession& session) {
    const auto port = session.ack().rt_port();
    return port != 0 && port <= 65'535 && hostOf(session).has_value();
}

} // namespace

std::shared_ptr<RealtimeHub> RealtimeHub::create(RealtimeLinkFactory makeLink) {
    return std::make_shared<RealtimeHub>(std::move(makeLink));
}

RealtimeHub::RealtimeHub(RealtimeLinkFactory makeLink) : makeLink_(std::move(makeLink)) {}

bool RealtimeHub::available(const PhoneSession& session) {
    return networkRoad(session) || session.realtimeUSB() != nullptr;
}

std::shared_ptr<RealtimeLink> RealtimeHub::acquire(User user, const std::shared_ptr<PhoneSession>& session,
                                                   Handler handler) {
    // Declared before the lock, so that what is let go of is destroyed after it is released.
    Retired retired;
    std::shared_ptr<const Handler> replaced;
    std::lock_guard lock(lock_);
    // Sessions match by object identity. An expired one locks to null and never matches, so its
    // link is closed below and a new one made.
    if (link_ && session && session_.lock() == session) {
        replaced = std::exchange(handlers_[slot(user)], std::make_shared<const Handler>(std::move(handler)));
        return link_;
    }
    // Also reached with a null session, which therefore closes the link for every user; the others
    // must acquire again.
    retired = closeLocked();
    if (!session || !available(*session)) return nullptr;

    const bool network = networkRoad(*session);
    const auto host = network ? hostOf(*session) : std::nullopt;
    // The cast cannot truncate, because `networkRoad` has bounded the port: unchecked, 70,000
    // would become 4,464.
    const auto port = network ? static_cast<std::uint16_t>(session->ack().rt_port()) : std::uint16_t{0};
    // The counter belongs to the session, so that no two links of one session ever repeat a value;
    // the link keeps the session (and so its counter) alive.
    std::shared_ptr<RealtimeCounter> counter(session, &session->realtimeCounter());
    // Weak, because the hub owns the link that is given this callback. `weak_from_this` is empty
    // unless a shared_ptr owns the hub, as `create` arranges.
    auto inbound = [weak = weak_from_this()](RtType type, ByteView payload, RtStream stream) {
        if (auto hub = weak.lock()) hub->route(type, payload, stream);
    };
    auto link = makeLink_(host, port, session->realtimeKeys(), session->sessionToken(),
                          session->realtimeUSB(), std::move(counter), std::move(inbound));
    if (!link) return nullptr;
    link_ = link;
    session_ = session;
    handlers_[slot(user)] = std::make_shared<const Handler>(std::move(handler));
    link_->start();
    followLocked(session, link_);
    return link_;
}

void RealtimeHub::followLocked(const std::shared_ptr<PhoneSession>& session,
                               const std::shared_ptr<RealtimeLink>& link) {
    follower_.cancel();
    follower_ = Task();
    const auto& links = session->links();
    if (!links) return;
    auto updates = std::make_shared<AsyncStream<std::optional<VLLinkKind>>>(links->activeLinkUpdates());
    // Holds the link weakly: the hub owns it, and its last reference must not end on its own queue.
    follower_ = Task::spawn(link->queue(),
                            [updates, weakSession = std::weak_ptr<PhoneSession>(session),
                             weakLink = std::weak_ptr<RealtimeLink>(link)]() -> Awaitable<void> {
                                // The outer optional is empty when the stream ends, which ends the
                                // task; the inner one is empty for an update without a link kind,
                                // which leaves the link where it is.
                                while (auto kind = co_await updates->next()) {
                                    if (!*kind) continue;
                                    auto followed = weakSession.lock();
                                    auto moved = weakLink.lock();
                                    if (!followed || !moved) co_return;
                                    moved->useUSB(**kind == v1::USB ? followed->realtimeUSB() : nullptr);
                                }
                            });
}

void RealtimeHub::release(User user) {
    // Declared before the lock, so that what is let go of is destroyed after it is released.
    Retired retired;
    std::shared_ptr<const Handler> released;
    std::lock_guard lock(lock_);
    released = std::move(handlers_[slot(user)]);
    // One remaining handler keeps the link open: with mirror and camera registered, releasing the
    // camera returns here, and releasing the mirror afterwards closes the link.
    for (const auto& h : handlers_)
        if (h) return;
    retired = closeLocked();
}

std::shared_ptr<RealtimeLink> RealtimeHub::currentLink() const {
    std::lock_guard lock(lock_);
    return link_;
}

RealtimeHub::Retired RealtimeHub::closeLocked() {
    // The caller holds `lock_`. With no link this does no harm, so a release with nothing
    // registered is fine.
    follower_.cancel();
    if (link_) link_->close();
    session_.reset();
    return {std::move(link_), std::exchange(handlers_, {}), std::move(follower_)};
}

// The copies keep the handlers alive during the calls, so a handler copied here may still run just
// after `release` has returned.
void RealtimeHub::route(RtType type, ByteView payload, RtStream stream) {
    std::shared_ptr<const Handler> mirror, camera, microphone;
    {
        std::lock_guard lock(lock_);
        mirror = handlers_[slot(User::mirror)];
        camera = handlers_[slot(User::camera)];
        microphone = handlers_[slot(User::microphone)];
    }
    switch (type) {
    case RtType::audioFrame:
        if (microphone) (*microphone)(type, payload);
        return;
    case RtType::clockSyncPong:
        if (mirror) (*mirror)(type, payload);
        if (camera) (*camera)(type, payload);
        if (microphone) (*microphone)(type, payload);
        return;
    default:
        if (stream == RtStream::camera) {
            if (camera) (*camera)(type, payload);
        } else if (mirror) {
            (*mirror)(type, payload);
        }
        return;
    }
}

std::optional<Executor> HubMicRealtime::acquire(const std::shared_ptr<PhoneSession>& session,
                                                RealtimeHub::Handler handler) {
    auto link = hub_->acquire(RealtimeHub::User::microphone, session, std::move(handler));
    std::lock_guard lock(lock_);
    held_ = link;
    if (!link) return std::nullopt;
    return link->queue();
}

void HubMicRealtime::release() {
    hub_->release(RealtimeHub::User::microphone);
    // Let go only after the hub has, so the queue outlasts the link's closing. The hub is called
    // before this mutex is taken, so the two are never nested.
    std::lock_guard lock(lock_);
    held_.reset();
}

} // namespace velmora
