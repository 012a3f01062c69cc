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

#include <fcntl.h>
#include <unistd.h>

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

/// Skips the test, saying why, where FUSE cannot be used.
#define VELMORA_REQUIRE_FUSE()                                                                               \
    do {                                                                                                     \
        if (auto reason = ::velmora::test::fuseUnavailable()) GTEST_SKIP() << *reason;                       \
    } while (false)

} // namespace velmora::test
