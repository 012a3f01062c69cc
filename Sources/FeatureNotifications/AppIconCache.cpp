/*
 * Keeps icon files on disk, with the file system as the only record of what is cached. A lookup
 * checks the reference, derives its path and tests that the file exists. A store writes a
 * temporary file, renames it over the target and then scans the directory to bring it back within
 * its limits. File system errors go into error codes, so a failure costs an icon rather than
 * raising an exception.
 */
#include "FeatureNotifications/AppIconCache.h"

#include "VelmoraCore/TextEncoding.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace velmora {

AppIconCache::AppIconCache(std::filesystem::path directory, Limits limits)
    : directory_(std::move(directory)), limits_(limits) {
    std::error_code error;
    // Permissions change only when the directory was created here; an existing one keeps its mode.
    if (!std::filesystem::exists(directory_, error) && std::filesystem::create_directories(directory_, error))
        std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, error);
}

bool AppIconCache::isValidRef(ByteView ref) {
    return !ref.empty() && ref.size() <= maxRefBytes;
}

std::filesystem::path AppIconCache::fileOf(ByteView ref) const {
    // Hexadecimal doubles the length, so 64 bytes become 128 characters plus the extension; no
    // byte can form a path separator.
    return directory_ / (hex(ref) + ".png");
}

std::optional<std::filesystem::path> AppIconCache::url(ByteView ref) const {
    if (!isValidRef(ref)) return std::nullopt;
    auto path = fileOf(ref);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

bool AppIconCache::store(ByteView ref, ByteView png) const {
    if (!isValidRef(ref) || png.size() > limits_.maxIconBytes) return false;
    static std::atomic<unsigned> counter{0};
    const auto target = fileOf(ref);
    auto temporary = target;
    // Process id and counter keep concurrent writers apart. A name such as "ab.png.tmp.70.3" has
    // the extension ".3", so trim passes over it.
    temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // True means the input was acceptable, not that the file was written.
    if (fd < 0) return true;
    std::size_t done = 0;
    bool ok = true;
    while (done < png.size()) {
        const auto written = ::write(fd, png.data() + done, png.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    // Flushing before the rename keeps the final name from pointing at unwritten data after a
    // crash. Each call stands left of "&& ok" so that it runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    std::error_code error;
    if (ok) std::filesystem::rename(temporary, target, error);
    if (!ok || error) {
        std::filesystem::remove(temporary, error);
        return true;
    }
    trim(target);
    return true;
}

void AppIconCache::trim(const std::filesystem::path& kept) const {
    struct Icon {
        std::filesystem::file_time_type written;
        std::filesystem::path path;
        std::uintmax_t bytes = 0;
    };
    std::vector<Icon> icons;
    std::uintmax_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() != ".png" || !entry->is_regular_file(error)) continue;
        Icon icon{entry->last_write_time(error), entry->path(), entry->file_size(error)};
        if (error) {
            // One unreadable entry, perhaps removed meanwhile by another thread, must not end the
            // scan.
            error.clear();
            continue;
        }
        total += icon.bytes;
        icons.push_back(std::move(icon));
    }
    if (total <= limits_.maxTotalBytes && icons.size() <= limits_.maxFiles) return;
    // Equal times fall back to path order, which makes the removal order definite.
    std::ranges::sort(icons, [](const Icon& a, const Icon& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    std::size_t count = icons.size();
    for (const auto& icon : icons) {
        if (total <= limits_.maxTotalBytes && count <= limits_.maxFiles) break;
        // The icon just stored survives even if its timestamp is not the newest.
        if (icon.path == kept) continue;
        if (std::filesystem::remove(icon.path, error)) {
            // Only a successful removal lowers the totals; after a failed one the loop goes on to
            // the next oldest.
            total -= icon.bytes;
            --count;
        }
    }
}

} // namespace velmora
