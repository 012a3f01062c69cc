#pragma once

// The phone apps' icons as PNG files in one directory, named after the phone's opaque icon reference
// (lowercase hexadecimal of its bytes, ".png"), so a desktop notification can show an app's icon
// without asking the phone again. No index, no eviction: the directory listing is the cache.
//
// No mutable state: lookups and writes from any thread are safe, each write replacing its file in one
// step. Every call touches the disk: callers on an actor's strand run them through the BlockingPool.
// Nothing here reports a failure; a failed write leaves the cache without that file.

#include "VelmoraCore/Bytes.h"

#include <filesystem>
#include <optional>

namespace velmora {

class AppIconCache {
public:
    /// References longer than this are not file names the cache makes (they would exceed what a file
    /// system allows): such icons are neither looked up, stored nor fetched.
    static constexpr std::size_t maxRefBytes = 64;

    /// Remembers the directory and creates it with its missing parents (mode 0700); a failure is ignored.
    explicit AppIconCache(std::filesystem::path directory);

    /// Whether a reference names a file of the cache (not empty, at most `maxRefBytes`).
    static bool isValidRef(ByteView ref);
    /// The path of the reference's file when it exists.
    std::optional<std::filesystem::path> url(ByteView ref) const;
    /// Writes the PNG bytes to the reference's file (mode 0600) through a temporary file that then
    /// replaces it; replaces an existing file.
    void store(ByteView ref, ByteView png) const;

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path fileOf(ByteView ref) const;
    std::filesystem::path directory_;
};

} // namespace velmora
