#pragma once

// A real FUSE mount in a temporary folder, served by a volume whose requests run on a small pool of
// executor threads. The test thread does the file I/O (never the loop thread or a pool thread).
// Every way out unmounts: the volume first, then fusermount3 -u -z when the kernel still lists the
// mount.

#include "Support/MemoryFileSource.h"
#include "VelmoraFUSE/FUSEMounts.h"
#include "VelmoraFUSE/FUSEVolume.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::test {

/// Why FUSE cannot be used here, or nothing when it can.
inline std::optional<std::string> fuseUnavailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened here: ") + std::strerror(errno);
    ::close(fd);
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
        return std::string("fusermount3 is not installed");
    return std::nullopt;
}

inline std::string mountTable() {
    std::ifstream file("/proc/mounts");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Whether the kernel lists a velmora mount at exactly `mountPoint`.
inline bool isListed(const std::filesystem::path& mountPoint) {
    for (const auto& found : FUSEMounts::velmora(mountTable(), mountPoint.parent_path().string()))
        if (found == mountPoint.string()) return true;
    return false;
}

inline void forceUnmount(const std::filesystem::path& mountPoint) {
    if (!isListed(mountPoint)) return;
    const auto command = "timeout 10 fusermount3 -u -z '" + mountPoint.string() + "' 2>/dev/null";
    [[maybe_unused]] const int ignored = std::system(command.c_str());
}

/// A temporary folder that is removed (with what is left in it) at the end.
struct TemporaryFolder {
    std::filesystem::path path;
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuse-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

class MountRig {
public:
    explicit MountRig(std::shared_ptr<NFSFileSource> served, std::string name = "velmora")
        : source(std::move(served)), mountPoint(folder.path / "Phone") {
        std::filesystem::create_directory(mountPoint);
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([this] { context.run(); });
        volume = std::make_unique<FUSEVolume>(context.get_executor(), source, std::move(name));
    }
    ~MountRig() {
        if (volume) volume->unmount();
        forceUnmount(mountPoint);
        volume.reset();
        work.reset();
        context.stop();
        for (auto& thread : threads)
            thread.join();
    }

    void mount() { volume->mount(mountPoint); }
    std::filesystem::path at(const std::string& relative) const { return mountPoint / relative; }

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<NFSFileSource> source;
    TemporaryFolder folder;
    std::filesystem::path mountPoint;
    std::unique_ptr<FUSEVolume> volume;
};

/// A process that sits in `folder` (its current folder) doing nothing until it is killed; its id, or
/// -1 when it could not be started. It is there once this returns.
inline pid_t spawnSittingIn(const std::filesystem::path& folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::string program = "/bin/sleep";
    std::string seconds = "600";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

inline void killAndWait(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

/// Skips the test, saying why, where FUSE cannot be used.
#define VELMORA_REQUIRE_FUSE()                                                                               \
    do {                                                                                                     \
        if (auto reason = ::velmora::test::fuseUnavailable()) GTEST_SKIP() << *reason;                       \
    } while (false)

} // namespace velmora::test
