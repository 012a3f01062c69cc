// The 22 NFSv3 procedures: the ones that read, and the ones that change a writable source.

#include "VelmoraNFS/NFSServer.h"

#include <algorithm>

namespace velmora {

namespace {

// Reads one call's arguments from `r` in wire order, asks the source and writes the reply body to
// `w`. `procedure` serves the reading calls itself and passes the changing ones to `change`, which
// leaves CREATE to `createFile`; `readdir` serves both directory calls. A failure is thrown, not
// written: `nfs` catches it, cuts `w` back and writes the failure reply, so a half-written body
// never goes out. Arguments are decoded before the source is asked to change anything, so a
// malformed call changes nothing.
constexpr std::uint32_t ok = 0;
constexpr std::size_t nameLimit = 1024;
// What a directory reply holds besides its entries: status 4, directory attributes 4 + 84, cookie
// verifier 8, end-of-list word 4 and eof 4, together 108 bytes.
constexpr std::size_t directoryFixedBytes = 108;
// Keeps `start + i + 1` in `readdir` from wrapping when a client sends a huge cookie.
constexpr std::uint64_t largestCookie = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t unknownSpace = std::uint64_t{1} << 50;
constexpr std::uint64_t fileSlots = std::uint64_t{1} << 32;
constexpr std::uint32_t unstable = 0;
constexpr std::uint32_t createExclusive = 2;

} // namespace

// GCC 12 takes Asio's coroutine frame release (its own operator delete, freeing with std::free what
// its operator new took from std::aligned_alloc) for a mismatched pair in the two procedure tables
// below: a false positive of the inlined frame code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Awaitable<void> NFSServer::procedure(std::uint32_t proc, XDRReader& r, XDRWriter& w, Call& call) {
    switch (proc) {
    case 0:
        co_return;
    case 1: { // GETATTR
        auto node = this->node(r);
        const auto a = co_await attributes(std::move(node));
        w.u32(ok);
        fattr(a, w, export_.uid, export_.gid, isWritable());
        co_return;
    }
    case 3: { // LOOKUP
        auto dir = node(r);
        call.dir = dir;
        auto name = r.string(nameLimit);
        std::string target;
        if (name == ".") {
            target = dir;
        } else if (name == "..") {
            // The empty node is the export's root, so ".." there stays at the root and never
            // climbs out of the export.
            if (!dir.empty()) target = co_await source_->parent(dir);
        } else {
            // A name that cannot be an entry never reaches the source.
            name = validName(std::move(name));
            target = (co_await source_->lookup(dir, std::move(name))).node;
        }
        // Tested before `attributes`, which would answer badhandle and so blame the client's own
        // handle; here it is the entry found that cannot be given one.
        if (target.size() > maxNodeBytes) throw Failure(Status::io);
        const auto a = co_await attributes(target);
        const auto dirAttributes = co_await attributesIfAny(dir);
        w.u32(ok);
        w.opaque(handle(target));
        attributesBlock(a, w);
        postOp(dirAttributes, w);
        co_return;
    }
    case 4: { // ACCESS
        auto node = this->node(r);
        const auto mask = r.u32();
        const auto a = co_await attributes(std::move(node));
        w.u32(ok);
        attributesBlock(a, w);
        // 0x3F grants all six access bits. 0x23 keeps read (1), lookup (2) and execute (0x20) and
        // drops modify, extend and delete, so a mask of 0x1F on a read-only export is answered
        // with 0x03.
        w.u32(mask & (isWritable() ? 0x3Fu : 0x23u));
        co_return;
    }
    case 5: // READLINK
        (void)node(r);
        // The handle is decoded first, so a bad or stale one is reported as such rather than as an
        // unsupported call.
        throw Failure(Status::notsupp);
    case 6: { // READ
        auto node = this->node(r);
        const auto offset = r.u64();
        // A larger count is cut, not refused: the client sees from the count in the reply that it
        // got less and reads on.
        const auto count = std::min(r.u32(), maxRead);
        // `read` goes straight to the source, past the length check that `attributes` makes.
        if (node.size() > maxNodeBytes) throw Failure(Status::badhandle);
        const auto result = co_await source_->read(node, offset, count);
        const auto after = co_await attributesIfAny(node);
        const auto bytes = result.bytes();
        event({NFSEvent::Read{static_cast<std::int64_t>(bytes.size())}});
        // 128 covers what surrounds the data: status 4, attributes 88, count 4, eof 4, length 4
        // and up to 3 bytes of padding, 107 at most.
        w.reserve(w.size() + bytes.size() + 128);
        w.u32(ok);
        postOp(after, w);
        w.u32(static_cast<std::uint32_t>(bytes.size()));
        w.boolean(result.eof);
        w.opaque(bytes);
        co_return;
    }
    case 16:
    case 17: { // READDIR, READDIRPLUS
        auto dir = node(r);
        call.dir = dir;
        // The cookie verifier that follows is skipped, since replies carry a zero one. READDIRPLUS
        // then sends two limits; the first, for names alone, is skipped and the second, for the
        // whole reply, is the one kept.
        const auto cookie = r.u64();
        (void)r.fixedView(8);
        if (proc == 17) (void)r.u32();
        const auto limit = std::min(r.u32(), maxRead);
        co_await readdir(dir, cookie, limit, proc == 17, w);
        co_return;
    }
    case 18: { // FSSTAT
        auto node = this->node(r);
        const auto a = co_await attributes(node);
        w.u32(ok);
        attributesBlock(a, w);
        // Status and attributes are already in `w` here; if this throws, `nfs` cuts them off
        // again.
        const auto space = co_await source_->space(std::move(node));
        w.u64(space ? space->total : unknownSpace);
        // Free space is sent twice, as free bytes and as the bytes available to the caller.
        w.u64(space ? space->free : unknownSpace);
        w.u64(space ? space->free : unknownSpace);
        w.u64(fileSlots);
        w.u64(fileSlots);
        w.u64(fileSlots);
        w.u32(0);
        co_return;
    }
    case 19: { // FSINFO
        auto node = this->node(r);
        const auto a = co_await attributes(std::move(node));
        w.u32(ok);
        attributesBlock(a, w);
        w.u32(maxRead); // rtmax
        w.u32(maxRead); // rtpref
        w.u32(4096);    // rtmult
        w.u32(maxRead); // wtmax
        w.u32(maxRead); // wtpref
        w.u32(4096);    // wtmult
        w.u32(maxRead); // dtpref
        // The largest file size, 2^63 - 1, then the time granularity as seconds and nanoseconds: 0
        // and 1,000,000, one millisecond.
        w.u64(0x7FFFFFFFFFFFFFFFull);
        w.u32(0);
        w.u32(1'000'000);
        w.u32(8); // FSF3_HOMOGENEOUS
        co_return;
    }
    case 20: { // PATHCONF
        auto node = this->node(r);
        const auto a = co_await attributes(std::move(node));
        w.u32(ok);
        attributesBlock(a, w);
        w.u32(1);
        // The longest name, the same 255 bytes that `validName` enforces.
        w.u32(255);
        w.boolean(true);
        w.boolean(true);
        w.boolean(false);
        w.boolean(true);
        co_return;
    }
    default: {
        // Asked anew on each call, because `canWrite` may change while the server runs. The local
        // pointer keeps the source alive across the wait below.
        const auto source = writable();
        if (!source) throw Failure(Status::rofs);
        co_await change(proc, *source, r, w);
        co_return;
    }
    }
}

Awaitable<void> NFSServer::readdir(const std::string& dir, std::uint64_t cookie, std::size_t maxBytes,
                                   bool plus, XDRWriter& w) {
    // Signed, so that a limit below the fixed part goes negative instead of wrapping: a limit of
    // 100 gives -8, and the first entry then fails as toosmall.
    const auto budget = static_cast<std::int64_t>(maxBytes) - static_cast<std::int64_t>(directoryFixedBytes);
    const auto start = std::min(cookie, largestCookie);
    // 128 and 24 are rough sizes of a small entry with and without attributes and handle. A limit
    // of 4096 leaves 3988 bytes, so 31 or 166 entries are asked for. At least one is, even when
    // the budget is negative.
    const auto want = std::max<std::int64_t>(budget / (plus ? 128 : 24), 1);
    auto page = co_await source_->list(dir, start, static_cast<std::uint64_t>(want));
    const auto dirAttributes = co_await attributes(dir);

    XDRWriter entries;
    XDRWriter scratch;
    std::size_t accepted = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
        const auto& entry = page.entries[i];
        scratch.clear();
        scratch.u32(1);
        scratch.u64(entry.attributes.fileid);
        scratch.string(entry.name);
        // An entry's cookie is the position after it: with `start` 10 the first entry gets 11, and
        // a client that sends 11 back goes on with the next one.
        scratch.u64(start + i + 1);
        if (plus) {
            attributesBlock(entry.attributes, scratch);
            postOpHandle(entry.node, scratch);
        }
        // The entry is built in `scratch` first, so one that does not fit leaves no partial bytes
        // in the reply.
        if (static_cast<std::int64_t>(entries.size() + scratch.size()) > budget) {
            // An empty page without eof would make the client ask for the same cookie again
            // without end.
            if (accepted == 0) throw Failure(Status::toosmall);
            stopped = true;
            break;
        }
        entries.append(scratch);
        ++accepted;
    }
    w.u32(ok);
    attributesBlock(dirAttributes, w);
    w.u64(0); // cookie verifier
    w.append(entries);
    w.u32(0);
    // Eof needs both: no entry was cut off here, and the source had no more after this page.
    w.boolean(!stopped && page.complete);
}

// Walks over a whole sattr3 and keeps the size alone. The skipped fields must still be consumed,
// or the next argument would be read from the wrong place.
std::optional<std::uint64_t> NFSServer::sattrSize(XDRReader& r) {
    for (int i = 0; i < 3; ++i) // mode, uid, gid
        if (r.boolean()) (void)r.u32();
    std::optional<std::uint64_t> size;
    if (r.boolean()) size = r.u64();
    for (int i = 0; i < 2; ++i) // atime, mtime
        if (r.u32() == 2) (void)r.fixedView(8);
    return size;
}

Awaitable<void> NFSServer::change(std::uint32_t proc, NFSWritableSource& source, XDRReader& r, XDRWriter& w) {
    switch (proc) {
    case 2: { // SETATTR
        auto node = this->node(r);
        const auto size = sattrSize(r);
        if (r.boolean()) (void)r.fixedView(8);
        if (node.size() > maxNodeBytes) throw Failure(Status::badhandle);
        NFSAttributes a;
        if (size)
            a = co_await source.setSize(node, *size);
        else
            a = co_await attributes(node);
        w.u32(ok);
        // Every change reply holds the attributes before and after the operation. The 0 says that
        // none from before are given; the ones after follow.
        w.u32(0);
        attributesBlock(a, w);
        co_return;
    }
    case 7: { // WRITE
        auto node = this->node(r);
        // The two words after the offset, the count and the stability wanted, are skipped: the
        // length of the data itself decides how much is written.
        const auto offset = r.u64();
        (void)r.u32();
        (void)r.u32();
        auto data = r.opaque(maxRead);
        if (node.size() > maxNodeBytes) throw Failure(Status::badhandle);
        // Taken before the data is moved into `write`, which returns attributes and no count.
        const auto count = static_cast<std::uint32_t>(data.size());
        const auto a = co_await source.write(std::move(node), offset, std::move(data));
        w.u32(ok);
        w.u32(0);
        attributesBlock(a, w);
        w.u32(count);
        // Whatever stability was asked for, the client is told to keep its data until a COMMIT
        // returns the same verifier.
        w.u32(unstable);
        w.fixed(verifier_);
        co_return;
    }
    case 8:
        co_await createFile(source, r, w);
        co_return;
    case 9: { // MKDIR
        auto dir = node(r);
        auto name = validName(r.string(nameLimit));
        (void)sattrSize(r);
        const auto entry = co_await source.mkdir(dir, std::move(name));
        // The directory exists by now, so a failure to read its parent's attributes only leaves
        // them out of the reply.
        const auto dirAttributes = co_await attributesIfAny(dir);
        w.u32(ok);
        postOpHandle(entry.node, w);
        attributesBlock(entry.attributes, w);
        w.u32(0);
        postOp(dirAttributes, w);
        co_return;
    }
    // SYMLINK, MKNOD and LINK.
    case 10:
    case 11:
    case 15:
        throw Failure(Status::notsupp);
    case 12:
    case 13: { // REMOVE, RMDIR
        auto dir = node(r);
        auto name = validName(r.string(nameLimit));
        co_await source.remove(dir, std::move(name), proc == 13);
        const auto dirAttributes = co_await attributesIfAny(dir);
        w.u32(ok);
        w.u32(0);
        postOp(dirAttributes, w);
        co_return;
    }
    case 14: { // RENAME
        auto fromDir = node(r);
        auto fromName = r.string(nameLimit);
        auto toDir = node(r);
        auto toName = r.string(nameLimit);
        // Checked only after all four arguments are decoded, so a call cut short is dropped as
        // malformed rather than answered inval.
        fromName = validName(std::move(fromName));
        toName = validName(std::move(toName));
        co_await source.rename(fromDir, std::move(fromName), toDir, std::move(toName));
        const auto fromAttributes = co_await attributesIfAny(fromDir);
        const auto toAttributes = co_await attributesIfAny(toDir);
        w.u32(ok);
        w.u32(0);
        postOp(fromAttributes, w);
        w.u32(0);
        postOp(toAttributes, w);
        co_return;
    }
    case 21: { // COMMIT
        // The range that follows is skipped and the whole node is committed.
        auto node = this->node(r);
        (void)r.u64();
        (void)r.u32();
        if (node.size() > maxNodeBytes) throw Failure(Status::badhandle);
        co_await source.commit(node);
        const auto after = co_await attributesIfAny(node);
        w.u32(ok);
        w.u32(0);
        postOp(after, w);
        w.fixed(verifier_);
        co_return;
    }
    default:
        throw Failure(Status::notsupp);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// CREATE. A file that was made is reported as made: the size is set only when it differs from the
// new entry's (a new file is empty, so a size of 0 costs nothing and cannot fail after the
// create), and a node id too long for a handle is answered without a handle (the client looks the
// name up). A retransmitted EXCLUSIVE create, recognised by its verifier, is answered as the first.
Awaitable<void> NFSServer::createFile(NFSWritableSource& source, XDRReader& r, XDRWriter& w) {
    auto dir = node(r);
    auto name = validName(r.string(nameLimit));
    // 0 is UNCHECKED, 1 GUARDED and 2 EXCLUSIVE. An exclusive create sends 8 verifier bytes in
    // place of attributes, so it never has a size.
    const auto how = r.u32();
    std::optional<std::uint64_t> size;
    std::array<std::uint8_t, 8> verifier{};
    if (how == createExclusive) {
        const auto v = r.fixedView(8);
        std::copy(v.begin(), v.end(), verifier.begin());
    } else {
        size = sattrSize(r);
    }
    std::optional<NFSEntry> entry;
    bool exists = false;
    try {
        entry = co_await source.create(dir, name, how != 0);
    } catch (const NFSSourceFailure& failure) {
        if (how != createExclusive || failure.error() != NFSSourceError::exists) throw;
        // A coroutine cannot wait inside a catch handler, so the lookup for a repeated create
        // happens after it.
        exists = true;
    }
    if (exists) {
        const auto first = rememberedCreate(dir, name, verifier);
        if (!first) throw NFSSourceFailure(NFSSourceError::exists);
        auto found = co_await source.lookup(dir, name);
        // The name may have been removed and made again since; another node under it is not the
        // file the first call made.
        if (found.node != *first) throw NFSSourceFailure(NFSSourceError::exists);
        entry = std::move(found);
    } else if (how == createExclusive) {
        rememberCreate({dir, name, verifier, entry->node});
    }
    auto a = entry->attributes;
    // A size of 0 for an entry of 0 bytes is skipped, 4096 is set, and 0 for an entry that already
    // holds 100 bytes cuts it.
    if (size && *size != a.size) a = co_await source.setSize(entry->node, *size);
    const auto dirAttributes = co_await attributesIfAny(dir);
    w.u32(ok);
    postOpHandle(entry->node, w);
    attributesBlock(a, w);
    w.u32(0);
    postOp(dirAttributes, w);
}

} // namespace velmora
