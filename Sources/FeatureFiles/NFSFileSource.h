#pragma once

// The seams through which a tree of files is served to the operating system. A source presents a
// volume as nodes named by opaque string ids ("" is the root); the FUSE volume serves any source as
// a folder. The phone volume source is the production source; tests serve in-memory trees.

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/FilesError.h"
#include "VelmoraProtocol/NFSFileID.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The attributes of one node. A node is a directory or a regular file; there are no other kinds.
struct NFSAttributes {
    bool isDir = false;
    /// Length in bytes.
    std::uint64_t size = 0;
    /// Last modification, whole seconds since the Unix epoch.
    std::uint32_t mtime = 0;
    /// Stable number of the node; by convention `NFSFileID::of(node)`.
    std::uint64_t fileid = 0;

    friend bool operator==(const NFSAttributes&, const NFSAttributes&) = default;
};

/// One entry of a directory: its name there (one path component), its node id, its attributes.
struct NFSEntry {
    std::string name;
    std::string node;
    NFSAttributes attributes;

    friend bool operator==(const NFSEntry&, const NFSEntry&) = default;
};

/// One page of a directory listing: the entries from the index asked for, in listing order, and
/// whether the last of them is the directory's last entry.
struct NFSListPage {
    std::vector<NFSEntry> entries;
    bool complete = false;
};

/// Bytes of a file read from an offset; `eof` when they end at the end of the file. The bytes are
/// `data`, or, for a source that keeps contents in shared buffers (a chunk cache, an in-memory
/// file) and would rather not copy them once more on the way to the kernel, a view of `length`
/// bytes at `offset` of `shared`, which the result keeps alive and nobody changes meanwhile.
struct NFSReadResult {
    Bytes data;
    bool eof = false;
    std::shared_ptr<const Bytes> shared;
    std::size_t offset = 0;
    std::size_t length = 0;

    /// The bytes read, whichever way they are held.
    ByteView bytes() const { return shared ? ByteView(*shared).subspan(offset, length) : ByteView(data); }

    static NFSReadResult view(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t length,
                              bool eof) {
        NFSReadResult result;
        result.shared = std::move(buffer);
        result.offset = offset;
        result.length = length;
        result.eof = eof;
        return result;
    }
};

/// Capacity and free space, in bytes, of the storage that holds a node.
struct NFSSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;

    friend bool operator==(const NFSSpace&, const NFSSpace&) = default;
};

/// The raw value of a source error, for log fields.
std::string_view rawValue(NFSSourceError error);

/// An expected failure of a source, thrown by its operations: the case says which (no such entry,
/// not a directory, …). Any other error a source throws counts as an input/output failure.
class NFSSourceFailure : public std::exception {
public:
    explicit NFSSourceFailure(NFSSourceError error) : error_(error) {}
    NFSSourceError error() const { return error_; }
    const char* what() const noexcept override;

    friend bool operator==(const NFSSourceFailure& a, const NFSSourceFailure& b) {
        return a.error_ == b.error_;
    }

private:
    NFSSourceError error_;
};

/// Throws `NFSSourceFailure(error)`.
[[noreturn]] inline void throwSourceError(NFSSourceError error) {
    throw NFSSourceFailure(error);
}

/// The source error a failure stands for: the case of an `NFSSourceFailure`, `io` for anything else.
/// Cancellation is not a failure: callers test for it first (`isCancellation`).
NFSSourceError sourceErrorOf(const std::exception_ptr& error);

/// A name that may stand as one directory entry: not empty, not "." or "..", no "/" and no NUL, at
/// most 255 bytes. Names that come from the phone are checked with it before the kernel sees them.
bool isValidEntryName(std::string_view name);

/// The read side of a file source.
///
/// Every operation may be called from several tasks at once, on any executor, and completes on the
/// caller's executor; a source serialises its own state (an actor, or a mutex never held across a
/// suspension). Operations fail with `NFSSourceFailure` for the expected failures; cancelling the
/// caller ends the operation with operation_aborted. Arguments are taken by value, so nothing the
/// caller owns has to outlive a suspension.
class NFSFileSource {
public:
    virtual ~NFSFileSource() = default;

    /// The node's current attributes; `noEntry` for an unknown node.
    virtual Awaitable<NFSAttributes> attributes(std::string node) = 0;

    /// The directory that holds the node; the parent of the root "" is the root.
    virtual Awaitable<std::string> parent(std::string node) = 0;

    /// The entry called `name` inside directory `dir`; `noEntry` when there is none.
    virtual Awaitable<NFSEntry> lookup(std::string dir, std::string name) = 0;

    /// One page of the directory's listing. The entries have one order that stays the same while a
    /// caller walks it; `from` is the index of the first entry wanted, `atLeast` (1 or more) how many
    /// the caller would like: at least that many come back when that many remain, possibly more.
    /// An index at or past the end gives an empty, complete page.
    virtual Awaitable<NFSListPage> list(std::string dir, std::uint64_t from, std::uint64_t atLeast) = 0;

    /// Up to `count` bytes of the file from `offset`. An offset at or past the end gives no bytes
    /// and `eof`. `io` when the bytes cannot be fetched.
    virtual Awaitable<NFSReadResult> read(std::string node, std::uint64_t offset, std::uint32_t count) = 0;

    /// Capacity and free space of the storage holding the node, or nothing when unknown. Never
    /// fails. The default knows nothing.
    virtual Awaitable<std::optional<NFSSpace>> space(std::string node);

    /// The whole directory: pages of 500 from index 0, each appended, until a page is complete or
    /// comes back empty. An error of any page ends the walk and is passed on.
    Awaitable<std::vector<NFSEntry>> listAll(std::string dir);
};

/// The write side of a file source. A server treats a source as writable only when it is one of
/// these and `canWrite()` answers true at the time of the request.
class NFSWritableSource : public NFSFileSource {
public:
    /// Creates an empty regular file `name` in `dir`; with `exclusive`, an existing name fails with
    /// `exists`.
    virtual Awaitable<NFSEntry> create(std::string dir, std::string name, bool exclusive) = 0;

    /// Writes `data` at `offset`; the node's attributes after the write.
    virtual Awaitable<NFSAttributes> write(std::string node, std::uint64_t offset, Bytes data) = 0;

    /// Makes what was written to the node durable at the source's backing store.
    virtual Awaitable<void> commit(std::string node) = 0;

    /// The last open handle through which the node could be written was closed. A server that knows
    /// of open handles (the FUSE volume) calls it, once per last close, after that handle's flush; a
    /// source may keep back until then what a writer could still change (holes it has not filled
    /// yet). By default it does nothing.
    virtual Awaitable<void> released(std::string node);

    /// Cuts or extends the file to `size` bytes; the new attributes.
    virtual Awaitable<NFSAttributes> setSize(std::string node, std::uint64_t size) = 0;

    /// Creates directory `name` in `dir`; `exists` when the name is taken.
    virtual Awaitable<NFSEntry> mkdir(std::string dir, std::string name) = 0;

    /// Removes entry `name` from `dir`: a directory when `folder` (`notEmpty` while it has entries),
    /// else a file.
    virtual Awaitable<void> remove(std::string dir, std::string name, bool folder) = 0;

    /// Moves and/or renames an entry.
    virtual Awaitable<void> rename(std::string fromDir, std::string fromName, std::string toDir,
                                   std::string toName) = 0;

    /// Whether the source accepts changes now. May be called from any thread; never blocks.
    virtual bool canWrite() const { return true; }
};

} // namespace velmora
