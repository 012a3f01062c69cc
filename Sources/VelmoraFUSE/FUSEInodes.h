#pragma once

#include "VelmoraProtocol/NFSFileID.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora {

/// Ties the kernel's 64-bit inode numbers to a source's string node ids and counts the lookups the
/// kernel has not yet forgotten. Numbers come from a hash of the node id (so a file tends to keep its
/// number across mounts), with collisions resolved by probing upward. Inode 1 is always the root ""
/// and is never counted or dropped; 0 is never given out; a node leaves the table when the kernel has
/// forgotten every lookup of it.
///
/// Thread-safe: one mutex, held for the whole of each operation; `hash` is called under it and must
/// not call back into the table.
class FUSEInodes {
public:
    using Hash = std::function<std::uint64_t(const std::string&)>;

    explicit FUSEInodes(Hash hash = [](const std::string& node) { return NFSFileID::of(node); });

    /// The inode of `node`, counting one more kernel lookup of it; gives the node a number first
    /// when it has none.
    std::uint64_t lookedUp(const std::string& node);
    /// The node paired with `ino`, or nothing when the number is not in use.
    std::optional<std::string> node(std::uint64_t ino) const;
    /// The kernel has forgotten `n` lookups of `ino`.
    void forget(std::uint64_t ino, std::uint64_t n);

    /// The lookups of `ino` the kernel holds (0 for the root and for numbers not in use).
    std::uint64_t lookups(std::uint64_t ino) const;

private:
    const Hash hash_;
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, std::string> nodes_;
    std::unordered_map<std::string, std::uint64_t> inodes_;
    std::unordered_map<std::uint64_t, std::uint64_t> lookups_;
};

} // namespace velmora
