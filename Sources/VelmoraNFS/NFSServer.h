#pragma once

// An NFS version 3 and MOUNT version 3 server (RFC 1813 over ONC RPC, RFC 5531) for one export of
// a file source. It owns no transport: `handle` maps one complete RPC call message to its reply
// message, or to nothing when the call is dropped (an undecodable header or arguments). The TCP
// side is `NFSListener`.
//
// Threads: `handle` may run on several tasks at once; calls into the source, `now` and `onEvent`
// happen on the task that runs it. The only mutable state (the mount flag and the memory of
// exclusive creates) sits behind one mutex, never held across a suspension or a callback.
//
// Trust: the client is whoever reaches the transport, and AUTH_SYS is only a claim. Serve on
// loopback only (`NFSListener` refuses anything else). File handles are the export key followed by
// the node id; the key is checked on every use, so a handle made by another server, or by a client
// that does not know the key, is stale. Names from clients are checked before the source sees them.
//
// Bounds: a record is at most `maxRecordBytes`; READ and directory replies at most `maxRead` bytes
// of data; credentials 400 bytes; names 1,024 bytes on the wire and 255 to create; the memory of
// exclusive creates `rememberedCreates` entries.

#include "FeatureFiles/NFSExport.h"
#include "FeatureFiles/NFSFileSource.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraNFS/XDR.h"

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class NFSServer {
public:
    /// NFSv3 status codes (nfsstat3).
    enum class Status : std::uint32_t {
        ok = 0,
        noent = 2,
        io = 5,
        acces = 13,
        exist = 17,
        notdir = 20,
        isdir = 21,
        inval = 22,
        rofs = 30,
        nametoolong = 63,
        notempty = 66,
        stale = 70,
        badhandle = 10001,
        notsupp = 10004,
        toosmall = 10005,
    };

    /// Ends a procedure with `status`.
    struct Failure : std::exception {
        explicit Failure(Status s) : status(s) {}
        Status status;
        const char* what() const noexcept override { return "nfs failure"; }
    };

    using EventHandler = std::function<void(const NFSEvent&)>;
    /// Nanoseconds of a monotonic clock; only differences are used.
    using Clock = std::function<std::uint64_t()>;

    static constexpr std::uint32_t mountProgram = 100005;
    static constexpr std::uint32_t nfsProgram = 100003;
    /// Largest READ count served and largest WRITE accepted; the directory reply limit.
    static constexpr std::uint32_t maxRead = 1 << 20;
    /// Largest call record: a WRITE of `maxRead` bytes and its headers.
    static constexpr std::size_t maxRecordBytes = maxRead + 8192;
    /// Longest node id (UTF-8 bytes) that may appear in a file handle.
    static constexpr std::size_t maxNodeBytes = 48;
    static constexpr std::size_t minimumKeyBytes = 16;
    static constexpr std::size_t maxHandleBytes = 64;
    /// Exclusive creates remembered, so that a retransmitted one is answered as the first was.
    static constexpr std::size_t rememberedCreates = 256;
    /// A call that takes this long or longer is reported as slow.
    static constexpr std::uint64_t slowNanos = 250'000'000;

    /// Serves `source` as `exportInfo`. The write verifier is drawn from `random`, so it differs
    /// from one server to the next: a client that wrote unstably to an earlier server (whose
    /// buffered bytes may be gone) sees the change and writes again. Throws std::invalid_argument
    /// when the key is shorter than `minimumKeyBytes` or the source is null.
    NFSServer(std::shared_ptr<NFSFileSource> source, NFSExport exportInfo, Clock now, EventHandler onEvent,
              RandomSource& random, RedactingLogger log);

    /// Answers one RPC call message (record marking removed) that came on `connection` (any number
    /// the transport gives each of its connections): the reply message, or nothing when the call is
    /// dropped. Never fails; cancelling the caller ends it with operation_aborted.
    ///
    /// One mount stands at a time: a MNT is refused while another stands. It ends with UMNT or
    /// UMNTALL, or when the connection that made it closes (`connectionClosed`), so a client that
    /// never unmounts (libnfs's tools) does not lock out the next. It guards nothing (MOUNT is not
    /// authenticated and NFS calls do not ask for it): it keeps two clients from working on one
    /// export unawares.
    Awaitable<std::optional<Bytes>> handle(Bytes call, std::uint64_t connection = 0);
    /// The transport's connection `connection` closed: a mount it made ends.
    void connectionClosed(std::uint64_t connection);

    /// The file handle of `node`: the export key followed by the node id.
    Bytes handle(std::string_view node) const;

    /// The 8 bytes every WRITE and COMMIT reply of this server carries.
    const std::array<std::uint8_t, 8>& writeVerifier() const { return verifier_; }

    const NFSExport& exportInfo() const { return export_; }
    bool mounted() const;

    /// A name a client may create, remove or rename: not empty, not "." or "..", no "/" or NUL
    /// (inval), at most 255 bytes (nametoolong). Returns the name; throws `Failure` otherwise.
    static std::string validName(std::string name);
    /// The NFSv3 status a source error stands for.
    static Status statusOf(NFSSourceError error);

private:
    /// What one NFS call records for its failure reply: the directory of LOOKUP and READDIR.
    struct Call {
        std::optional<std::string> dir;
    };

    void event(NFSEvent value) const;
    std::shared_ptr<NFSWritableSource> writable() const;
    bool isWritable() const { return writable() != nullptr; }

    Awaitable<void> mount(std::uint32_t proc, XDRReader& r, XDRWriter& w, std::uint64_t connection);
    /// The directory node a MNT path names: the export path itself, or a directory below it.
    Awaitable<std::optional<std::string>> mountedDirectory(std::string path, std::uint32_t& refusal);
    Awaitable<void> nfs(std::uint32_t proc, XDRReader& r, XDRWriter& w);
    Awaitable<void> procedure(std::uint32_t proc, XDRReader& r, XDRWriter& w, Call& call);
    Awaitable<void> change(std::uint32_t proc, NFSWritableSource& source, XDRReader& r, XDRWriter& w);
    Awaitable<void> readdir(const std::string& dir, std::uint64_t cookie, std::size_t maxBytes, bool plus,
                            XDRWriter& w);
    Awaitable<void> createFile(NFSWritableSource& source, XDRReader& r, XDRWriter& w);

    std::string node(XDRReader& r) const;
    Awaitable<NFSAttributes> attributes(std::string node);
    /// The attributes, or nothing when they cannot be read.
    Awaitable<std::optional<NFSAttributes>> attributesIfAny(std::string node);
    void postOp(const std::optional<NFSAttributes>& a, XDRWriter& w) const;
    /// The word 1 and the attributes: a post_op_attr of attributes known to exist.
    void attributesBlock(const NFSAttributes& a, XDRWriter& w) const;
    /// A post_op_fh3: the handle when the node fits one, else none.
    void postOpHandle(const std::string& node, XDRWriter& w) const;
    void fail(std::uint32_t proc, Status status, const std::optional<NFSAttributes>& dirAttributes,
              XDRWriter& w) const;

    static void fattr(const NFSAttributes& a, XDRWriter& w, std::uint32_t uid, std::uint32_t gid,
                      bool writable);
    static std::optional<std::uint64_t> sattrSize(XDRReader& r);

    struct RememberedCreate {
        std::string dir;
        std::string name;
        std::array<std::uint8_t, 8> verifier{};
        std::string node;
    };
    std::optional<std::string> rememberedCreate(const std::string& dir, const std::string& name,
                                                ByteView verifier) const;
    void rememberCreate(RememberedCreate create);

    std::shared_ptr<NFSFileSource> source_;
    std::shared_ptr<NFSWritableSource> writableSource_;
    NFSExport export_;
    Clock now_;
    EventHandler onEvent_;
    RedactingLogger log_;
    std::array<std::uint8_t, 8> verifier_{};

    mutable std::mutex mutex_;
    std::optional<std::uint64_t> mountedBy_; // under mutex_: the connection whose mount stands
    std::deque<RememberedCreate> creates_;   // under mutex_, newest last
};

} // namespace velmora
