#include "FeatureFiles/FilesMacFeature.h"

#include "FeatureFiles/FilesClient.h"
#include "FeatureFiles/PhoneVolumeSource.h"
#include "FeatureFiles/SessionFilesTransport.h"
#include "VelmoraCore/Shielded.h"

namespace velmora {

std::shared_ptr<FilesMacFeature> FilesMacFeature::create(const Executor& executor,
                                                         Dependencies dependencies) {
    return std::make_shared<FilesMacFeature>(executor, std::move(dependencies));
}

FilesMacFeature::FilesMacFeature(const Executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), manager_(std::move(dependencies.manager)),
      mountFolder_(std::move(dependencies.mountFolder)), makeSource_(std::move(dependencies.makeSource)),
      sleeper_(std::move(dependencies.sleeper)), clock_(std::move(dependencies.clock)),
      pool_(std::move(dependencies.pool)), log_(std::move(dependencies.log)) {}

FilesMacFeature::~FilesMacFeature() = default;

void FilesMacFeature::registerOn(MacRouter&) {}

Awaitable<void> FilesMacFeature::sessionStarted(std::shared_ptr<PhoneSession>) {
    co_return;
}

Awaitable<bool> FilesMacFeature::mount(std::filesystem::path folder) {
    auto self = shared_from_this();
    return onActor([self, folder = std::move(folder)]() -> Awaitable<bool> {
        if (self->folder_) co_return true;
        if (self->stopped_ || !self->mountFolder_) co_return false;
        std::shared_ptr<NFSFileSource> source;
        std::shared_ptr<PhoneVolumeSource> volume;
        if (self->makeSource_) {
            source = self->makeSource_(self->manager_);
        } else {
            volume = self->makeVolume();
            source = volume;
        }
        // Mounting blocks (the FUSE session is made and its loop started): on the pool. The factory's
        // error reaches the caller unchanged and nothing is kept.
        auto mount = [factory = self->mountFolder_, source, folder] { return factory(source, folder); };
        auto mounted = co_await self->pool_->run(std::move(mount));
        // A stop that ran while the mount was made took the connection this mount serves, and a second
        // mount may have been quicker.
        if (self->stopped_ || self->folder_) {
            auto unmount = [stale = std::shared_ptr<FolderMount>(std::move(mounted))] { stale->unmount(); };
            co_await self->pool_->run(std::move(unmount));
            if (volume) co_await self->finishVolume(volume);
            co_return self->folder_ != nullptr;
        }
        self->folder_ = std::move(mounted);
        self->volume_ = std::move(volume);
        co_return true;
    });
}

Awaitable<void> FilesMacFeature::unmount() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> { co_await self->unmountOnActor(); });
}

Awaitable<bool> FilesMacFeature::isMounted() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<bool> { co_return self->folder_ != nullptr; });
}

Awaitable<void> FilesMacFeature::stop() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        self->stopped_ = true;
        co_await self->unmountOnActor();
    });
}

Awaitable<void> FilesMacFeature::close() {
    return stop();
}

Awaitable<void> FilesMacFeature::unmountOnActor() {
    // Cleared first, so an operation that runs while the folder is taken down sees no mount. The
    // mount commits uploads still waiting out their quiet period before it goes, so this runs before
    // the session manager stops.
    auto mount = std::shared_ptr<FolderMount>(std::move(folder_));
    auto volume = std::exchange(volume_, nullptr);
    if (!mount) co_return;
    auto unmount = [mount] { mount->unmount(); };
    co_await shielded(pool_->run(std::move(unmount)));
    // The kernel sends nothing more once the folder is down: uploads still waiting out their quiet
    // period are committed now, while the session that carries them is still there.
    if (volume) co_await shielded(finishVolume(volume));
}

std::shared_ptr<PhoneVolumeSource> FilesMacFeature::makeVolume() const {
    auto transport = std::make_shared<SessionFilesTransport>(executor_, PhoneSessions::of(manager_),
                                                             std::chrono::seconds(2));
    auto client = FilesClient::make(std::move(transport), {.timeout = std::chrono::seconds(30),
                                                           .transferIdle = std::chrono::seconds(30),
                                                           .sleeper = sleeper_.get(),
                                                           .pool = pool_,
                                                           .logger = log_});
    return PhoneVolumeSource::make(executor_, std::move(client), clock_,
                                   {.chunkSize = 1u << 20,
                                    .chunks = 32,
                                    .maxBuffered = 64u << 20,
                                    .quiet = {},
                                    .sleeper = sleeper_.get(),
                                    .logger = log_});
}

Awaitable<void> FilesMacFeature::finishVolume(std::shared_ptr<PhoneVolumeSource> volume) const {
    const auto finished = co_await volume->finish();
    // Each upload given up was logged by the source with its reason.
    if (finished.lost > 0) log_.warn("files.uploads_lost_at_unmount");
}

} // namespace velmora
