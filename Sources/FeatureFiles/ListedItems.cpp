#include "FeatureFiles/ListedItems.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

namespace velmora {

namespace {

// Texts share blocks of this size; a longer item gets a block of its own, so a block wastes at most
// what its last item left over.
constexpr std::size_t blockSize = 64u << 10;
constexpr std::size_t ownBlockFrom = blockSize / 4;
constexpr std::uint8_t isDirFlag = 1;
constexpr std::uint8_t parentIsFolderFlag = 2;

std::size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

std::size_t varintSize(std::uint64_t value) {
    std::size_t n = 1;
    for (; value >= 0x80; value >>= 7)
        ++n;
    return n;
}

std::uint8_t* putVarint(std::uint8_t* at, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7)
        *at++ = static_cast<std::uint8_t>(value | 0x80);
    *at++ = static_cast<std::uint8_t>(value);
    return at;
}

std::uint64_t getVarint(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

std::uint8_t* putText(std::uint8_t* at, std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

std::string_view getText(const std::uint8_t*& at, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(at), length);
    at += length;
    return text;
}

std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

} // namespace

std::uint8_t* ListedItems::store(std::size_t length) {
    if (length >= ownBlockFrom) {
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(length));
        return blocks_.back().get();
    }
    if (length > blockLeft_) {
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(blockSize));
        blockAt_ = blocks_.back().get();
        blockLeft_ = blockSize;
    }
    auto* at = blockAt_;
    blockAt_ += length;
    blockLeft_ -= length;
    return at;
}

std::string_view ListedItems::nameOf(Entry entry) {
    const auto* at = entry + 1;
    const auto nameLength = getVarint(at);
    getVarint(at);
    return getText(at, nameLength);
}

std::string_view ListedItems::idOf(Entry entry) {
    const auto* at = entry + 1;
    const auto nameLength = getVarint(at);
    const auto idLength = getVarint(at);
    at += nameLength;
    return getText(at, idLength);
}

bool ListedItems::add(std::string_view name, std::string_view id, const Fields& fields) {
    if (findName(name)) return false;
    const bool parentIsFolder = fields.parent == folder_;
    const auto parent = parentIsFolder ? std::string_view() : fields.parent;
    const auto mtime = zigzag(fields.mtimeMs);
    const std::size_t length = 1 + varintSize(name.size()) + varintSize(id.size()) + name.size() + id.size() +
                               varintSize(parent.size()) + varintSize(fields.contentVersion.size()) +
                               varintSize(fields.metadataVersion.size()) + varintSize(fields.size) +
                               varintSize(mtime) + parent.size() + fields.contentVersion.size() +
                               fields.metadataVersion.size();
    auto* entry = store(length);
    auto* at = entry;
    *at++ =
        static_cast<std::uint8_t>((fields.isDir ? isDirFlag : 0) | (parentIsFolder ? parentIsFolderFlag : 0));
    at = putVarint(at, name.size());
    at = putVarint(at, id.size());
    at = putText(at, name);
    at = putText(at, id);
    at = putVarint(at, parent.size());
    at = putVarint(at, fields.contentVersion.size());
    at = putVarint(at, fields.metadataVersion.size());
    at = putVarint(at, fields.size);
    at = putVarint(at, mtime);
    at = putText(at, parent);
    at = putText(at, fields.contentVersion);
    putText(at, fields.metadataVersion);

    const auto position = entries_.size();
    // Items come a page at a time, and a page's items were all listed at one time.
    if (stamps_.empty() || stamps_.back().second != fields.at) stamps_.emplace_back(position, fields.at);
    entries_.push_back(entry);
    insert(names_, nameCount_, name, position, true);
    if (!findID(id)) insert(ids_, idCount_, id, position, false);
    return true;
}

ListedItems::Item ListedItems::operator[](std::size_t index) const {
    const auto* at = entries_[index];
    const auto flags = *at++;
    const auto nameLength = getVarint(at);
    const auto idLength = getVarint(at);
    Item item;
    item.name = getText(at, nameLength);
    item.id = getText(at, idLength);
    const auto parentLength = getVarint(at);
    const auto contentLength = getVarint(at);
    const auto metadataLength = getVarint(at);
    item.fields.size = getVarint(at);
    item.fields.mtimeMs = unzigzag(getVarint(at));
    item.fields.isDir = (flags & isDirFlag) != 0;
    item.fields.parent = getText(at, parentLength);
    if ((flags & parentIsFolderFlag) != 0) item.fields.parent = folder_;
    item.fields.contentVersion = getText(at, contentLength);
    item.fields.metadataVersion = getText(at, metadataLength);
    const auto stamp = std::ranges::upper_bound(stamps_, index, {}, &Stamp::first);
    item.fields.at = std::prev(stamp)->second;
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
