// Carries out the kernel's file requests as coroutines: an inode becomes a node id through the
// shared table, the file source is awaited, and the outcome is wrapped in a reply. Failures travel
// as exceptions, which errnoOf turns into error numbers. Creating, writing and resizing put a node
// in written_; flush, fsync and release take it out by committing it, and a failed commit puts it
// back. writers_ counts the handles that can write, so openedForWriting has to come before the
// matching release. lock_ guards both and is let go before anything is awaited.
#define FUSE_USE_VERSION 35
#include "VelmoraFUSE/FUSEOperations.h"

#include "VelmoraCore/Failure.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint32_t blockSize = 4096;

int errnoOf(NFSSourceError error) {
    switch (error) {
    case NFSSourceError::noEntry:
        return ENOENT;
    case NFSSourceError::notDir:
        return ENOTDIR;
    case NFSSourceError::io:
        return EIO;
    case NFSSourceError::exists:
        return EEXIST;
    case NFSSourceError::notEmpty:
        return ENOTEMPTY;
    case NFSSourceError::isDir:
        return EISDIR;
    case NFSSourceError::notSupported:
        return EOPNOTSUPP;
    }
    return EIO;
}

FUSEReply ok() {
    return {FUSEReply::Error{0}};
}

} // namespace

FUSEOperations::FUSEOperations(std::shared_ptr<NFSFileSource> source, std::shared_ptr<FUSEInodes> inodes,
                               std::uint32_t uid, std::uint32_t gid, RedactingLogger logger)
    : source_(std::move(source)), inodes_(std::move(inodes)), uid_(uid), gid_(gid),
      logger_(std::move(logger)) {}

struct stat FUSEOperations::statOf(const NFSAttributes& attributes, std::uint64_t ino, std::uint32_t uid,
                                   std::uint32_t gid) {
    struct stat st {};
    st.st_ino = ino;
    st.st_nlink = attributes.isDir ? 2 : 1;
    st.st_mode = attributes.isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st.st_uid = uid;
    st.st_gid = gid;
    // A size above the largest off_t would turn negative in the cast, so it is capped. The block
    // count below is worked out from the uncapped size: 4097 bytes give 8 + 1 = 9 blocks.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    st.st_size = static_cast<off_t>(std::min(attributes.size, largest));
    st.st_blksize = blockSize;
    // The 512-byte blocks that hold the size, rounded up without overflowing near 2^64.
    st.st_blocks = static_cast<blkcnt_t>(attributes.size / 512 + (attributes.size % 512 != 0 ? 1 : 0));
    st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = static_cast<time_t>(attributes.mtime);
    return st;
}

int FUSEOperations::errnoOf(const std::exception_ptr& error) {
    // Cancellation is tested first, so it gives EINTR whatever the handlers below would make of
    // its type. `error` must hold an exception, since it is rethrown to find that type.
    if (isCancellation(error)) return EINTR;
    try {
        std::rethrow_exception(error);
    } catch (const Refused&) {
        return EROFS;
    } catch (const NFSSourceFailure& failure) {
        return velmora::errnoOf(failure.error());
    } catch (...) {
        return EIO;
    }
}

std::string FUSEOperations::nodeOf(std::uint64_t ino) const {
    // The caller gets its own copy of the node id, which stays valid when the kernel forgets the
    // inode while the request is suspended.
    auto node = inodes_->node(ino);
    if (!node) throwSourceError(NFSSourceError::noEntry);
    return std::move(*node);
}

NFSWritableSource& FUSEOperations::writable() const {
    // Asked anew for each change, so a source that stops or starts accepting writes is noticed at
    // the next request. The reference stays good as long as source_ is held.
    auto* source = dynamic_cast<NFSWritableSource*>(source_.get());
    if (!source || !source->canWrite()) throw Refused();
    return *source;
}

FUSEReply::Entry FUSEOperations::entryOf(const NFSEntry& entry) {
    // Counts one kernel lookup, so this must run once for each entry that is sent (lookup, mkdir,
    // create) and not for replies that carry only attributes. The kernel gives the count back
    // through forget.
    const auto ino = inodes_->lookedUp(entry.node);
    return {ino, statOf(entry.attributes, ino, uid_, gid_)};
}

void FUSEOperations::markWritten(const std::string& node) {
    std::lock_guard lock(lock_);
    // Being a set, it turns many writes before a flush into one commit.
    written_.insert(node);
}

bool FUSEOperations::isWritten(const std::string& node) const {
    std::lock_guard lock(lock_);
    return written_.contains(node);
}

Awaitable<FUSEReply> FUSEOperations::lookup(std::uint64_t parent, std::string name) {
    const auto dir = nodeOf(parent);
    const auto entry = co_await source_->lookup(dir, std::move(name));
    co_return FUSEReply{entryOf(entry)};
}

void FUSEOperations::forget(std::uint64_t ino, std::uint64_t lookups) {
    inodes_->forget(ino, lookups);
}

Awaitable<FUSEReply> FUSEOperations::getattr(std::uint64_t ino) {
    const auto node = nodeOf(ino);
    const auto attributes = co_await source_->attributes(node);
    co_return FUSEReply{FUSEReply::Attr{statOf(attributes, ino, uid_, gid_)}};
}

Awaitable<FUSEReply> FUSEOperations::setattr(std::uint64_t ino, std::optional<std::uint64_t> size) {
    const auto node = nodeOf(ino);
    NFSAttributes attributes;
    if (size) {
        attributes = co_await writable().setSize(node, *size);
        // A new size is a change like a write: the file's next flush commits it.
        markWritten(node);
    } else {
        attributes = co_await source_->attributes(node);
    }
    co_return FUSEReply{FUSEReply::Attr{statOf(attributes, ino, uid_, gid_)}};
}

Awaitable<FUSEReply> FUSEOperations::mkdir(std::uint64_t parent, std::string name) {
    // Comes before the parent is resolved, so a read-only source answers EROFS even when the
    // parent inode is unknown.
    auto& source = writable();
    const auto dir = nodeOf(parent);
    const auto entry = co_await source.mkdir(dir, std::move(name));
    co_return FUSEReply{entryOf(entry)};
}

Awaitable<FUSEReply> FUSEOperations::unlink(std::uint64_t parent, std::string name) {
    auto& source = writable();
    const auto dir = nodeOf(parent);
    // The last argument is what separates this from rmdir, which passes true.
    co_await source.remove(dir, std::move(name), false);
    co_return ok();
}

Awaitable<FUSEReply> FUSEOperations::rmdir(std::uint64_t parent, std::string name) {
    auto& source = writable();
    const auto dir = nodeOf(parent);
    co_await source.remove(dir, std::move(name), true);
    co_return ok();
}

Awaitable<FUSEReply> FUSEOperations::rename(std::uint64_t parent, std::string name, std::uint64_t newParent,
                                            std::string newName, unsigned flags) {
    const auto from = nodeOf(parent);
    const auto to = nodeOf(newParent);
    // Swapping two names is turned down before the source is asked for anything.
    if (flags & RENAME_EXCHANGE) throwSourceError(NFSSourceError::notSupported);
    if (flags & RENAME_NOREPLACE) {
        // Only a name that is there stops the rename: any failure to find it lets the rename go on.
        const auto taken = co_await captureFailure(source_->lookup(to, newName));
        if (taken) throwSourceError(NFSSourceError::exists);
    }
    co_await writable().rename(from, std::move(name), to, std::move(newName));
    co_return ok();
}

Awaitable<FUSEReply> FUSEOperations::read(std::uint64_t ino, std::size_t size, std::uint64_t offset) {
    const auto node = nodeOf(ino);
    // Capped, because a plain cast would wrap: a size of 2^32 + 10 would ask for 10 bytes.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
    auto result = co_await source_->read(node, offset, count);
    FUSEReply::Buffer buffer;
    if (result.shared) {
        // The source's own buffer goes to the kernel as it is: no copy on the way.
        buffer.view = result.bytes();
        // Moved only after the view is taken, while `result` still holds the buffer. From here
        // `keep` keeps the viewed bytes alive for as long as the reply exists.
        buffer.keep = std::move(result.shared);
    } else {
        buffer.data = std::move(result.data);
    }
    co_return FUSEReply{std::move(buffer)};
}

Awaitable<FUSEReply> FUSEOperations::write(std::uint64_t ino, Bytes data, std::uint64_t offset) {
    const auto node = nodeOf(ino);
    auto& source = writable();
    // Taken before the move below, which may leave `data` empty; the reply reports the full
    // length.
    const auto size = data.size();
    co_await source.write(node, offset, std::move(data));
    // Marked only once the source has taken the data, so a write that throws adds no commit.
    markWritten(node);
    co_return FUSEReply{FUSEReply::Written{size}};
}

Awaitable<void> FUSEOperations::commitIfWritten(std::string node) {
    {
        std::lock_guard lock(lock_);
        // The mark goes before the commit starts, not after it: a write that ends while the commit
        // runs marks the node again and gets a commit of its own. Erasing afterwards would lose
        // that mark.
        if (written_.erase(node) == 0) co_return; // nothing to commit
    }
    std::exception_ptr failure;
    try {
        // writable() is called inside the try, so a source that has become read-only also leaves
        // the node due.
        co_await writable().commit(node);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The data never reached the source: the node stays due, so the next flush, fsync or release
    // tries again and reports again instead of answering success.
    {
        std::lock_guard lock(lock_);
        written_.insert(node);
    }
    std::rethrow_exception(failure);
}

Awaitable<FUSEReply> FUSEOperations::flush(std::uint64_t ino) {
    co_await commitIfWritten(nodeOf(ino));
    co_return ok();
}

Awaitable<FUSEReply> FUSEOperations::fsync(std::uint64_t ino) {
    co_await commitIfWritten(nodeOf(ino));
    co_return ok();
}

void FUSEOperations::openedForWriting(std::uint64_t ino) {
    std::lock_guard lock(lock_);
    ++writers_[ino];
}

Awaitable<FUSEReply> FUSEOperations::release(std::uint64_t ino, bool writer) {
    bool lastWriter = false;
    if (writer) {
        std::lock_guard lock(lock_);
        // With two writing handles open the count is 2: the first release makes it 1, the second
        // makes it 0, drops the entry and counts as the last. This runs before the node is looked
        // up, so the count is kept right even for an inode that has left the table.
        if (const auto it = writers_.find(ino); it != writers_.end() && --it->second == 0) {
            writers_.erase(it);
            lastWriter = true;
        }
    }
    auto node = inodes_->node(ino);
    if (!node) co_return ok();
    // Runs for read-only handles too. The node id is copied, since `released` needs it afterwards.
    const auto committed = co_await captureFailure(commitIfWritten(*node));
    // Release has no way to report: the failure is logged, and the node stays due for a commit.
    if (!committed)
        logger_.warn("fuse.release_commit_failed", LogField::count("errno", errnoOf(committed.error())));
    // Cast directly instead of through writable(), which would throw when the source accepts no
    // changes at the moment; the source is still told of the last writer then, and the answer
    // stays 0.
    auto* source = dynamic_cast<NFSWritableSource*>(source_.get());
    if (!lastWriter || !source) co_return ok();
    const auto released = co_await captureFailure(source->released(std::move(*node)));
    if (!released) logger_.warn("fuse.release_failed", LogField::count("errno", errnoOf(released.error())));
    co_return ok();
}

Awaitable<FUSEReply> FUSEOperations::readdir(std::uint64_t ino, std::size_t size, std::uint64_t offset) {
    const auto node = nodeOf(ino);
    const auto page = co_await source_->list(node, offset, listBatch);
    Bytes buffer(size);
    std::size_t used = 0;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
        const auto& entry = page.entries[i];
        if (!isValidEntryName(entry.name)) {
            ++refused;
            continue;
        }
        // The number comes straight from the hash and no lookup is counted, because the kernel
        // sends no forget for entries of a plain directory read. libfuse uses only the inode
        // number and the file type from these attributes.
        const auto attributes = statOf(entry.attributes, NFSFileID::of(entry.node), uid_, gid_);
        // Counts the left-out names as well, so offsets keep matching the source's order: from
        // offset 10, the entry at i = 3 carries 14 even if the one before it was refused.
        const auto next = static_cast<off_t>(offset + i + 1);
        // libfuse does not use the request to pack an entry.
        const auto length = fuse_add_direntry(nullptr, reinterpret_cast<char*>(buffer.data() + used),
                                              size - used, entry.name.c_str(), &attributes, next);
        // libfuse returns the length an entry needs even when it does not fit, and then writes
        // nothing. The kernel asks for this entry again with the last offset it received.
        if (length > size - used) break;
        used += length;
    }
    if (refused > 0) logger_.warn("fuse.names_refused", LogField::count("entries", refused));
    // An empty buffer, as when the page has no entries, tells the kernel that the listing has
    // ended.
    buffer.resize(used);
    co_return FUSEReply{FUSEReply::Buffer{std::move(buffer)}};
}

Awaitable<FUSEReply> FUSEOperations::statfs(std::uint64_t ino) {
    // An inode that is not in the table does not fail the request here, unlike in the operations
    // that use nodeOf.
    const auto node = inodes_->node(ino).value_or(std::string());
    const auto space = co_await source_->space(node);
    FUSEReply::Statfs reply;
    reply.stats.f_bsize = blockSize;
    reply.stats.f_frsize = blockSize;
    reply.stats.f_namemax = 255;
    // Without figures from the source the block counts stay 0. Otherwise they are rounded down to
    // whole blocks: 10000 bytes give 2.
    if (space) {
        reply.stats.f_blocks = space->total / blockSize;
        reply.stats.f_bfree = space->free / blockSize;
        reply.stats.f_bavail = space->free / blockSize;
    }
    co_return FUSEReply{reply};
}

Awaitable<FUSEReply> FUSEOperations::create(std::uint64_t parent, std::string name, bool exclusive) {
    auto& source = writable();
    const auto dir = nodeOf(parent);
    const auto entry = co_await source.create(dir, std::move(name), exclusive);
    // A file created and closed without a write still has to be committed to exist (a source may
    // store it only then).
    markWritten(entry.node);
    // Gives the node its inode number, which the handle count below is kept under.
    auto created = entryOf(entry);
    openedForWriting(created.ino); // the handle create opens
    co_return FUSEReply{FUSEReply::Created{created}};
}

} // namespace velmora
