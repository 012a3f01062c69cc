#pragma once

#include "FeatureFiles/NFSFileSource.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraFUSE/FUSEInodes.h"
#include "VelmoraFUSE/FUSEOperations.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse_session;

namespace velmora {

/// Why a volume could not be mounted. Nothing is left behind either way.
class FUSEVolumeError : public std::exception {
public:
    enum class Code {
        sessionFailed, ///< libfuse refused the arguments (the name among them) or the session
        mountFailed,   ///< the mount point or the FUSE device cannot be used
    };
    explicit FUSEVolumeError(Code code) : code_(code) {}
    Code code() const { return code_; }
    const char* what() const noexcept override;
    friend bool operator==(const FUSEVolumeError& a, const FUSEVolumeError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

/// Shows a file source as a folder through the kernel's FUSE interface (libfuse3, low-level API).
///
/// Mounted, one thread of its own, "velmora-fuse", runs the libfuse loop: it reads one kernel
/// request at a time and never waits for the source. Forget and open are answered on that thread;
/// every other request becomes a task on `executor` that asks the source and then replies, so slow
/// calls of several requests overlap. The mount shows device `name`, type "fuse.velmora", default
/// permissions (the kernel checks the modes and owners the volume reports: the process's real user
/// and group), and is private to the user.
///
/// `unmount` stops serving before anything is freed: it refuses new requests, cancels the ones in
/// flight and waits for their replies, wakes the loop thread and waits for it to end, and only then
/// closes the way to the kernel, detaches the mount (lazily) and destroys the session, so no late
/// reply reaches a freed session. It ends even while a process still uses the mount (sits in one of
/// its folders, holds a file open): that process is left with a dead folder. Destroying a mounted
/// volume unmounts it. Both block their caller: call them from a thread of their own (never from an
/// executor thread the requests need, nor from a request).
///
/// Names from the source that the kernel cannot take are left out of directory listings. A node
/// whose commit fails stays due, so the next flush or fsync tries again.
class FUSEVolume {
public:
    /// The most bytes one read or write request carries (the kernel may offer less).
    static constexpr unsigned largestRequest = 1u << 20;

    FUSEVolume(const Executor& executor, std::shared_ptr<NFSFileSource> source, std::string name,
               RedactingLogger logger = RedactingLogger::none());
    ~FUSEVolume();
    FUSEVolume(const FUSEVolume&) = delete;
    FUSEVolume& operator=(const FUSEVolume&) = delete;

    /// Mounts the source on the directory and starts serving; returns once the loop runs. The name
    /// must be a plain word: one with a comma, "=", a backslash or a NUL (which would reach libfuse's
    /// option list) fails with `sessionFailed`. A volume that is mounted already fails with
    /// `mountFailed`.
    void mount(const std::filesystem::path& mountPoint);
    /// Stops serving and unmounts; returns once the loop thread has ended. Does nothing when not
    /// mounted.
    void unmount();
    bool isMounted() const;

    /// Lazily unmounts (fusermount3 -u -z, run directly, no shell) every mount of this file system
    /// below `folder` that the kernel still lists; how many unmounts succeeded. 0 when no fusermount3
    /// is installed. Blocks while each tool run lasts.
    static int removeLeftOver(const std::filesystem::path& folder);

    const std::shared_ptr<FUSEInodes>& inodes() const;
    const std::string& name() const { return name_; }
    std::uint32_t uid() const { return uid_; }
    std::uint32_t gid() const { return gid_; }

    struct Core; // what libfuse and the request tasks share

private:
    const std::string name_;
    const std::uint32_t uid_;
    const std::uint32_t gid_;
    const std::shared_ptr<Core> core_;
    mutable std::mutex lock_;
    fuse_session* session_ = nullptr; // guarded by lock_
    std::thread loop_;                // guarded by lock_
    int wake_ = -1;                   // ends the loop when written to; guarded by lock_
};

} // namespace velmora
