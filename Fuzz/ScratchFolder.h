#pragma once

// The folder of a fuzz target whose input is written to disk: made under TMPDIR (the fuzz stage
// points it at a tmpfs, so a run is not bound by fsync) and removed when the process ends.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>

namespace velmora::fuzzing {

/// Makes a fresh folder named after `name` under TMPDIR (or /tmp), removed at exit; aborts when it
/// cannot be made. Once per process, from LLVMFuzzerInitialize.
inline const std::filesystem::path& scratchFolder(std::string_view name) {
    static std::filesystem::path folder;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(name) + ".XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

} // namespace velmora::fuzzing
