#include "FeatureFiles/ListedItems.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

namespace velmora {

namespace {

// Texts share blocks of this size; a longer run of texts gets a block of its own, so a block wastes
// at most what its last run left over.
constexpr std::size_t blockSize = 64u << 10;
constexpr std::size_t ownBlockFrom = blockSize / 4;

std::size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

std::uint32_t length32(std::string_view text) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

char* ListedItems::store(std::size_t length) {
    if (length >= ownBlockFrom) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(length));
        return blocks_.back().get();
    }
    if (length > blockLeft_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
        blockAt_ = blocks_.back().get();
        blockLeft_ = blockSize;
    }
    auto* at = blockAt_;
    blockAt_ += length;
    blockLeft_ -= length;
    return at;
}

bool ListedItems::add(std::string_view name, std::string_view id, const Fields& fields) {
    if (findName(name)) return false;
    Entry entry;
    entry.size = fields.size;
    entry.mtimeMs = fields.mtimeMs;
    entry.isDir = fields.isDir;
    entry.parentIsFolder = fields.parent == folder_;
    const auto parent = entry.parentIsFolder ? std::string_view() : fields.parent;
    entry.nameLength = length32(name);
    entry.idLength = length32(id);
    entry.parentLength = length32(parent);
    entry.contentLength = length32(fields.contentVersion);
    entry.metadataLength = length32(fields.metadataVersion);
    const std::size_t total = std::size_t{entry.nameLength} + entry.idLength + entry.parentLength +
                              entry.contentLength + entry.metadataLength;
    auto* at = store(total);
    entry.text = at;
    for (const auto& [text, length] :
         {std::pair{name, entry.nameLength}, std::pair{id, entry.idLength},
          std::pair{parent, entry.parentLength}, std::pair{fields.contentVersion, entry.contentLength},
          std::pair{fields.metadataVersion, entry.metadataLength}}) {
        if (length > 0) std::memcpy(at, text.data(), length);
        at += length;
    }
    const auto position = entries_.size();
    // Items come a page at a time, and a page's items were all listed at one time.
    if (stamps_.empty() || stamps_.back().second != fields.at) stamps_.emplace_back(position, fields.at);
    entries_.push_back(entry);
    insert(names_, nameCount_, nameOf(entry), position, true);
    if (!findID(idOf(entry))) insert(ids_, idCount_, idOf(entry), position, false);
    return true;
}

ListedItems::Item ListedItems::operator[](std::size_t index) const {
    const auto& entry = entries_[index];
    const char* at = entry.text + entry.nameLength + entry.idLength;
    Item item{nameOf(entry), idOf(entry), {}};
    item.fields.isDir = entry.isDir;
    item.fields.size = entry.size;
    item.fields.mtimeMs = entry.mtimeMs;
    const auto stamp = std::ranges::upper_bound(stamps_, index, {}, &Stamp::first);
    item.fields.at = std::prev(stamp)->second;
    item.fields.parent =
        entry.parentIsFolder ? std::string_view(folder_) : std::string_view(at, entry.parentLength);
    at += entry.parentLength;
    item.fields.contentVersion = {at, entry.contentLength};
    at += entry.contentLength;
    item.fields.metadataVersion = {at, entry.metadataLength};
    return item;
}

std::optional<std::size_t> ListedItems::findName(std::string_view name) const {
    return find(names_, name, true);
}

std::optional<std::size_t> ListedItems::findID(std::string_view id) const {
    return find(ids_, id, false);
}

std::optional<std::size_t> ListedItems::find(const Index& index, std::string_view key, bool byName) const {
    if (index.empty()) return std::nullopt;
    const auto mask = index.size() - 1;
    for (auto slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
        const auto held = index[slot];
        if (held == 0) return std::nullopt;
        const auto& entry = entries_[held - 1];
        if ((byName ? nameOf(entry) : idOf(entry)) == key) return held - 1;
    }
}

void ListedItems::insert(Index& index, std::size_t& count, std::string_view key, std::size_t position,
                         bool byName) {
    // At most four fifths full: a probe still ends within a few slots, and a table of positions costs
    // about five bytes an item. Growing rebuilds the table from the entries.
    if (5 * (count + 1) > 4 * index.size()) {
        Index grown(std::max<std::size_t>(16, 2 * index.size()), 0);
        const auto mask = grown.size() - 1;
        for (const auto held : index) {
            if (held == 0) continue;
            const auto& entry = entries_[held - 1];
            auto slot = hashOf(byName ? nameOf(entry) : idOf(entry)) & mask;
            while (grown[slot] != 0)
                slot = (slot + 1) & mask;
            grown[slot] = held;
        }
        index = std::move(grown);
    }
    const auto mask = index.size() - 1;
    auto slot = hashOf(key) & mask;
    while (index[slot] != 0)
        slot = (slot + 1) & mask;
    index[slot] = static_cast<std::uint32_t>(position + 1);
    ++count;
}

void ListedItems::clear() {
    entries_.clear();
    blocks_.clear();
    blockLeft_ = 0;
    blockAt_ = nullptr;
    names_.clear();
    stamps_.clear();
    ids_.clear();
    idCount_ = nameCount_ = 0;
}

} // namespace velmora
