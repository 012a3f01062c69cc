// The phone's system status, followed across sessions, and the phone's files mounted as a folder.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureFiles/FilesClient.h"
#include "FeatureFiles/PhoneVolumeSource.h"
#include "FeatureFiles/SessionFilesTransport.h"
#include "FeatureSystemStatus/SystemStatusMacFeature.h"
#include "VelmoraCore/Shielded.h"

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
                // `value()` gives a copy: kept while the reading in it is used.
                const auto current = out->value();
                if (const auto* status = readingOf(current))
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

Awaitable<void> DesktopClient::mountFiles(std::filesystem::path folder) {
    auto self = shared_from_this();
    return onActor([self, folder = std::move(folder)]() -> Awaitable<void> {
        // A second mount leaves the first where it is, wherever it was asked for.
        if (self->folder_) co_return;
        auto* connection = self->connection_.get();
        if (!connection) throw DesktopError::notConnected();
        if (!self->platform_.folders) throw DesktopError::noFolders();
        std::shared_ptr<NFSFileSource> source;
        std::shared_ptr<PhoneVolumeSource> volume;
        if (self->platform_.phoneVolume) {
            source = self->platform_.phoneVolume(connection->manager);
        } else {
            volume = self->makePhoneVolume(connection->manager);
            source = volume;
        }
        // Mounting blocks (the FUSE session is made and its loop started): on the pool. The factory's
        // error reaches the caller unchanged and nothing is kept.
        auto mount = [factory = self->platform_.folders, source, folder] { return factory(source, folder); };
        auto mounted = co_await self->env_.pool->run(std::move(mount));
        // A disconnect that ran while the mount was made took the connection this mount serves.
        if (self->connection_.get() != connection || self->folder_) {
            auto unmount = [stale = std::shared_ptr<FolderMount>(std::move(mounted))] { stale->unmount(); };
            co_await self->env_.pool->run(std::move(unmount));
            if (volume) co_await self->finishVolume(volume);
            if (!self->folder_) throw DesktopError::notConnected();
            co_return;
        }
        self->folder_ = std::move(mounted);
        self->volume_ = std::move(volume);
    });
}

Awaitable<void> DesktopClient::unmountFiles() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> { co_await self->unmountOnActor(); });
}

Awaitable<bool> DesktopClient::filesMounted() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<bool> { co_return self->folder_ != nullptr; });
}

Awaitable<void> DesktopClient::unmountOnActor() {
    // Cleared first, so an operation that runs while the folder is taken down sees no mount. The
    // mount commits uploads still waiting out their quiet period before it goes, so this runs before
    // the session manager stops.
    auto mount = std::shared_ptr<FolderMount>(std::move(folder_));
    auto volume = std::exchange(volume_, nullptr);
    if (!mount) co_return;
    auto unmount = [mount] { mount->unmount(); };
    co_await shielded(env_.pool->run(std::move(unmount)));
    // The kernel sends nothing more once the folder is down: uploads still waiting out their quiet
    // period are committed now, while the session that carries them is still there.
    if (volume) co_await shielded(finishVolume(volume));
}

std::shared_ptr<PhoneVolumeSource>
DesktopClient::makePhoneVolume(std::shared_ptr<SessionManager> manager) const {
    auto transport = std::make_shared<SessionFilesTransport>(
        env_.executor, PhoneSessions::of(std::move(manager)), std::chrono::seconds(2));
    auto client = FilesClient::make(std::move(transport), {.timeout = std::chrono::seconds(30),
                                                           .transferIdle = std::chrono::seconds(30),
                                                           .sleeper = env_.sleeper.get(),
                                                           .pool = env_.pool,
                                                           .logger = log_.child("files")});
    return PhoneVolumeSource::make(env_.executor, std::move(client), env_.clock,
                                   {.chunkSize = 1u << 20,
                                    .chunks = 32,
                                    .maxBuffered = 64u << 20,
                                    .quiet = {},
                                    .sleeper = env_.sleeper.get(),
                                    .logger = log_.child("files")});
}

Awaitable<void> DesktopClient::finishVolume(std::shared_ptr<PhoneVolumeSource> volume) const {
    const auto finished = co_await volume->finish();
    // Each upload given up was logged by the source with its reason.
    if (finished.lost > 0) log_.warn("files.uploads_lost_at_unmount");
}

} // namespace velmora
