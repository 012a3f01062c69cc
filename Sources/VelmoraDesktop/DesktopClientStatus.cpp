// The phone's system status, followed across sessions, and the phone's files mounted as a folder.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureSystemStatus/SystemStatusMacFeature.h"

namespace velmora {

namespace {

/// The reading a live or stale availability carries.
const VLSystemStatus* readingOf(const SystemStatusAvailability& availability) {
    if (const auto* live = std::get_if<SystemStatusAvailability::Live>(&availability.value))
        return &live->status;
    if (const auto* stale = std::get_if<SystemStatusAvailability::Stale>(&availability.value))
        return &stale->status;
    return nullptr;
}

/// The availability after one poll, given the one published before it.
SystemStatusAvailability afterPoll(const std::optional<VLSystemStatus>& fetched,
                                   const SystemStatusAvailability& current) {
    if (fetched) return SystemStatusAvailability::live(*fetched);
    if (const auto* status = readingOf(current)) return SystemStatusAvailability::stale(*status);
    return SystemStatusAvailability::loading();
}

Awaitable<void> pollSession(std::shared_ptr<PhoneSession> session, std::shared_ptr<Sleeper> sleeper,
                            std::shared_ptr<Broadcaster<SystemStatusAvailability>> out) {
    auto fetch = [session]() {
        return SystemStatusMacFeature::fetch(session, SystemStatusMacFeature::interval);
    };
    auto publish = [out](std::optional<VLSystemStatus> status) -> Awaitable<void> {
        out->publish(afterPoll(status, out->value()));
        co_return;
    };
    co_await SystemStatusMacFeature::poll(*sleeper, SystemStatusMacFeature::interval, std::move(fetch),
                                          std::move(publish));
}

Awaitable<void> watchSessions(AsyncStream<std::shared_ptr<PhoneSession>> sessions,
                              std::shared_ptr<Sleeper> sleeper,
                              std::shared_ptr<Broadcaster<SystemStatusAvailability>> out, Executor executor) {
    std::optional<Task> poll;
    const auto endPoll = [&]() -> Awaitable<void> {
        if (!poll) co_return;
        auto ending = std::move(*poll);
        poll.reset();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await ending.cancelAndJoin();
    };
    try {
        while (auto session = co_await sessions.next()) {
            co_await endPoll();
            if (!*session) {
                // The session is gone: what was live is now the last known status.
                if (const auto* status = readingOf(out->value()))
                    out->publish(SystemStatusAvailability::stale(*status));
                continue;
            }
            if (!SystemStatusMacFeature::supported(**session)) {
                out->publish(SystemStatusAvailability::unsupported());
                continue;
            }
            out->publish(SystemStatusAvailability::loading());
            poll.emplace(Task::spawn(executor, pollSession(*session, sleeper, out)));
        }
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(std::make_exception_ptr(error))) throw;
    }
    co_await endPoll();
}

} // namespace

Awaitable<void> DesktopClient::watchSystemStatus(bool on) {
    auto self = shared_from_this();
    return onActor([self, on]() -> Awaitable<void> {
        if (self->statusWatch_) {
            auto watch = std::move(*self->statusWatch_);
            self->statusWatch_.reset();
            co_await watch.cancelAndJoin();
        }
        if (!on || self->closed_) co_return;
        auto sessions = self->sessionOut_->stream();
        self->statusWatch_.emplace(
            Task::spawn(self->env_.executor, watchSessions(std::move(sessions), self->env_.sleeper,
                                                           self->systemStatusOut_, self->env_.executor)));
    });
}

Awaitable<void> DesktopClient::unmountOnActor() {
    // Filled in with the phone's volume source.
    co_return;
}

} // namespace velmora
