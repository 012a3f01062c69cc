#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// Finds this file system's own mounts in the kernel's mount table.
struct FUSEMounts {
    /// The mount points, in the order of `text` (the contents of /proc/mounts), of every mount of
    /// type "fuse.velmora" lying strictly below `folder`.
    static std::vector<std::string> velmora(std::string_view text, std::string_view folder);

    /// Undoes the kernel's three-digit octal escapes (a space is written "\040") in one field of the
    /// mount table; anything that is not such an escape stays as it is, and bytes that are not UTF-8
    /// become U+FFFD.
    static std::string unescape(std::string_view field);
};

} // namespace velmora
