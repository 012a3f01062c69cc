/*
 * Picks the data directory and, if the shared one is picked, fills it from the fallback. directory
 * calls writable first, which creates a missing directory, so adopt has somewhere to copy to. The
 * sources stay where they are and names already present are skipped, so a later run copies just
 * what is still missing.
 */
#include "VelmoraSession/StorageLocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

fs::path StorageLocation::directory(const std::optional<fs::path>& shared, const fs::path& fallback) {
    if (shared && writable(*shared)) {
        adopt(fallback, *shared);
        return *shared;
    }
    std::error_code ignored;
    fs::create_directories(fallback, ignored);
    return fallback;
}

bool StorageLocation::writable(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory, error)) return false;
    const auto probe = directory / probeName;
    // Without O_EXCL a probe file left behind earlier does not count as a failure; with O_NOFOLLOW
    // a symbolic link of that name does.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    fs::remove(probe, error);
    return true;
}

void StorageLocation::adopt(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error) return;
    // Links are not followed: only files that are regular files themselves are taken over.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return;
        const auto& entry = *entries;
        std::error_code step;
        const auto status = entry.symlink_status(step);
        if (step || status.type() != fs::file_type::regular) continue;
        const auto target = destination / entry.path().filename();
        // Any entry of that name (also a dangling link), or one that cannot be inspected, is left.
        const auto existing = fs::symlink_status(target, step);
        // A missing file may set step too, so the type decides here and not the error.
        if (existing.type() != fs::file_type::not_found) continue;
        fs::copy_file(entry.path(), target, fs::copy_options::none, step);
    }
}

} // namespace velmora
