/*
 * Lays a map of in-memory files over the root of another source, whose node id is the empty
 * string. Calls check whether their node, or their directory and name, refers to one of those
 * files; if not, they go to the wrapped source. The constructor fills the map and the list of
 * visible names, and later calls only read them, so no lock is needed. The namespaces at the end
 * stand alone: one builds an AppleDouble block, the other does arithmetic on ranges and times.
 */
#include "VelmoraNFS/VolumeDecor.h"

#include "VelmoraProtocol/NFSFileID.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

VolumeDecor::VolumeDecor(std::shared_ptr<NFSFileSource> base, std::map<std::string, Bytes> rootFiles)
    : base_(std::move(base)) {
    if (!base_) throw std::invalid_argument("VolumeDecor needs a source");
    // Null when the source does not implement the writable interface; writableBase() then makes
    // every change fail with notSupported.
    writable_ = std::dynamic_pointer_cast<NFSWritableSource>(base_);
    for (auto& [name, content] : rootFiles) {
        if (!name.starts_with("._")) listed_.push_back(name);
        // The content is moved out of the by-value map, but its keys are const and so are copied.
        files_.emplace(name, std::make_shared<const Bytes>(std::move(content)));
    }
    // std::map orders by bytes, which for UTF-8 is code-point order.
}

// "#a.txt" is looked up as "a.txt"; an id with the prefix but no matching file counts as the
// wrapped source's. The returned pointer leads into files_, which never changes after
// construction, so it stays valid across a co_await.
const std::shared_ptr<const Bytes>* VolumeDecor::own(const std::string& node) const {
    if (!node.starts_with('#')) return nullptr;
    const auto it = files_.find(node.substr(1));
    return it == files_.end() ? nullptr : &it->second;
}

// Holds in the root only: the same name in a subfolder belongs to the wrapped source. Names left
// out of the listing count too.
bool VolumeDecor::ours(const std::string& dir, const std::string& name) const {
    return dir.empty() && files_.contains(name);
}

// canWrite() is asked on each call rather than remembered, so a source may change its answer. The
// pointer is borrowed from writable_ and lives as long as this object.
NFSWritableSource* VolumeDecor::writableBase() const {
    return writable_ && writable_->canWrite() ? writable_.get() : nullptr;
}

// The name must be a key of files_, or at() throws; callers check with own() or ours(), or take
// the name from listed_.
NFSEntry VolumeDecor::entryOf(const std::string& name) const {
    const auto node = "#" + name;
    return {name, node, {false, files_.at(name)->size(), 0, NFSFileID::of(node)}};
}

Awaitable<NFSAttributes> VolumeDecor::attributes(std::string node) {
    if (own(node)) co_return entryOf(node.substr(1)).attributes;
    co_return co_await base_->attributes(std::move(node));
}

Awaitable<std::string> VolumeDecor::parent(std::string node) {
    if (own(node)) co_return std::string();
    co_return co_await base_->parent(std::move(node));
}

Awaitable<NFSEntry> VolumeDecor::lookup(std::string dir, std::string name) {
    if (ours(dir, name)) co_return entryOf(name);
    co_return co_await base_->lookup(std::move(dir), std::move(name));
}

// Positions count through one joined listing: the n visible root files first, then the wrapped
// source's entries shifted by n. With n = 2, position 5 is the source's position 3.
Awaitable<NFSListPage> VolumeDecor::list(std::string dir, std::uint64_t from, std::uint64_t atLeast) {
    const auto n = static_cast<std::uint64_t>(listed_.size());
    if (!dir.empty() || n == 0) co_return co_await base_->list(std::move(dir), from, atLeast);
    if (from >= n) co_return co_await base_->list(std::string(), from - n, atLeast);
    NFSListPage page;
    for (auto i = from; i < n; ++i)
        page.entries.push_back(entryOf(listed_[static_cast<std::size_t>(i)]));
    const auto shown = n - from;
    // With 2 files shown and atLeast 10, the source is asked for 8 more. When the files alone
    // suffice it is still asked for 1, because only its answer tells whether the listing is
    // complete.
    const auto rest = atLeast > shown ? atLeast - shown : 1;
    auto tail = co_await base_->list(std::string(), 0, rest);
    for (auto& entry : tail.entries)
        page.entries.push_back(std::move(entry));
    page.complete = tail.complete;
    co_return page;
}

Awaitable<NFSReadResult> VolumeDecor::read(std::string node, std::uint64_t offset, std::uint32_t count) {
    if (const auto* content = own(node)) {
        const auto length = static_cast<std::uint64_t>((*content)->size());
        // Clamping the offset first keeps start + count from wrapping. For 100 bytes, offset 90
        // and count 50 give bytes 90 to 100 with the end flag set; an offset of 500 gives an empty
        // view, also flagged as the end.
        const auto start = std::min(offset, length);
        const auto end = std::min(start + count, length);
        co_return NFSReadResult::view(*content, static_cast<std::size_t>(start),
                                      static_cast<std::size_t>(end - start), end == length);
    }
    co_return co_await base_->read(std::move(node), offset, count);
}

Awaitable<std::optional<NFSSpace>> VolumeDecor::space(std::string node) {
    // The wrapped source does not know the ids of root files, so the question is put for its root
    // instead.
    if (own(node)) node.clear();
    co_return co_await base_->space(std::move(node));
}

Awaitable<NFSEntry> VolumeDecor::create(std::string dir, std::string name, bool exclusive) {
    // Checked before writability, so a name taken by a root file reports exists even over a
    // read-only source, and whatever `exclusive` says.
    if (ours(dir, name)) throwSourceError(NFSSourceError::exists);
    auto* base = writableBase();
    if (!base) throwSourceError(NFSSourceError::notSupported);
    co_return co_await base->create(std::move(dir), std::move(name), exclusive);
}

Awaitable<NFSAttributes> VolumeDecor::write(std::string node, std::uint64_t offset, Bytes data) {
    auto* base = writableBase();
    if (own(node) || !base) throwSourceError(NFSSourceError::notSupported);
    co_return co_await base->write(std::move(node), offset, std::move(data));
}

Awaitable<void> VolumeDecor::commit(std::string node) {
    auto* base = writableBase();
    if (own(node) || !base) throwSourceError(NFSSourceError::notSupported);
    co_await base->commit(std::move(node));
}

Awaitable<NFSAttributes> VolumeDecor::setSize(std::string node, std::uint64_t size) {
    auto* base = writableBase();
    if (own(node) || !base) throwSourceError(NFSSourceError::notSupported);
    co_return co_await base->setSize(std::move(node), size);
}

Awaitable<NFSEntry> VolumeDecor::mkdir(std::string dir, std::string name) {
    if (ours(dir, name)) throwSourceError(NFSSourceError::exists);
    auto* base = writableBase();
    if (!base) throwSourceError(NFSSourceError::notSupported);
    co_return co_await base->mkdir(std::move(dir), std::move(name));
}

Awaitable<void> VolumeDecor::remove(std::string dir, std::string name, bool folder) {
    auto* base = writableBase();
    if (ours(dir, name) || !base) throwSourceError(NFSSourceError::notSupported);
    co_await base->remove(std::move(dir), std::move(name), folder);
}

Awaitable<void> VolumeDecor::rename(std::string fromDir, std::string fromName, std::string toDir,
                                    std::string toName) {
    auto* base = writableBase();
    // Both ends are checked: an entry renamed onto a root file's name could not be reached, since
    // lookup() finds the root file first.
    if (ours(fromDir, fromName) || ours(toDir, toName) || !base)
        throwSourceError(NFSSourceError::notSupported);
    co_await base->rename(std::move(fromDir), std::move(fromName), std::move(toDir), std::move(toName));
}

namespace AppleDouble {

Bytes finderInfo(bool customIcon) {
    Bytes out(82, 0);
    // Stores words with the highest byte first, whatever the host's byte order.
    auto put32 = [&out](std::size_t at, std::uint32_t v) {
        out[at] = static_cast<std::uint8_t>(v >> 24);
        out[at + 1] = static_cast<std::uint8_t>(v >> 16);
        out[at + 2] = static_cast<std::uint8_t>(v >> 8);
        out[at + 3] = static_cast<std::uint8_t>(v);
    };
    put32(0, 0x00051607);
    put32(4, 0x00020000);
    // Exactly 16 characters, filling bytes 8 to 23; a longer text would run into the entry count
    // at 24.
    const std::string filler = "Mac OS X        ";
    std::copy(filler.begin(), filler.end(), out.begin() + 8);
    out[24] = 0;
    out[25] = 2;
    // Two descriptors of three words each (id, offset, length) fill bytes 26 to 49. The first
    // points at the 32 bytes from 50, which end at 82, the size of the block; the second is empty
    // and so starts there.
    put32(26, 9);
    put32(30, 50);
    put32(34, 32);
    put32(38, 2);
    put32(42, 82);
    put32(46, 0);
    // This is byte 8 of the Finder information that starts at 50; the rest of it stays zero.
    if (customIcon) out[58] = 0x04;
    return out;
}

} // namespace AppleDouble

namespace TransferRanges {

std::vector<Range> ranges(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize,
                          std::uint64_t chunk) {
    constexpr std::uint64_t page = 4096;
    // A zero chunk would add empty pieces forever, as start would not advance.
    if (chunk == 0) chunk = 1;
    auto start = offset / page * page;
    std::uint64_t end = fileSize;
    // The first test keeps offset + length from wrapping, the second keeps the 4095 added for
    // rounding up from doing so. If either fails, the range runs to the end of the file.
    if (length <= UINT64_MAX - offset && offset + length < 0xfffffffffffff001ull) {
        end = (offset + length + page - 1) / page * page;
        end = std::min(end, fileSize);
    }
    std::vector<Range> out;
    // Offset 5000, length 3000, file size 10000 and chunk 3000 give start 4096 and end 8192, cut
    // into {4096, 3000} and {7096, 1096}. Later pieces are page-aligned only when chunk is a
    // multiple of 4096. A start at or past the end gives no pieces.
    while (start < end) {
        const auto piece = std::min(end - start, chunk);
        out.push_back({start, piece});
        start += piece;
    }
    return out;
}

std::int64_t windowsFileTime(std::uint32_t unixSeconds) {
    // Widened before multiplying, since the product exceeds 32 bits. The constant is 1970-01-01 in
    // these units, so second 1 gives 116,444,736,010,000,000.
    return static_cast<std::int64_t>(unixSeconds) * 10'000'000 + 116'444'736'000'000'000;
}

} // namespace TransferRanges

} // namespace velmora
