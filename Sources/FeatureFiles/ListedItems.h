#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

/// The items of one folder listing, kept at close to what they took on the wire: each item is one run
/// of bytes in large shared blocks (its numbers as varints beside its texts, a field it lacks taking
/// no byte) found through one 32-bit reference, and the indexes by name and by id are open-addressed
/// tables of positions. A phone that lists a folder of a hundred thousand short names makes the
/// computer hold a few megabytes, not a hundred (a string, a map node and a decoded message per item
/// cost about a kilobyte). Items are only ever added, in the phone's order; the listing is dropped as
/// a whole. Plain value; its owner serialises the calls.
class ListedItems {
public:
    /// What is kept of an item besides its name and id.
    struct Fields {
        bool isDir = false;
        std::uint64_t size = 0;
        std::int64_t mtimeMs = 0;
        /// The item's parent as the phone named it.
        std::string_view parent;
        std::string_view contentVersion;
        std::string_view metadataVersion;
        /// When the item was listed.
        std::uint64_t at = 0;
    };

    /// One item, viewing the listing's storage: valid until the listing is cleared or destroyed.
    struct Item {
        std::string_view name;
        std::string_view id;
        Fields fields;
    };

    /// `folder` is the id of the folder listed: the parent most items name, which is then not kept
    /// once per item.
    explicit ListedItems(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }
    std::size_t size() const { return refs_.size(); }
    bool empty() const { return refs_.empty(); }

    /// Adds an item at the end, unless the listing already holds an item of that name: false then
    /// (the first one of a name stays). Throws std::length_error beyond 65,536 blocks (4 GiB of
    /// short items, or that many items of 16 KiB or more), which its references cannot reach.
    bool add(std::string_view name, std::string_view id, const Fields& fields);
    Item operator[](std::size_t index) const;
    /// The position of the item of that name.
    std::optional<std::size_t> findName(std::string_view name) const;
    /// The position of the first item of that id.
    std::optional<std::size_t> findID(std::string_view id) const;
    void clear();

private:
    // An item is one run of bytes in a block, found through its first byte: a flags byte, the name's
    // and the id's lengths (varints, or one byte of two halves when both are short), the name, the id, then
    // only those the flags say it has of the lengths of the parent (none when it is the folder), the content
    // version and the metadata version, the size and the time (varints, the time zig-zagged), then those
    // three texts.
    using Entry = const std::uint8_t*;
    // Where an entry starts: its block's number in the high half, its offset in the low half (an own
    // block holds one entry, at 0). Half the size of a pointer, for a listing of short names costs
    // little more than their bytes.
    using Ref = std::uint32_t;
    // Position + 1 of an entry, 0 for an empty slot; the capacity is a power of two.
    using Index = std::vector<std::uint32_t>;

    std::uint8_t* store(std::size_t length, Ref& ref);
    Entry entry(std::size_t position) const;
    static std::string_view nameOf(Entry entry);
    static std::string_view idOf(Entry entry);
    std::optional<std::size_t> find(const Index& index, std::string_view key, bool byName) const;
    void insert(Index& index, std::size_t& count, std::string_view key, std::size_t position, bool byName);

    const std::string folder_;
    // A deque grows by blocks, so a long listing never needs its old and a new copy at once.
    std::deque<Ref> refs_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::size_t blockLeft_ = 0;
    std::uint8_t* blockAt_ = nullptr;
    // The number of the block blockAt_ is in.
    std::size_t shared_ = 0;
    // From which position on the items were listed at which time.
    using Stamp = std::pair<std::size_t, std::uint64_t>;
    std::vector<Stamp> stamps_;
    Index names_;
    Index ids_;
    std::size_t idCount_ = 0;
    std::size_t nameCount_ = 0;
};

} // namespace velmora
