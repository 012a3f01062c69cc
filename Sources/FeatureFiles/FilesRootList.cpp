#include "FeatureFiles/FilesRootList.h"

#include <unordered_map>
#include <unordered_set>

namespace velmora {

FilesRootList FilesRootList::of(std::span<const VLRoot> roots) {
    FilesRootList list;
    if (roots.size() > maxRoots) {
        list.droppedRoots = roots.size() - maxRoots;
        roots = roots.first(maxRoots);
    }
    std::unordered_set<std::string> realNames;
    for (const auto& root : roots)
        realNames.insert(root.display_name());
    std::unordered_set<std::string> used;
    // Per display name, the first number that may still be free: the numbers below it are held by
    // real roots or were given to earlier roots of that name, so no root counts from 2 again. (A
    // numbered name "X n" can only come from the display name X, so numbers of different names never
    // meet.)
    std::unordered_map<std::string, std::uint64_t> nextNumber;
    for (const auto& root : roots) {
        list.rootIDs.push_back(root.item_id());
        list.space.try_emplace(root.item_id(), NFSSpace{root.total_bytes(), root.free_bytes()});
        const auto& display = root.display_name();
        if (!isValidEntryName(display)) {
            ++list.refusedNames;
            continue;
        }
        auto name = display;
        // A name is the root's own the first time; a later root of that name takes the next number
        // that neither a real root name nor an earlier folder holds.
        if (used.contains(name)) {
            auto& number = nextNumber.try_emplace(display, 2).first->second;
            for (;; ++number) {
                name = display + " " + std::to_string(number);
                if (!realNames.contains(name) && !used.contains(name)) break;
            }
        }
        if (!isValidEntryName(name)) {
            ++list.refusedNames;
            continue;
        }
        used.insert(name);
        list.entries.push_back({name, root.item_id()});
    }
    return list;
}

Awaitable<std::optional<NFSSpace>>
FilesRootList::spaceOf(std::string node, std::map<std::string, NFSSpace> space, ParentOf parentOf) {
    for (int parents = 0;; ++parents) {
        if (node.empty()) co_return std::nullopt; // the top level has no storage of its own
        if (const auto it = space.find(node); it != space.end() && it->second.total != 0)
            co_return it->second;
        if (parents == maxParents) co_return std::nullopt;
        auto parent = co_await parentOf(node);
        if (!parent) co_return std::nullopt;
        node = std::move(*parent);
    }
}

} // namespace velmora
