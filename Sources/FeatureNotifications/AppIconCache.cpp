#include "FeatureNotifications/AppIconCache.h"

#include "VelmoraCore/TextEncoding.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace velmora {

AppIconCache::AppIconCache(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::error_code error;
    if (!std::filesystem::exists(directory_, error) && std::filesystem::create_directories(directory_, error))
        std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, error);
}

bool AppIconCache::isValidRef(ByteView ref) {
    return !ref.empty() && ref.size() <= maxRefBytes;
}

std::filesystem::path AppIconCache::fileOf(ByteView ref) const {
    return directory_ / (hex(ref) + ".png");
}

std::optional<std::filesystem::path> AppIconCache::url(ByteView ref) const {
    if (!isValidRef(ref)) return std::nullopt;
    auto path = fileOf(ref);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

void AppIconCache::store(ByteView ref, ByteView png) const {
    if (!isValidRef(ref)) return;
    static std::atomic<unsigned> counter{0};
    const auto target = fileOf(ref);
    auto temporary = target;
    temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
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
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    std::error_code error;
    if (ok) std::filesystem::rename(temporary, target, error);
    if (!ok || error) std::filesystem::remove(temporary, error);
}

} // namespace velmora
