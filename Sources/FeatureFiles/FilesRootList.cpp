#include "FeatureFiles/FilesRootList.h"

#include <set>

namespace velmora {

FilesRootList FilesRootList::of(std::span<const VLRoot> roots) {
    FilesRootList list;
    std::set<std::string> realNames;
    for (const auto& root : roots)
        realNames.insert(root.display_name());
    std::set<std::string> used;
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
        for (int number = 2; used.contains(name); ++number) {
            name = display + " " + std::to_string(number);
            if (realNames.contains(name)) name = display; // held by a real root: keep looking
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
