#pragma once

// What the FUSE volume does for each kernel request, apart from talking to libfuse: every
// operation works on the inode table and the file source and ends in the reply it wants sent, so
// that the volume's C entries only copy arguments in and replies out.

#include "FeatureFiles/NFSFileSource.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraFUSE/FUSEInodes.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace velmora {

/// The reply a request wants: an error number (0 for success without data), an entry (lookup,
/// mkdir; create adds the file information), attributes, bytes, a written count or file-system
/// statistics.
struct FUSEReply {
    struct Error {
        int code = 0;
    };
    struct Entry {
        std::uint64_t ino = 0;
        struct stat attr {};
    };
    struct Attr {
        struct stat attr {};
    };
    /// Bytes owned by the reply, or a view into a buffer the reply keeps alive.
    struct Buffer {
        Bytes data;
        std::shared_ptr<const Bytes> keep;
        ByteView view;
        ByteView bytes() const { return keep ? view : ByteView(data); }
    };
    struct Written {
        std::size_t size = 0;
    };
    struct Statfs {
        struct statvfs stats {};
    };
    struct Created {
        Entry entry;
    };

    FUSEReply() : value(Error{}) {}
    template <class Alternative>
    FUSEReply(Alternative alternative) : value(std::move(alternative)) {}

    std::variant<Error, Entry, Attr, Buffer, Written, Statfs, Created> value;
};

/// The operations of a FUSE volume over one file source. Thread-safe: any number of requests run at
/// once on any executor; the inode table and the set of written nodes are the only state, each
/// behind its own mutex, never held across a call to the source.
///
/// Every failure becomes one error number: a refused change on a read-only source EROFS, the
/// source's expected failures their errno (ENOENT, ENOTDIR, EIO, EEXIST, ENOTEMPTY, EISDIR,
/// EOPNOTSUPP), a cancelled request EINTR, anything else EIO.
class FUSEOperations {
public:
    /// A change refused because the source accepts none now.
    class Refused : public std::exception {
    public:
        enum class Kind { readOnly };
        explicit Refused(Kind kind = Kind::readOnly) : kind_(kind) {}
        Kind kind() const { return kind_; }
        const char* what() const noexcept override { return "read-only file system"; }
        friend bool operator==(const Refused& a, const Refused& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    /// How long the kernel may keep attributes and entries, in seconds.
    static constexpr double cacheSeconds = 1.0;
    /// How many entries a directory read asks the source for at least.
    static constexpr std::uint64_t listBatch = 200;

    FUSEOperations(std::shared_ptr<NFSFileSource> source, std::shared_ptr<FUSEInodes> inodes,
                   std::uint32_t uid, std::uint32_t gid, RedactingLogger logger = RedactingLogger::none());

    /// The attributes the kernel sees for a node: modes 0755 (directory, 2 links) and 0644 (file, 1
    /// link), the volume's owner, 4096-byte blocks, the one time in all three time fields.
    static struct stat statOf(const NFSAttributes& attributes, std::uint64_t ino, std::uint32_t uid,
                              std::uint32_t gid);
    /// The error number a failure is answered with.
    static int errnoOf(const std::exception_ptr& error);

    Awaitable<FUSEReply> lookup(std::uint64_t parent, std::string name);
    void forget(std::uint64_t ino, std::uint64_t lookups);
    Awaitable<FUSEReply> getattr(std::uint64_t ino);
    /// Only a new size is applied; mode, owner and time changes are answered with the current
    /// attributes.
    Awaitable<FUSEReply> setattr(std::uint64_t ino, std::optional<std::uint64_t> size);
    Awaitable<FUSEReply> mkdir(std::uint64_t parent, std::string name);
    Awaitable<FUSEReply> unlink(std::uint64_t parent, std::string name);
    Awaitable<FUSEReply> rmdir(std::uint64_t parent, std::string name);
    Awaitable<FUSEReply> rename(std::uint64_t parent, std::string name, std::uint64_t newParent,
                                std::string newName, unsigned flags);
    Awaitable<FUSEReply> read(std::uint64_t ino, std::size_t size, std::uint64_t offset);
    Awaitable<FUSEReply> write(std::uint64_t ino, Bytes data, std::uint64_t offset);
    /// Commits the node when it was created, written to or given a new size since its last commit.
    Awaitable<FUSEReply> flush(std::uint64_t ino);
    /// A handle through which the inode can be written was opened (create opens one itself).
    void openedForWriting(std::uint64_t ino);
    /// As flush, but always answers 0 (a failed commit is logged and stays due). When the handle
    /// could write (`writer`) and was the inode's last such handle, the source hears of it
    /// (`released`) after the commit.
    Awaitable<FUSEReply> release(std::uint64_t ino, bool writer = false);
    Awaitable<FUSEReply> fsync(std::uint64_t ino);
    /// The entries from the kernel's directory offset (the index in the source's listing order)
    /// that fit in `size` bytes; each carries the offset of the entry after it. Entries whose names
    /// the kernel cannot take (empty, ".", "..", with "/" or NUL, longer than 255 bytes) are left
    /// out.
    Awaitable<FUSEReply> readdir(std::uint64_t ino, std::size_t size, std::uint64_t offset);
    Awaitable<FUSEReply> statfs(std::uint64_t ino);
    Awaitable<FUSEReply> create(std::uint64_t parent, std::string name, bool exclusive);

    const std::shared_ptr<FUSEInodes>& inodes() const { return inodes_; }
    /// Whether the node waits for a commit (it was created, written to or resized since its last).
    bool isWritten(const std::string& node) const;

private:
    std::string nodeOf(std::uint64_t ino) const;
    NFSWritableSource& writable() const;
    FUSEReply::Entry entryOf(const NFSEntry& entry);
    Awaitable<void> commitIfWritten(std::string node);
    void markWritten(const std::string& node);

    const std::shared_ptr<NFSFileSource> source_;
    const std::shared_ptr<FUSEInodes> inodes_;
    const std::uint32_t uid_;
    const std::uint32_t gid_;
    const RedactingLogger logger_;
    mutable std::mutex lock_;
    std::unordered_set<std::string> written_;
    std::unordered_map<std::uint64_t, std::size_t> writers_; // open handles that can write, by inode
};

} // namespace velmora
