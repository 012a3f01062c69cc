// The call frame, authentication, MOUNT, file handles, error translation and the reply builders
// shared by every procedure. The procedures themselves are in NFSProcedures.cpp.

#include "VelmoraNFS/NFSServer.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraNFS/RPCCall.h"

#include <stdexcept>

namespace velmora {

namespace {

// Turns one call message into one reply. `handle` writes the RPC header, then passes the same
// reader and writer to `mount` or, once the uid matches, to `nfs`, which runs the procedure and
// rebuilds the reply if it fails. Undecodable arguments travel up as XDRError and end in no reply
// at all. `handle(node)` and `node` are inverses: one puts the export key before a node id, the
// other checks it and takes it off. The mount flag and remembered exclusive creates are shared
// between calls under `mutex_`.
constexpr std::uint32_t reply = 1;
constexpr std::uint32_t msgAccepted = 0;
constexpr std::uint32_t msgDenied = 1;
constexpr std::uint32_t rpcMismatch = 0;
constexpr std::uint32_t success = 0;
constexpr std::uint32_t progUnavail = 1;
constexpr std::uint32_t progMismatch = 2;
constexpr std::uint32_t procUnavail = 3;

constexpr std::uint32_t mnt3Ok = 0;
constexpr std::uint32_t mnt3ErrNoent = 2;
constexpr std::uint32_t mnt3ErrAcces = 13;
constexpr std::uint32_t mnt3ErrIo = 5;
constexpr std::uint32_t mnt3ErrNotDir = 20;

// Decides which event a failed call raises. The list must name the same procedures that reach
// `change`, so a new one belongs in both.
bool isChange(std::uint32_t proc) {
    switch (proc) {
    case 2:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 21:
        return true;
    default:
        return false;
    }
}

} // namespace

NFSServer::NFSServer(std::shared_ptr<NFSFileSource> source, NFSExport exportInfo, Clock now,
                     EventHandler onEvent, RandomSource& random, RedactingLogger log)
    : source_(std::move(source)), export_(std::move(exportInfo)), now_(std::move(now)),
      onEvent_(std::move(onEvent)), log_(std::move(log)) {
    if (!source_) throw std::invalid_argument("NFSServer needs a source");
    if (export_.key.size() < minimumKeyBytes) throw std::invalid_argument("NFS export key too short");
    // Null when the source can only read. The cast is made once, while `canWrite` is asked for
    // every call.
    writableSource_ = std::dynamic_pointer_cast<NFSWritableSource>(source_);
    const auto drawn = random.bytes(verifier_.size());
    // If fewer than 8 bytes were drawn, the rest of the verifier stays zero.
    for (std::size_t i = 0; i < verifier_.size() && i < drawn.size(); ++i)
        verifier_[i] = drawn[i];
}

bool NFSServer::mounted() const {
    std::lock_guard lock(mutex_);
    return mountedBy_.has_value();
}

void NFSServer::connectionClosed(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    // An empty `mountedBy_` equals no number, and another connection's close leaves the mount
    // standing.
    if (mountedBy_ == connection) mountedBy_.reset();
}

void NFSServer::event(NFSEvent value) const {
    if (onEvent_) onEvent_(value);
}

std::shared_ptr<NFSWritableSource> NFSServer::writable() const {
    if (writableSource_ && writableSource_->canWrite()) return writableSource_;
    return nullptr;
}

Awaitable<std::optional<Bytes>> NFSServer::handle(Bytes message, std::uint64_t connection) {
    // `message` is taken by value, so it lives in the coroutine's frame through every wait while
    // `r` reads from it.
    XDRReader r(message);
    const auto decoded = RPCCall::decode(r);
    if (!decoded) {
        event({NFSEvent::Malformed{}});
        co_return std::nullopt;
    }
    const auto& call = *decoded;
    XDRWriter w;
    w.u32(call.xid);
    w.u32(reply);
    if (call.rpcVersion != 2) {
        w.u32(msgDenied);
        w.u32(rpcMismatch);
        // The lowest and highest RPC versions served, both 2.
        w.u32(2);
        w.u32(2);
        co_return w.take();
    }
    w.u32(msgAccepted);
    // The reply's own verifier: no authentication, with a body of length 0.
    w.u32(RPCCall::authNone);
    w.u32(0);
    const bool mountCall = call.program == mountProgram;
    const bool nfsCall = call.program == nfsProgram;
    if (!mountCall && !nfsCall) {
        w.u32(progUnavail);
        co_return w.take();
    }
    if (call.version != 3) {
        w.u32(progMismatch);
        w.u32(3);
        w.u32(3);
        co_return w.take();
    }
    // MOUNT procedures run from 0 to 5 and NFS ones from 0 to 21.
    if (call.procedure > (mountCall ? 5u : 21u)) {
        w.u32(procUnavail);
        co_return w.take();
    }
    // Success at the RPC level only. A failed procedure keeps this word and reports its own status
    // after it.
    w.u32(success);
    if (mountCall) {
        bool malformed = false;
        try {
            co_await mount(call.procedure, r, w, connection);
        } catch (const XDRError&) {
            malformed = true;
        }
        if (malformed) {
            event({NFSEvent::Malformed{}});
            co_return std::nullopt;
        }
        co_return w.take();
    }
    // NULL carries no file data and is commonly used to probe a server, so it needs no credential.
    if (call.procedure != 0) {
        const auto uid = RPCCall::uid(call.credentialFlavor, call.credential);
        if (!uid || *uid != export_.uid) {
            event({NFSEvent::Refused{call.procedure, static_cast<std::uint32_t>(Status::acces)}});
            // The arguments have not been decoded, so there is no directory whose attributes could
            // be sent.
            fail(call.procedure, Status::acces, std::nullopt, w);
            co_return w.take();
        }
    }
    // Without a clock both readings are 0, and no call counts as slow.
    const auto started = now_ ? now_() : 0;
    bool malformed = false;
    try {
        co_await nfs(call.procedure, r, w);
    } catch (const XDRError&) {
        malformed = true;
    }
    if (malformed) {
        event({NFSEvent::Malformed{}});
        co_return std::nullopt;
    }
    const auto elapsed = (now_ ? now_() : 0) - started;
    // Nanoseconds are reported as whole milliseconds: 312,500,000 passes the limit of 250,000,000
    // and is sent as 312. A call answered with a failure status is timed too.
    if (elapsed >= slowNanos)
        event({NFSEvent::Slow{call.procedure, static_cast<std::int64_t>(elapsed / 1'000'000)}});
    co_return w.take();
}

Awaitable<void> NFSServer::mount(std::uint32_t proc, XDRReader& r, XDRWriter& w, std::uint64_t connection) {
    switch (proc) {
    case 1: {
        auto path = r.string(1024);
        std::uint32_t refusal = mnt3ErrNoent;
        // Resolved before the lock is taken, because the lookups wait on the source and the mutex
        // must not be held across a wait.
        const auto directory = co_await mountedDirectory(std::move(path), refusal);
        if (!directory) {
            event({NFSEvent::MountRefused{}});
            w.u32(refusal);
            co_return;
        }
        bool before = false;
        {
            // Test and set under one lock, so of two MNT calls at once only one can win. The block
            // ends before the event, which calls out to the owner. A second MNT on the same
            // connection is refused too.
            std::lock_guard lock(mutex_);
            before = mountedBy_.has_value();
            if (!before) mountedBy_ = connection;
        }
        if (before) {
            event({NFSEvent::MountRefused{}});
            w.u32(mnt3ErrAcces);
            co_return;
        }
        event({NFSEvent::Mounted{}});
        w.u32(mnt3Ok);
        w.opaque(handle(*directory));
        // A list of one accepted authentication flavor, AUTH_SYS.
        w.u32(1);
        w.u32(RPCCall::authSys);
        co_return;
    }
    // DUMP is answered with an empty list, even while a mount stands.
    case 2:
        w.u32(0);
        co_return;
    case 3:
    case 4: {
        // The client let go of the export: the next MNT is accepted again, so a client that
        // unmounts and mounts again is not locked out.
        std::lock_guard lock(mutex_);
        mountedBy_.reset();
        co_return;
    }
    case 5:
        // One export follows: its path, an empty list of groups, and the end of the list.
        w.u32(1);
        w.string(export_.path);
        w.u32(0);
        w.u32(0);
        co_return;
    default:
        co_return;
    }
}

// Clients mount the export path or a directory below it (libnfs's tools mount the folder of the
// file they open). Each name on the way is checked as any name from a client is.
Awaitable<std::optional<std::string>> NFSServer::mountedDirectory(std::string path, std::uint32_t& refusal) {
    refusal = mnt3ErrNoent;
    // The root is the empty node id, which is what `procedure` tests for when it meets "..".
    if (path == export_.path) co_return std::string();
    auto base = export_.path;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // The slash added to the stripped base keeps "/exports" from passing as a path below
    // "/export". An export path of "/" strips to nothing, so each path that starts with a slash
    // matches.
    if (!path.starts_with(base + "/")) co_return std::nullopt;
    std::string node;
    bool isDir = true;
    try {
        // `at` stands on the slash before the next name. For "/export/a//b" it starts at 7 and
        // yields "a", moves to 9 and yields an empty name, which is skipped, then to 10 and yields
        // "b". A trailing slash gives one more empty name and changes nothing.
        std::size_t at = base.size();
        while (at < path.size()) {
            const auto next = path.find('/', at + 1);
            auto name = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            at = next == std::string::npos ? path.size() : next;
            if (name.empty()) continue;
            // An earlier name turned out to be a file, so nothing can lie below it.
            if (!isDir) {
                refusal = mnt3ErrNotDir;
                co_return std::nullopt;
            }
            auto entry = co_await source_->lookup(node, validName(std::move(name)));
            node = std::move(entry.node);
            isDir = entry.attributes.isDir;
        }
    } catch (const Failure&) {
        // A bad name and a lookup the source refused both keep the noent set at the top; only
        // unexpected errors become an I/O refusal.
        co_return std::nullopt;
    } catch (const NFSSourceFailure&) {
        co_return std::nullopt;
    } catch (...) {
        absorbFailure(log_, "nfs.mount_lookup_failed");
        refusal = mnt3ErrIo;
        co_return std::nullopt;
    }
    // The last name may be a file as well. A directory whose id is too long for a handle is
    // refused as noent.
    if (!isDir) refusal = mnt3ErrNotDir;
    if (!isDir || node.size() > maxNodeBytes) co_return std::nullopt;
    co_return node;
}

Bytes NFSServer::handle(std::string_view node) const {
    // With a key of 16 bytes and the longest node id, 48, a handle fills the 64 bytes that `node`
    // accepts.
    Bytes out = export_.key;
    const auto bytes = asBytes(node);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::string NFSServer::node(XDRReader& r) const {
    const auto fh = r.opaqueView(maxHandleBytes);
    const auto& key = export_.key;
    // Too short to hold the key is badhandle, while a full-length key that differs is stale. A
    // handle of exactly the key's length names the root.
    if (fh.size() < key.size()) throw Failure(Status::badhandle);
    // Compared in full whatever differs first, so the time taken says nothing about the key.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<std::uint8_t>(fh[i] ^ key[i]);
    if (difference != 0) throw Failure(Status::stale);
    return validUTF8(asText(fh.subspan(key.size())));
}

// The node is taken by value because a reference could dangle while the coroutine waits.
Awaitable<NFSAttributes> NFSServer::attributes(std::string node) {
    if (node.size() > maxNodeBytes) throw Failure(Status::badhandle);
    co_return co_await source_->attributes(std::move(node));
}

// For attributes a reply may leave out: a call whose main work is done must not fail because these
// cannot be read.
Awaitable<std::optional<NFSAttributes>> NFSServer::attributesIfAny(std::string node) {
    try {
        co_return co_await attributes(std::move(node));
    } catch (const Failure&) {
        co_return std::nullopt;
    } catch (const NFSSourceFailure&) {
        co_return std::nullopt;
    } catch (...) {
        absorbFailure(log_, "nfs.attributes_failed");
    }
    co_return std::nullopt;
}

// The switch has no default, so a compiler can warn about an error added later; a value outside
// the enum ends as io.
NFSServer::Status NFSServer::statusOf(NFSSourceError error) {
    switch (error) {
    case NFSSourceError::noEntry:
        return Status::noent;
    case NFSSourceError::notDir:
        return Status::notdir;
    case NFSSourceError::io:
        return Status::io;
    case NFSSourceError::exists:
        return Status::exist;
    case NFSSourceError::notEmpty:
        return Status::notempty;
    case NFSSourceError::isDir:
        return Status::isdir;
    case NFSSourceError::notSupported:
        return Status::notsupp;
    }
    return Status::io;
}

std::string NFSServer::validName(std::string name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw Failure(Status::inval);
    // Counted in bytes, not characters, so a name of 128 two-byte letters is 256 and too long.
    if (name.size() > 255) throw Failure(Status::nametoolong);
    return name;
}

// The procedure runs inside one catch: its typed failures become the procedure's failure reply
// and an event, undecodable arguments drop the call, anything else is an I/O error.
Awaitable<void> NFSServer::nfs(std::uint32_t proc, XDRReader& r, XDRWriter& w) {
    // The end of the RPC header, 24 bytes for an accepted call. A failure reply starts here again.
    const auto start = w.size();
    // `procedure` fills in the directory as soon as its handle is decoded, so after a bad handle
    // it is still empty.
    Call call;
    Status status = Status::io;
    bool typed = false;
    try {
        co_await procedure(proc, r, w, call);
        co_return;
    } catch (const Failure& failure) {
        status = failure.status;
        typed = true;
        if (isChange(proc))
            event({NFSEvent::ChangeFailed{proc, static_cast<std::uint32_t>(status)}});
        else if (status != Status::rofs)
            event({NFSEvent::Refused{proc, static_cast<std::uint32_t>(status)}});
    } catch (const NFSSourceFailure& failure) {
        status = statusOf(failure.error());
        typed = true;
        // A source failure of a reading call raises no event: looking up a name that does not
        // exist is ordinary use.
        if (isChange(proc)) event({NFSEvent::ChangeFailed{proc, static_cast<std::uint32_t>(status)}});
    } catch (const XDRError&) {
        // Thrown on to `handle`, which raises the event and drops the call.
        throw XDRError("malformed arguments");
    } catch (...) {
        absorbFailure(log_, "nfs.procedure_failed", LogField::count("proc", proc));
    }
    // Drops whatever the procedure wrote before it failed; otherwise the client would read a
    // success status first.
    w.truncate(start);
    std::optional<NFSAttributes> dirAttributes;
    // Done after the handlers, since a coroutine cannot wait inside one. After an unexpected error
    // the source is not asked again.
    if (typed && call.dir) dirAttributes = co_await attributesIfAny(*call.dir);
    fail(proc, status, dirAttributes, w);
}

void NFSServer::fattr(const NFSAttributes& a, XDRWriter& w, std::uint32_t uid, std::uint32_t gid,
                      bool writable) {
    // The 84 bytes of an fattr3, in wire order. Type 2 is a directory and 1 a regular file.
    w.u32(a.isDir ? 2 : 1);
    w.u32(writable ? (a.isDir ? 0755 : 0644) : (a.isDir ? 0555 : 0444));
    w.u32(a.isDir ? 2 : 1);
    w.u32(uid);
    w.u32(gid);
    w.u64(a.size);
    // The space used, given as the size again, followed by two zero words for the device number.
    w.u64(a.size);
    w.u32(0);
    w.u32(0);
    // One file system id for every node, so a client sees the export as a single file system.
    w.u64(0x56454C4Du); // "VELM"
    w.u64(a.fileid);
    // Access, modification and change time are all the modification time, in whole seconds.
    for (int i = 0; i < 3; ++i) {
        w.u32(a.mtime);
        w.u32(0);
    }
}

void NFSServer::attributesBlock(const NFSAttributes& a, XDRWriter& w) const {
    w.u32(1);
    fattr(a, w, export_.uid, export_.gid, isWritable());
}

void NFSServer::postOp(const std::optional<NFSAttributes>& a, XDRWriter& w) const {
    if (!a) {
        w.u32(0);
        return;
    }
    attributesBlock(*a, w);
}

void NFSServer::postOpHandle(const std::string& node, XDRWriter& w) const {
    if (node.size() > maxNodeBytes) {
        w.u32(0);
        return;
    }
    w.u32(1);
    w.opaque(handle(node));
}

// Each procedure has its own failure body, and a client decodes it by that shape, so the number of
// words must match exactly.
void NFSServer::fail(std::uint32_t proc, Status status, const std::optional<NFSAttributes>& dirAttributes,
                     XDRWriter& w) const {
    w.u32(static_cast<std::uint32_t>(status));
    switch (proc) {
    // A failed GETATTR is the status alone.
    case 1:
        return;
    case 3:
    case 16:
    case 17:
        // The same attributes a successful reply carries: clients cache them, so a failed lookup
        // must not make the directory look owned by someone else or read-only.
        postOp(dirAttributes, w);
        return;
    case 4:
    case 5:
    case 6:
    case 18:
    case 19:
    case 20:
        // One optional attribute block, absent.
        w.u32(0);
        return;
    case 14:
        // Two directories, each with no attributes before and none after: four zero words.
        for (int i = 0; i < 4; ++i)
            w.u32(0);
        return;
    case 15:
        // The file's attributes, then the directory's before and after, all absent.
        for (int i = 0; i < 3; ++i)
            w.u32(0);
        return;
    default:
        // One object's attributes before and after, both absent, as the remaining changing calls
        // expect.
        w.u32(0);
        w.u32(0);
        return;
    }
}

std::optional<std::string> NFSServer::rememberedCreate(const std::string& dir, const std::string& name,
                                                       ByteView verifier) const {
    std::lock_guard lock(mutex_);
    for (auto it = creates_.rbegin(); it != creates_.rend(); ++it) {
        if (it->dir != dir || it->name != name) continue;
        // The same name with another verifier is a different create, not a repeat, so the caller
        // answers exists.
        if (!std::equal(it->verifier.begin(), it->verifier.end(), verifier.begin(), verifier.end()))
            return std::nullopt;
        return it->node;
    }
    return std::nullopt;
}

void NFSServer::rememberCreate(RememberedCreate create) {
    std::lock_guard lock(mutex_);
    // A name keeps one entry at most, its latest create, so the search above can stop at its first
    // match.
    std::erase_if(creates_,
                  [&](const RememberedCreate& c) { return c.dir == create.dir && c.name == create.name; });
    creates_.push_back(std::move(create));
    // The 257th entry pushes out the oldest. A repeat of that create would then be answered
    // exists.
    while (creates_.size() > rememberedCreates)
        creates_.pop_front();
}

} // namespace velmora
