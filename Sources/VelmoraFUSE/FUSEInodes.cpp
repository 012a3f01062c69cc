/*
 * Pairs inode numbers with node ids in two maps that are changed together, so each stays the
 * inverse of the other. A third map holds the lookup counts of the nodes other than the root. A
 * lookup adds to a count, a forget takes from it, and a node with nothing left leaves all three
 * maps.
 */
#include "VelmoraFUSE/FUSEInodes.h"

namespace velmora {

namespace {
constexpr std::uint64_t rootInode = 1;
}

FUSEInodes::FUSEInodes(Hash hash) : hash_(std::move(hash)) {
    nodes_.emplace(rootInode, std::string());
    inodes_.emplace(std::string(), rootInode);
}

std::uint64_t FUSEInodes::lookedUp(const std::string& node) {
    std::lock_guard lock(lock_);
    if (const auto it = inodes_.find(node); it != inodes_.end()) {
        if (it->second != rootInode) ++lookups_[it->second];
        return it->second;
    }
    // A hash of 1 meets the root's entry and moves on to 2, if that is free.
    auto candidate = hash_(node);
    while (candidate == 0 || nodes_.contains(candidate))
        ++candidate; // wraps from 2^64 - 1 to 0, which is skipped in turn; 1 is the root's
    nodes_.emplace(candidate, node);
    inodes_.emplace(node, candidate);
    lookups_[candidate] = 1;
    return candidate;
}

std::optional<std::string> FUSEInodes::node(std::uint64_t ino) const {
    std::lock_guard lock(lock_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

void FUSEInodes::forget(std::uint64_t ino, std::uint64_t n) {
    std::lock_guard lock(lock_);
    if (ino == rootInode) return;
    const auto it = lookups_.find(ino);
    if (it == lookups_.end()) return;
    // Forgetting too many removes the node instead of wrapping the unsigned count: with 2 held, n
    // = 1 leaves 1, while n = 2 or 5 removes it.
    if (it->second > n) {
        it->second -= n;
        return;
    }
    lookups_.erase(it);
    if (auto entry = nodes_.extract(ino)) inodes_.erase(entry.mapped());
}

std::uint64_t FUSEInodes::lookups(std::uint64_t ino) const {
    std::lock_guard lock(lock_);
    const auto it = lookups_.find(ino);
    return it == lookups_.end() ? 0 : it->second;
}

} // namespace velmora
