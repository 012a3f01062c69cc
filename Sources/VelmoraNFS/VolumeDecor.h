#pragma once

// A file source that adds a fixed set of read-only files, held in memory, to the root of another
// source; everything else passes through. Root files are named by node ids "#" + name, which the
// wrapped source must never use. Names beginning with "._" are served but not listed.
//
// Immutable after construction: any number of tasks may call it at once; forwarded calls are as
// thread-safe as the wrapped source.

#include "FeatureFiles/NFSFileSource.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class VolumeDecor final : public NFSWritableSource {
public:
    VolumeDecor(std::shared_ptr<NFSFileSource> base, std::map<std::string, Bytes> rootFiles);

    /// The names of the root files that the root listing shows, in ascending code-point order.
    const std::vector<std::string>& listed() const { return listed_; }

    Awaitable<NFSAttributes> attributes(std::string node) override;
    Awaitable<std::string> parent(std::string node) override;
    Awaitable<NFSEntry> lookup(std::string dir, std::string name) override;
    Awaitable<NFSListPage> list(std::string dir, std::uint64_t from, std::uint64_t atLeast) override;
    Awaitable<NFSReadResult> read(std::string node, std::uint64_t offset, std::uint32_t count) override;
    Awaitable<std::optional<NFSSpace>> space(std::string node) override;

    Awaitable<NFSEntry> create(std::string dir, std::string name, bool exclusive) override;
    Awaitable<NFSAttributes> write(std::string node, std::uint64_t offset, Bytes data) override;
    Awaitable<void> commit(std::string node) override;
    Awaitable<NFSAttributes> setSize(std::string node, std::uint64_t size) override;
    Awaitable<NFSEntry> mkdir(std::string dir, std::string name) override;
    Awaitable<void> remove(std::string dir, std::string name, bool folder) override;
    Awaitable<void> rename(std::string fromDir, std::string fromName, std::string toDir,
                           std::string toName) override;
    bool canWrite() const override { return writableBase() != nullptr; }

private:
    /// The root file a node id names, or null.
    const std::shared_ptr<const Bytes>* own(const std::string& node) const;
    bool ours(const std::string& dir, const std::string& name) const;
    NFSWritableSource* writableBase() const;
    NFSEntry entryOf(const std::string& name) const;

    std::shared_ptr<NFSFileSource> base_;
    std::shared_ptr<NFSWritableSource> writable_;
    std::map<std::string, std::shared_ptr<const Bytes>> files_;
    std::vector<std::string> listed_;
};

/// AppleDouble companion files.
namespace AppleDouble {
/// An 82-byte AppleDouble (version 2) file holding only Finder information, flagged as having a
/// custom icon when `customIcon`.
Bytes finderInfo(bool customIcon);
} // namespace AppleDouble

/// Cutting byte ranges into page-aligned transfers.
namespace TransferRanges {
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Range&, const Range&) = default;
};
/// The range [offset, offset + length) widened to 4096-byte pages, clipped to `fileSize`, in
/// pieces of at most `chunk` bytes (at least 1).
std::vector<Range> ranges(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize,
                          std::uint64_t chunk);
/// 100-nanosecond intervals since 1601-01-01 UTC.
std::int64_t windowsFileTime(std::uint32_t unixSeconds);
} // namespace TransferRanges

} // namespace velmora
