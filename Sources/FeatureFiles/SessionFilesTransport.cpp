/*
 * Runs file requests, one-way messages and bulk transfers on the phone session that `session`
 * finds: the current one, or the first to come up before the timeout. `request` and `send` go
 * straight to that session's RPC, while `bulk` shares one stored opening among its callers, paired
 * with a weak reference to the session it belongs to. `lock_` guards that pair and is released
 * before anything is awaited, so the pair can change while a caller waits.
 */
#include "FeatureFiles/SessionFilesTransport.h"

#include "VelmoraSession/SessionManager.h"

namespace velmora {

namespace {

// Two pointers match when neither orders before the other. This compares control blocks, so it
// works without locking `a`, even once its session is gone.
bool sameObject(const std::weak_ptr<PhoneSession>& a, const std::shared_ptr<PhoneSession>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

PhoneSessions PhoneSessions::of(std::shared_ptr<SessionManager> manager) {
    return {.current = [manager]() { return manager->currentSession(); },
            .updates = [manager]() { return manager->sessionUpdates(); }};
}

SessionFilesTransport::SessionFilesTransport(const Executor& executor, PhoneSessions sessions,
                                             Nanoseconds connectTimeout, Sleeper& sleeper)
    : executor_(executor), sessions_(std::move(sessions)), connectTimeout_(connectTimeout),
      sleeper_(sleeper) {}

SessionFilesTransport::~SessionFilesTransport() {
    std::lock_guard guard(lock_);
    if (bulkOpening_) bulkOpening_->cancel();
}

Awaitable<std::shared_ptr<PhoneSession>> SessionFilesTransport::session() {
    if (auto now = sessions_.current()) co_return now;
    // The stream begins with the current session, so one that came up just after the check above
    // is not missed. It is shared because the waiting lambda and the cancel below both use it.
    auto updates = std::make_shared<AsyncStream<std::shared_ptr<PhoneSession>>>(sessions_.updates());
    auto firstSession = [updates]() -> Awaitable<std::shared_ptr<PhoneSession>> {
        // None means that no session is up: a session going down while we wait does not end it.
        while (auto next = co_await updates->next())
            if (*next) co_return *next;
        co_return nullptr; // the stream ended
    };
    auto found = co_await withTimeout(sleeper_, connectTimeout_, std::move(firstSession));
    updates->cancel();
    // `found` is empty when the time ran out, and holds null when the stream ended first.
    if (!found || !*found) throw FilesError::unreachable();
    co_return std::move(*found);
}

Awaitable<VLEnvelope> SessionFilesTransport::request(VLEnvelope envelope, Nanoseconds timeout) {
    const auto s = co_await session();
    co_return co_await s->rpc()->request(std::move(envelope), timeout);
}

Awaitable<void> SessionFilesTransport::send(VLEnvelope envelope) {
    const auto s = co_await session();
    co_await s->rpc()->send(std::move(envelope));
}

Awaitable<std::vector<std::string>> SessionFilesTransport::phoneCapabilities() {
    std::shared_ptr<PhoneSession> s;
    try {
        s = co_await session();
    } catch (const FilesError&) {
        co_return std::vector<std::string>{}; // no session came up in time
    }
    const auto& capabilities = s->ack().capabilities();
    co_return std::vector<std::string>(capabilities.begin(), capabilities.end());
}

Awaitable<std::shared_ptr<BulkChannel>> SessionFilesTransport::bulk() {
    const auto s = co_await session();
    std::shared_ptr<BulkOpening> opening;
    {
        std::lock_guard guard(lock_);
        if (!bulkOpening_ || !sameObject(bulkFor_, s) || !bulkOpening_->usable()) {
            // The opening holds its session only while it runs.
            auto open = [s]() { return s->openBulk(VLBulkAttach::FILES); };
            bulkOpening_ = BulkOpening::start(executor_, std::move(open));
            bulkFor_ = s;
        }
        // Copied for use outside the lock, where another call may reset or replace `bulkOpening_`.
        opening = bulkOpening_;
    }
    std::exception_ptr failure;
    try {
        co_return co_await opening->channel();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isCancellation(failure)) {
        // This opening failed: the next call on the session opens again.
        std::lock_guard guard(lock_);
        // Another caller may have stored a newer opening meanwhile; only the one that failed here
        // is dropped.
        if (bulkOpening_ == opening) bulkOpening_.reset();
    }
    std::rethrow_exception(failure);
}

void SessionFilesTransport::retire(const std::shared_ptr<BulkChannel>& channel) {
    std::lock_guard guard(lock_);
    // A late call about a channel from an earlier opening leaves the present one in place.
    if (bulkOpening_ && bulkOpening_->gave(channel)) bulkOpening_.reset();
}

} // namespace velmora
