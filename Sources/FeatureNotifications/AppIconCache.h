#pragma once

// The phone apps' icons as PNG files in one directory, named after the phone's opaque icon reference
// (lowercase hexadecimal of its bytes, ".png"), so a desktop notification can show an app's icon
// without asking the phone again. No index: the directory listing is the cache. A paired phone must
// not fill the disk, so an icon larger than `maxIconBytes` is not stored, and a store that takes the
// directory past `maxTotalBytes` or `maxFiles` removes the least recently written icons first.
//
// No mutable state: lookups and writes from any thread are safe, each write replacing its file in one
// step. Every call touches the disk: callers on an actor's strand run them through the BlockingPool.
// Nothing here reports a failure; a failed write leaves the cache without that file.

#include "VelmoraCore/Bytes.h"

#include <filesystem>
#include <optional>

namespace velmora {

/// How much the icon cache keeps on disk.
struct AppIconCacheLimits {
    std::size_t maxIconBytes = 512 * 1024;
    std::size_t maxTotalBytes = 32 * 1024 * 1024;
    std::size_t maxFiles = 2048;
};

class AppIconCache {
public:
    using Limits = AppIconCacheLimits;

    /// References longer than this are not file names the cache makes (they would exceed what a file
    /// system allows): such icons are neither looked up, stored nor fetched.
    static constexpr std::size_t maxRefBytes = 64;

    /// Remembers the directory and creates it with its missing parents (mode 0700); a failure is ignored.
    explicit AppIconCache(std::filesystem::path directory, Limits limits = {});

    /// Whether a reference names a file of the cache (not empty, at most `maxRefBytes`).
    static bool isValidRef(ByteView ref);
    /// The path of the reference's file when it exists.
    std::optional<std::filesystem::path> url(ByteView ref) const;
    /// Writes the PNG bytes to the reference's file (mode 0600) through a temporary file that then
    /// replaces it; replaces an existing file. False, with nothing written, for bytes over `maxIconBytes`
    /// or an invalid reference. Then trims the directory to its bounds, the oldest icons first.
    bool store(ByteView ref, ByteView png) const;

    const Limits& limits() const { return limits_; }

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path fileOf(ByteView ref) const;
    void trim(const std::filesystem::path& kept) const;
    std::filesystem::path directory_;
    Limits limits_;
};

} // namespace velmora
