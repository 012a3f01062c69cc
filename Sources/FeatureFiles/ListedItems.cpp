/*
 * Packs the items of a folder listing into byte runs inside large blocks and reads them back as
 * views. Adding an item looks its name up first, then works out the exact encoded length, reserves
 * that many bytes and fills them; its position then goes into the name table, and into the id
 * table when the id is new. The tables hold positions, so a lookup compares its key with the
 * stored bytes. Writer and readers share one field order and must change together.
 */
#include "FeatureFiles/ListedItems.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace velmora {

namespace {

// Texts share blocks of this size; a longer item gets a block of its own, so a block wastes at most
// what its last item left over.
constexpr std::size_t blockSize = 64u << 10;
constexpr std::size_t ownBlockFrom = blockSize / 4;
constexpr std::uint8_t isDirFlag = 1;
constexpr std::uint8_t parentIsFolderFlag = 2;
// Which of the fields after the id the entry holds; one it lacks is empty or 0.
constexpr std::uint8_t hasParentFlag = 4;
constexpr std::uint8_t hasContentFlag = 8;
constexpr std::uint8_t hasMetadataFlag = 16;
constexpr std::uint8_t hasSizeFlag = 32;
constexpr std::uint8_t hasMtimeFlag = 64;
// Both the name and the id are shorter than 16 bytes: their lengths share one byte, the name's in
// the high half.
constexpr std::uint8_t shortTextsFlag = 128;
constexpr std::size_t shortText = 16;
constexpr std::size_t offsetBits = 16;
constexpr std::size_t maxBlocks = std::size_t{1} << (32 - offsetBits);
// An offset has to fit the low half of a reference. An entry takes at least two bytes, so the last
// possible start in a block still fits.
static_assert(blockSize <= std::size_t{1} << offsetBits);

std::size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

// Must agree byte for byte with putVarint, because add reserves exactly what this counts.
std::size_t varintSize(std::uint64_t value) {
    std::size_t n = 1;
    for (; value >= 0x80; value >>= 7)
        ++n;
    return n;
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
std::uint8_t* putVarint(std::uint8_t* at, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7)
        *at++ = static_cast<std::uint8_t>(value | 0x80);
    *at++ = static_cast<std::uint8_t>(value);
    return at;
}

// `at` must stand on a number putVarint wrote: only a byte with a clear top bit ends the loop.
std::uint64_t getVarint(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

std::uint8_t* putText(std::uint8_t* at, std::string_view text) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

std::string_view getText(const std::uint8_t*& at, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(at), length);
    at += length;
    return text;
}

// The lengths of an entry's name and id, leaving `at` at its name.
std::pair<std::size_t, std::size_t> getTextLengths(std::uint8_t flags, const std::uint8_t*& at) {
    if ((flags & shortTextsFlag) != 0) {
        const auto both = *at++;
        // 0x53 means a name of 5 bytes and an id of 3.
        return {both >> 4, both & 0x0f};
    }
    const auto nameLength = getVarint(at);
    return {nameLength, getVarint(at)};
}

// Interleaves the signs so that times just before 1970 stay short too: 0, -1, 1, -2 become 0, 1,
// 2, 3. A plain cast would turn -1 into a ten-byte varint.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

} // namespace

// Reserves `length` uninitialised bytes, sets `ref` to where they start and returns the place to
// write; the caller must fill them all.
std::uint8_t* ListedItems::store(std::size_t length, Ref& ref) {
    const bool own = length >= ownBlockFrom;
    // Checked before anything changes. At the limit, a short item that still fits the current
    // shared block is accepted.
    if ((own || length > blockLeft_) && blocks_.size() == maxBlocks)
        throw std::length_error("listing beyond its blocks");
    if (own) {
        // The shared block stays current and goes on filling afterwards, which is why its number
        // is kept in shared_ rather than taken from the last block.
        ref = static_cast<Ref>(blocks_.size() << offsetBits);
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(length));
        return blocks_.back().get();
    }
    if (length > blockLeft_) {
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(blockSize));
        blockAt_ = blocks_.back().get();
        blockLeft_ = blockSize;
        shared_ = blocks_.size() - 1;
    }
    // With 100 bytes of block 3 used, blockLeft_ is 65,436 and the reference is 3 * 65,536 + 100 =
    // 196,708.
    ref = static_cast<Ref>((shared_ << offsetBits) | (blockSize - blockLeft_));
    auto* at = blockAt_;
    blockAt_ += length;
    blockLeft_ -= length;
    return at;
}

ListedItems::Entry ListedItems::entry(std::size_t position) const {
    const auto ref = refs_[position];
    return blocks_[ref >> offsetBits].get() + (ref & ((Ref{1} << offsetBits) - 1));
}

std::string_view ListedItems::nameOf(Entry entry) {
    const auto* at = entry + 1;
    const auto [nameLength, idLength] = getTextLengths(*entry, at);
    return getText(at, nameLength);
}

std::string_view ListedItems::idOf(Entry entry) {
    const auto* at = entry + 1;
    const auto [nameLength, idLength] = getTextLengths(*entry, at);
    at += nameLength;
    return getText(at, idLength);
}

bool ListedItems::add(std::string_view name, std::string_view id, const Fields& fields) {
    // Looked up before any byte is stored, so a refused item leaves the listing as it was.
    if (findName(name)) return false;
    // A parent equal to the folder costs one flag and no text; operator[] then answers with a view
    // of folder_.
    const bool parentIsFolder = fields.parent == folder_;
    const auto parent = parentIsFolder ? std::string_view() : fields.parent;
    const auto mtime = zigzag(fields.mtimeMs);
    // A number the entry holds, or none for 0.
    auto optional = [](std::uint64_t value) { return value == 0 ? 0 : varintSize(value); };
    const bool shortTexts = name.size() < shortText && id.size() < shortText;
    // Has to match what is written below exactly, or entries would overlap. Name "a.txt", id "42",
    // the folder as parent and size 300, with nothing else, take 1 + 1 + 5 + 2 + 2 = 11 bytes.
    const std::size_t length =
        1 + (shortTexts ? 1 : varintSize(name.size()) + varintSize(id.size())) + name.size() + id.size() +
        optional(parent.size()) + optional(fields.contentVersion.size()) +
        optional(fields.metadataVersion.size()) + optional(fields.size) + optional(mtime) + parent.size() +
        fields.contentVersion.size() + fields.metadataVersion.size();
    Ref ref = 0;
    auto* at = store(length, ref);
    *at++ = static_cast<std::uint8_t>(
        (fields.isDir ? isDirFlag : 0) | (parentIsFolder ? parentIsFolderFlag : 0) |
        (parent.empty() ? 0 : hasParentFlag) | (fields.contentVersion.empty() ? 0 : hasContentFlag) |
        (fields.metadataVersion.empty() ? 0 : hasMetadataFlag) | (fields.size == 0 ? 0 : hasSizeFlag) |
        (mtime == 0 ? 0 : hasMtimeFlag) | (shortTexts ? shortTextsFlag : 0));
    auto putOptional = [](std::uint8_t* to, std::uint64_t value) {
        return value == 0 ? to : putVarint(to, value);
    };
    if (shortTexts) {
        *at++ = static_cast<std::uint8_t>((name.size() << 4) | id.size());
    } else {
        at = putVarint(at, name.size());
        at = putVarint(at, id.size());
    }
    at = putText(at, name);
    at = putText(at, id);
    at = putOptional(at, parent.size());
    at = putOptional(at, fields.contentVersion.size());
    at = putOptional(at, fields.metadataVersion.size());
    at = putOptional(at, fields.size);
    at = putOptional(at, mtime);
    at = putText(at, parent);
    at = putText(at, fields.contentVersion);
    putText(at, fields.metadataVersion);

    const auto position = refs_.size();
    // Items come a page at a time, and a page's items were all listed at one time.
    if (stamps_.empty() || stamps_.back().second != fields.at) stamps_.emplace_back(position, fields.at);
    refs_.push_back(ref);
    insert(names_, nameCount_, name, position, true);
    // When ids repeat, the table keeps the first; the later item is still found by position and by
    // name.
    if (!findID(id)) insert(ids_, idCount_, id, position, false);
    return true;
}

// Undoes add field by field in the same order. `index` must be below size().
ListedItems::Item ListedItems::operator[](std::size_t index) const {
    const auto* at = entry(index);
    const auto flags = *at++;
    auto getOptional = [&](std::uint8_t flag) { return (flags & flag) != 0 ? getVarint(at) : 0; };
    const auto [nameLength, idLength] = getTextLengths(flags, at);
    Item item;
    item.name = getText(at, nameLength);
    item.id = getText(at, idLength);
    // All the numbers come before the three texts, so each length is held here until its text is
    // reached.
    const auto parentLength = getOptional(hasParentFlag);
    const auto contentLength = getOptional(hasContentFlag);
    const auto metadataLength = getOptional(hasMetadataFlag);
    item.fields.size = getOptional(hasSizeFlag);
    item.fields.mtimeMs = unzigzag(getOptional(hasMtimeFlag));
    item.fields.isDir = (flags & isDirFlag) != 0;
    item.fields.parent = getText(at, parentLength);
    if ((flags & parentIsFolderFlag) != 0) item.fields.parent = folder_;
    item.fields.contentVersion = getText(at, contentLength);
    item.fields.metadataVersion = getText(at, metadataLength);
    // With stamps starting at positions 0 and 500, index 499 gets the first time and 500 the
    // second. The first stamp starts at 0, so there is always one before the bound.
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
    // A table without slots would give a mask of all ones and an index into nothing.
    if (index.empty()) return std::nullopt;
    const auto mask = index.size() - 1;
    // Linear probing: an empty slot proves the key absent, as entries are never removed singly and
    // insert leaves slots free. Equal hashes cost an extra comparison, not a wrong answer.
    for (auto slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
        const auto held = index[slot];
        if (held == 0) return std::nullopt;
        const auto at = entry(held - 1);
        if ((byName ? nameOf(at) : idOf(at)) == key) return held - 1;
    }
}

// Does not look for `key` itself; add calls it only for keys the table lacks.
void ListedItems::insert(Index& index, std::size_t& count, std::string_view key, std::size_t position,
                         bool byName) {
    // At most four fifths full: a probe still ends within a few slots, and a table of positions costs
    // about five bytes an item. Growing rebuilds the table from the entries.
    if (5 * (count + 1) > 4 * index.size()) {
        // The first key makes 16 slots; the thirteenth doubles them, since 5 * 13 exceeds 4 * 16.
        Index grown(std::max<std::size_t>(16, 2 * index.size()), 0);
        const auto mask = grown.size() - 1;
        for (const auto held : index) {
            if (held == 0) continue;
            const auto at = entry(held - 1);
            // A slot depends on the mask, so each key is hashed again for the larger table.
            auto slot = hashOf(byName ? nameOf(at) : idOf(at)) & mask;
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

// Ends every view handed out from the blocks. The folder id stays, so the listing can be filled
// again.
void ListedItems::clear() {
    refs_.clear();
    blocks_.clear();
    // With nothing left, the next short item takes a new block, which also sets shared_ afresh.
    blockLeft_ = 0;
    blockAt_ = nullptr;
    names_.clear();
    stamps_.clear();
    ids_.clear();
    idCount_ = nameCount_ = 0;
}

} // namespace velmora
