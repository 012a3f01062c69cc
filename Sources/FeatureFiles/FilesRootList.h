#pragma once

#include "FeatureFiles/NFSFileSource.h"
#include "VelmoraCore/Async.h"
#include "VelmoraProtocol/FilesMessages.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

/// What the top level of the mounted phone folder makes of the phone's list of roots: one folder per
/// root, in list order, named by its display name; a later root whose display name is taken gets a
/// blank and a number ("Phone 2", "Phone 3", …), the next number that no root of the list is really
/// called and no earlier folder already got. Roots whose display names cannot name a folder entry
/// (empty, ".", "..", with "/" or NUL, longer than 255 bytes) are left out and counted. One list
/// takes at most `maxRoots` roots; the rest are dropped (not even counted as roots) and counted.
/// Naming costs time in proportion to the roots, whatever their names.
struct FilesRootList {
    /// The most roots one list takes: a phone has a handful, and the phone's reply must not make
    /// the computer hold or name an unbounded number.
    static constexpr std::size_t maxRoots = 256;

    struct Entry {
        std::string name;
        std::string itemID;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::vector<Entry> entries;
    /// Every root's id, shown or not: their parent is the top level whatever an item says.
    std::vector<std::string> rootIDs;
    /// Each root's byte counts; of two roots with one id the first one's stay.
    std::map<std::string, NFSSpace> space;
    std::size_t refusedNames = 0;
    /// Roots beyond `maxRoots`, dropped.
    std::size_t droppedRoots = 0;

    static FilesRootList of(std::span<const VLRoot> roots);

    /// The parents a size walk takes at most.
    static constexpr int maxParents = 63;
    /// The parent of a node, or nothing when it cannot be found.
    using ParentOf = std::function<Awaitable<std::optional<std::string>>(std::string node)>;

    /// The storage size of `node`: that of the node itself or of the first of its parents (at most
    /// `maxParents` of them) that is a root whose total is not 0. Nothing when the walk reaches the
    /// top level (""), runs out of steps or finds no parent first.
    static Awaitable<std::optional<NFSSpace>> spaceOf(std::string node, std::map<std::string, NFSSpace> space,
                                                      ParentOf parentOf);
};

} // namespace velmora
