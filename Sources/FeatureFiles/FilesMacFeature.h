#pragma once

// The phone's files over one connection: the volume source it builds over the connection's session
// manager and the folder that serves it.

#include "FeatureFiles/FolderMount.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraSession/PhoneFeature.h"

#include <filesystem>
#include <memory>

namespace velmora {

class PhoneVolumeSource;

/// The phone's files mounted as a folder for as long as the connection lasts. `mount` builds the
/// source (the caller's factory, or else a `PhoneVolumeSource` over the session manager: a session
/// files transport waiting up to 2 s for a session, a files client with 30 s requests, 1 MiB chunks
/// with 32 cached and at most 64 MiB of upload data held) and hands it to the folder factory on the
/// blocking pool. `stop` takes the folder down and then finishes the volume, which commits uploads
/// still in their quiet period: the connection stops it while the phone can still be reached.
/// `close` finishes whatever `stop` did not reach.
///
/// An actor: its operations run on its strand; mounting and unmounting block, on the pool.
class FilesMacFeature : public Actor,
                        public PhoneFeature,
                        public std::enable_shared_from_this<FilesMacFeature> {
public:
    struct Dependencies {
        /// The connection's session manager: every files operation runs on its current session.
        std::shared_ptr<SessionManager> manager;
        /// Mounts a source at a folder; none means nothing can be mounted.
        FolderMountFactory mountFolder;
        /// The source to mount instead of the feature's own volume (tests give a stand-in).
        PhoneVolumeFactory makeSource;
        std::shared_ptr<Sleeper> sleeper;
        std::shared_ptr<DeviceClock> clock;
        /// The folder factory, the unmount and the files client's disk work.
        std::shared_ptr<BlockingPool> pool;
        RedactingLogger log;
    };

    static std::shared_ptr<FilesMacFeature> create(const Executor& executor, Dependencies dependencies);
    FilesMacFeature(const Executor& executor, Dependencies dependencies);
    ~FilesMacFeature() override;
    FilesMacFeature(const FilesMacFeature&) = delete;
    FilesMacFeature& operator=(const FilesMacFeature&) = delete;

    /// Whether a folder factory was given.
    bool canMount() const { return static_cast<bool>(mountFolder_); }
    /// Mounts the phone's files at `folder` unless a folder is mounted already (wherever it was asked
    /// for): true when one is mounted afterwards; false when the feature was stopped while the mount
    /// was made (nothing is kept then). The factory's error reaches the caller unchanged, and nothing
    /// is kept.
    Awaitable<bool> mount(std::filesystem::path folder);
    /// Takes the folder down, then commits uploads waiting out their quiet period.
    Awaitable<void> unmount();
    Awaitable<bool> isMounted();

    /// Nothing: the files service answers requests only.
    void registerOn(MacRouter& router) override;
    /// Nothing: the volume runs each request on the manager's session of the moment.
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// Unmounts; no mount is made afterwards. Idempotent.
    Awaitable<void> stop() override;
    /// Ends what `stop` left: a mount and its volume.
    Awaitable<void> close() override;

private:
    std::shared_ptr<PhoneVolumeSource> makeVolume() const;
    Awaitable<void> finishVolume(std::shared_ptr<PhoneVolumeSource> volume) const;
    Awaitable<void> unmountOnActor();

    const Executor executor_;
    const std::shared_ptr<SessionManager> manager_;
    const FolderMountFactory mountFolder_;
    const PhoneVolumeFactory makeSource_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::shared_ptr<DeviceClock> clock_;
    const std::shared_ptr<BlockingPool> pool_;
    const RedactingLogger log_;

    // Actor state.
    std::unique_ptr<FolderMount> folder_;
    std::shared_ptr<PhoneVolumeSource> volume_;
    bool stopped_ = false;
};

} // namespace velmora
