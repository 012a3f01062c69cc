#pragma once

#include <filesystem>
#include <optional>

namespace velmora {

/// Chooses the data directory: a shared directory when one is given and writable (taking over the
/// regular files of the fallback that it lacks), otherwise the fallback. Reports nothing: every
/// file-system failure is a "no" or a skipped step.
class StorageLocation {
public:
    StorageLocation() = delete;

    /// The name of the empty file `writable` creates and deletes again to probe a directory.
    static constexpr const char* probeName = ".velmora-write-check";

    /// The shared directory when it is given and writable, after adopting the fallback's files into
    /// it; otherwise the fallback, created with its missing parents if needed.
    static std::filesystem::path directory(const std::optional<std::filesystem::path>& shared,
                                           const std::filesystem::path& fallback);

    /// Whether the directory exists or can be created, and a file can be created in it.
    static bool writable(const std::filesystem::path& directory);

    /// Copies every regular file directly inside `source` that `destination` has no entry of that
    /// name for. Never deletes, never overwrites, never enters subdirectories; a failed copy is
    /// skipped.
    static void adopt(const std::filesystem::path& source, const std::filesystem::path& destination);
};

} // namespace velmora
