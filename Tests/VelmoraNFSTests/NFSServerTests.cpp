// The NFS server call by call: hand-built call messages in, whole reply messages compared byte by
// byte, and the events it reported.

#include "NFSTesting.h"

#include "Support/AsyncTesting.h"
#include "VelmoraNFS/NFSServer.h"
#include "VelmoraProtocol/NFSFileID.h"

#include <gtest/gtest.h>

#include <deque>

using namespace velmora;
using namespace velmora::test;

namespace {

// The ONC RPC program numbers a call names next to its version and procedure. The procedure
// numbers in the tests count within one of them: 1 is GETATTR under NFS and MNT under MOUNT.
constexpr std::uint32_t NFS = 100003;
constexpr std::uint32_t MOUNT = 100005;
// The uid the export belongs to. `nfs` signs its calls with it, and a call signed with another uid
// is refused with status 13.
constexpr std::uint32_t uid = 1000;

// Turns an event into a short string, so that a test can compare the whole list of events at once
// and a failure prints readably. An alternative without a branch of its own comes out as
// "malformed", so a new kind of event needs a branch here before a test can tell it apart.
std::string describe(const NFSEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branches must be `if constexpr`: `status`, `bytes` and `ms` are not members of
            // all the alternatives, and a plain `if` would have to compile each branch for each
            // type.
            if constexpr (std::is_same_v<T, NFSEvent::Refused>)
                return "refused(" + std::to_string(v.proc) + "," + std::to_string(v.status) + ")";
            else if constexpr (std::is_same_v<T, NFSEvent::ChangeFailed>)
                return "changeFailed(" + std::to_string(v.proc) + "," + std::to_string(v.status) + ")";
            else if constexpr (std::is_same_v<T, NFSEvent::Read>)
                return "read(" + std::to_string(v.bytes) + ")";
            else if constexpr (std::is_same_v<T, NFSEvent::Slow>)
                return "slow(" + std::to_string(v.proc) + "," + std::to_string(v.ms) + ")";
            else if constexpr (std::is_same_v<T, NFSEvent::Mounted>)
                return "mounted";
            else if constexpr (std::is_same_v<T, NFSEvent::MountRefused>)
                return "mountRefused";
            else
                return "malformed";
        },
        e.value);
}

// Runs one server over an in-memory tree. A test encodes arguments with `Wire`, `nfs` or `mount`
// wraps them in a call, and `send` drives the handler to its end and returns the reply record.
// Expected replies are built from the same `xid`, `key` and node ids, so a whole reply can be
// compared, header included. What the server reports gathers in `events` until a test clears it.
struct NFSServerTest : ::testing::Test {
    AsyncHarness h;
    std::shared_ptr<ProbeSource> source = std::make_shared<ProbeSource>();
    // Sixteen bytes, which the server accepts; `RefusesAShortKey` shows that fifteen are refused.
    // File handles start with these bytes.
    Bytes key = toBytes("0123456789abcdef");
    std::vector<std::string> events;
    // Clock readings in nanoseconds that the server is to get, first one first. While it is empty
    // the clock stands at 0, so calls take no time and no slow event disturbs the expected lists.
    std::deque<std::uint64_t> times;
    FixedRandom random{0xA0};
    std::shared_ptr<NFSServer> server;
    // Used both for the calls and for the expected replies, so a reply that does not echo it fails
    // the comparison.
    std::uint32_t xid = 0x1234;
    // Node ids as the source gave them out in `SetUp`. They go into handles through `fh` and into
    // file ids through `NFSFileID::of`.
    std::string docs, a, b, c, empty;

    // The server comes first and the files after it, which works because both share `source`. The
    // order of the files matters to the listing tests: a.txt, b.txt and t.txt are expected at
    // cookies 1 to 3, and in the root `empty` follows `docs` and has cookie 2.
    void SetUp() override {
        server = makeServer(source);
        docs = source->inner->addDirectory("", "docs");
        // The 11 bytes and this time come back in the attributes many tests expect. The tests that
        // change the file rely on `SetUp` building a new tree for each test.
        a = source->inner->addFile(docs, "a.txt", toBytes("hello world"), 1700000000);
        b = source->inner->addFile(docs, "b.txt", toBytes("0123456789"), 5);
        c = source->inner->addFile(docs, "t.txt", {}, 6);
        empty = source->inner->addDirectory("", "empty");
    }

    // The clock and the event callback reach `times` and `events` through `this`. `server` is
    // declared after both and so is released before them.
    std::shared_ptr<NFSServer> makeServer(std::shared_ptr<NFSFileSource> served) {
        NFSExport exported{"/velmora", uid, 1000, key};
        // The return type has to be written out: `return 0` is an int and `return t` a 64-bit
        // value, and a lambda cannot deduce one type from the two.
        auto now = [this]() -> std::uint64_t {
            if (times.empty()) return 0;
            const auto t = times.front();
            times.pop_front();
            return t;
        };
        return std::make_shared<NFSServer>(
            std::move(served), exported, now, [this](const NFSEvent& e) { events.push_back(describe(e)); },
            random, RedactingLogger::none());
    }

    // Returns nothing where the server dropped the call without a reply. A handler that failed
    // gives nothing as well, but then the expectation on `succeeded` has already failed the test.
    std::optional<Bytes> send(const Bytes& record) {
        auto out = h.start([&] { return server->handle(record); });
        h.run();
        // The qualified name is needed, since the `describe` for events in this namespace hides
        // the one in `velmora::test`.
        EXPECT_TRUE(out->succeeded()) << test::describe(out->error);
        if (!out->value) return std::nullopt;
        return *out->value;
    }
    // An NFS version 3 call with credentials the export accepts. Tests of other versions, programs
    // or credentials build the record with `rpcCall` themselves.
    std::optional<Bytes> nfs(std::uint32_t proc, const Bytes& args) {
        return send(rpcCall(xid, NFS, 3, proc, args, authSys(uid)));
    }
    // MOUNT calls go out without credentials, as the server is expected to answer them all the
    // same.
    std::optional<Bytes> mount(std::uint32_t proc, const Bytes& args = {}) {
        return send(rpcCall(xid, MOUNT, 3, proc, args, authNone()));
    }

    // A handle is the key followed by the node id, so the empty id of the root gives the key
    // alone. Handles end at 64 bytes, which leaves 48 for the id behind this 16-byte key; the
    // `longNodes` tests go beyond that.
    Bytes fh(const std::string& node) const {
        auto out = key;
        out.insert(out.end(), node.begin(), node.end());
        return out;
    }
    // The start of an accepted reply: the RPC header and the NFS or MOUNT status. It returns the
    // `Wire`, so that a test can append the rest of the result.
    Wire status(std::uint32_t s) const { return acceptedReply(xid).u32(s); }
    // The attributes expected of a file on a writable export. On a read-only one the mode is 0444,
    // which a test has to set itself.
    Fattr file(const std::string& node, std::uint64_t size, std::uint32_t mtime) const {
        return {false, 0644, uid, 1000, size, NFSFileID::of(node), mtime};
    }
    Fattr dir(const std::string& node) const { return {true, 0755, uid, 1000, 0, NFSFileID::of(node), 0}; }
    // Optional attributes as NFS encodes them: a word of 1 and then the attributes. Where a reply
    // leaves them out, the tests write a lone `u32(0)`.
    Bytes attrs(const Fattr& f) const { return Wire().u32(1).bytes(fattr3(f)); }
};

// --- The call frame --------------------------------------------------------------------------------

TEST_F(NFSServerTest, AnswersTheCallFrameAsTheStandardSays) {
    // `reply` is empty for a call that must be dropped, which goes with a "malformed" event. A
    // call that is answered with an RPC-level error is expected to report no event at all.
    struct Case {
        const char* name;
        Bytes call;
        std::optional<Bytes> reply;
        std::vector<std::string> events;
    };
    const Bytes getattr = Wire().opaque(fh(""));
    Bytes notACall = rpcCall(xid, NFS, 3, 0, {}, authNone());
    // Bytes 4 to 7 hold the message type, high byte first. Setting the last one to 1 turns the
    // call into a reply.
    notACall[7] = 1;
    // A call header with empty credential and verifier is ten words, so 39 bytes are one short. An
    // accepted reply is xid, 1 for reply, 0 for accepted, an empty verifier of two words and the
    // accept status: 1 for an unknown program, 2 for a version mismatch followed by the lowest and
    // highest version, 3 for an unknown procedure. The wrong RPC version is denied instead, with a
    // 1 in the third word. A refused LOOKUP has one word more than a refused GETATTR, for the
    // directory attributes it leaves out.
    const std::vector<Case> cases = {
        {"shorter than a header", Bytes(39, 0), std::nullopt, {"malformed"}},
        {"not a call", notACall, std::nullopt, {"malformed"}},
        {"credential above 400 bytes",
         rpcCall(xid, NFS, 3, 0, {}, {1, Bytes(404, 0)}),
         std::nullopt,
         {"malformed"}},
        {"rpc version 3",
         rpcCall(xid, NFS, 3, 0, {}, authNone(), 3),
         Wire().u32(xid).u32(1).u32(1).u32(0).u32(2).u32(2),
         {}},
        {"nfs version 4",
         rpcCall(xid, NFS, 4, 0, {}, authNone()),
         Wire().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(2).u32(3).u32(3),
         {}},
        {"mount version 1",
         rpcCall(xid, MOUNT, 1, 0, {}, authNone()),
         Wire().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(2).u32(3).u32(3),
         {}},
        {"another program",
         rpcCall(xid, 100021, 4, 0, {}, authNone()),
         Wire().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(1),
         {}},
        {"nfs procedure 22",
         rpcCall(xid, NFS, 3, 22, {}, authSys(uid)),
         Wire().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(3),
         {}},
        {"mount procedure 6",
         rpcCall(xid, MOUNT, 3, 6, {}, authNone()),
         Wire().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(3),
         {}},
        {"nfs NULL without credentials", rpcCall(xid, NFS, 3, 0, {}, authNone()), acceptedReply(xid), {}},
        {"GETATTR without credentials",
         rpcCall(xid, NFS, 3, 1, getattr, authNone()),
         status(13),
         {"refused(1,13)"}},
        {"GETATTR as another uid",
         rpcCall(xid, NFS, 3, 1, getattr, authSys(0)),
         status(13),
         {"refused(1,13)"}},
        {"LOOKUP without credentials",
         rpcCall(xid, NFS, 3, 3, Wire().opaque(fh("")).string("docs"), authNone()),
         status(13).u32(0),
         {"refused(3,13)"}},
        {"machine name of 256 bytes",
         rpcCall(xid, NFS, 3, 1, getattr, authSys(uid, std::string(256, 'm'))),
         status(13),
         {"refused(1,13)"}},
        {"truncated arguments",
         rpcCall(xid, NFS, 3, 1, Wire().u32(16), authSys(uid)),
         std::nullopt,
         {"malformed"}},
        {"handle above 64 bytes",
         rpcCall(xid, NFS, 3, 1, Wire().opaque(Bytes(65, 'k')), authSys(uid)),
         std::nullopt,
         {"malformed"}},
    };
    for (const auto& t : cases) {
        // The cases share one server and one list, so without this a case would also see the
        // events of those before it.
        events.clear();
        EXPECT_EQ(send(t.call), t.reply) << t.name;
        EXPECT_EQ(events, t.events) << t.name;
    }
}

// The two readings are the start and the end of a call. A difference of 250,000,000 ns is 250 ms
// and counts as slow, and one nanosecond less does not, so the limit itself is included.
TEST_F(NFSServerTest, ReportsCallsOfAQuarterSecondOrMoreAsSlow) {
    times = {1'000, 1'000 + 250'000'000};
    ASSERT_TRUE(nfs(0, {}));
    times = {1'000, 1'000 + 249'999'999};
    ASSERT_TRUE(nfs(0, {}));
    EXPECT_EQ(events, std::vector<std::string>{"slow(0,250)"});
}

// The clock and the event callback are empty functions here, so the constructor has to reject the
// 15 bytes without calling either.
TEST_F(NFSServerTest, RefusesAShortKey) {
    NFSExport exported{"/velmora", uid, 1000, Bytes(15, 1)};
    EXPECT_THROW(NFSServer(source, exported, {}, {}, random, RedactingLogger::none()), std::invalid_argument);
}

// --- MOUNT ---------------------------------------------------------------------------------------

TEST_F(NFSServerTest, MountsTheExportOnceAtATimeAndAgainAfterUnmount) {
    const Bytes mnt = Wire().string("/velmora");
    // Status 0, the root handle, then a list of one authentication flavour, which is 1 for
    // AUTH_SYS.
    const Bytes mounted = acceptedReply(xid).u32(0).opaque(key).u32(1).u32(1);
    // The refused path must not take up the mount, or the next call would get 13. After that the
    // export is held until procedure 3 (UMNT) or 4 (UMNTALL) frees it. Neither of these reports an
    // event, so the five events stand for the five calls of procedure 1.
    EXPECT_EQ(mount(1, Wire().string("/other")), status(2).data());
    EXPECT_EQ(mount(1, mnt), mounted);
    EXPECT_EQ(mount(1, mnt), status(13).data());
    EXPECT_EQ(mount(3, mnt), acceptedReply(xid).data());
    EXPECT_EQ(mount(1, mnt), mounted);
    EXPECT_EQ(mount(4), acceptedReply(xid).data());
    EXPECT_EQ(mount(1, mnt), mounted);
    EXPECT_EQ(events,
              (std::vector<std::string>{"mountRefused", "mounted", "mountRefused", "mounted", "mounted"}));
}

TEST_F(NFSServerTest, MountsADirectoryBelowTheExportPath) {
    struct Case {
        std::string path;
        Bytes reply;
    };
    // The path below the export is walked name by name in the source. A file at its end gives 20
    // (not a directory), and a ".." is not followed but gives 2, although `empty` exists.
    // "/velmoradocs" shows that the export path has to end at a slash and is not matched as a mere
    // prefix.
    const std::vector<Case> cases = {
        {"/velmora/docs", acceptedReply(xid).u32(0).opaque(fh(docs)).u32(1).u32(1)},
        {"/velmora/docs/a.txt", status(20)},
        {"/velmora/nope", status(2)},
        {"/velmora/docs/../empty", status(2)},
        {"/velmoradocs", status(2)},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(mount(1, Wire().string(t.path)), t.reply) << t.path;
        // Frees the mount for the next case. Without it the cases after the first would get 13, as
        // the export is mounted once at a time.
        ASSERT_TRUE(mount(3, Wire().string(t.path)));
    }
}

TEST_F(NFSServerTest, AnswersTheOtherMountProcedures) {
    EXPECT_EQ(mount(0), acceptedReply(xid).data());
    // Procedure 2 (DUMP) answers with an empty list, and procedure 5 (EXPORT) with one entry that
    // has no groups; the last 0 ends that list.
    EXPECT_EQ(mount(2), acceptedReply(xid).u32(0).data());
    EXPECT_EQ(mount(5), acceptedReply(xid).u32(1).string("/velmora").u32(0).u32(0).data());
    // The length is one above the protocol's limit of 1024 for a path, and no bytes follow it. The
    // call is dropped as malformed and not refused with a status.
    EXPECT_EQ(mount(1, Wire().u32(1025)), std::nullopt);
    EXPECT_EQ(events, std::vector<std::string>{"malformed"});
}

// --- File handles ------------------------------------------------------------------------------------

TEST_F(NFSServerTest, ResolvesOnlyHandlesThatCarryTheKey) {
    struct Case {
        const char* name;
        Bytes handle;
        Bytes reply;
    };
    auto otherKey = key;
    // Differs from the key in a single bit of the last byte, so a comparison that left out the end
    // of the key would let it through.
    otherKey.back() ^= 1;
    auto forged = otherKey;
    forged.insert(forged.end(), a.begin(), a.end());
    // A handle too short to hold the key is a bad handle (10001). One that is long enough but has
    // other key bytes is stale (70), whether or not a real node follows them. Only behind the
    // right key is the source's own answer seen, here 2 for a node that does not exist.
    const std::vector<Case> cases = {
        {"the key alone is the root", key, status(0).bytes(fattr3(dir("")))},
        {"a file", fh(a), status(0).bytes(fattr3(file(a, 11, 1700000000)))},
        {"one byte shorter than the key", Bytes(key.begin(), key.end() - 1), status(10001)},
        {"another key", otherKey, status(70)},
        {"a node under another key", forged, status(70)},
        {"a node that is gone", fh("n99"), status(2)},
    };
    for (const auto& t : cases)
        EXPECT_EQ(nfs(1, Wire().opaque(t.handle)), t.reply) << t.name;
}

// --- Reading procedures --------------------------------------------------------------------------

TEST_F(NFSServerTest, LooksNamesUp) {
    const auto docsAttrs = attrs(dir(docs));
    struct Case {
        const char* name;
        Bytes dirHandle;
        std::string lookup;
        Bytes reply;
    };
    // A successful reply has the handle and attributes of what was found, then those of the
    // directory searched. ".." at the root stays at the root. The name with NUL is built with its
    // length, as the literal alone would end at the NUL and test the name "a".
    const std::vector<Case> cases = {
        {"a file", fh(docs), "a.txt",
         status(0).opaque(fh(a)).bytes(attrs(file(a, 11, 1700000000))).bytes(docsAttrs)},
        {"dot", fh(docs), ".", status(0).opaque(fh(docs)).bytes(docsAttrs).bytes(docsAttrs)},
        {"dot dot", fh(docs), "..", status(0).opaque(key).bytes(attrs(dir(""))).bytes(docsAttrs)},
        {"dot dot at the root", key, "..", status(0).opaque(key).bytes(attrs(dir(""))).bytes(attrs(dir("")))},
        // A failed lookup carries the directory's attributes as a successful one does.
        {"a missing name", fh(docs), "nope", status(2).bytes(docsAttrs)},
        {"a name with a slash", fh(docs), "a/b", status(22).bytes(docsAttrs)},
        {"a name with NUL", fh(docs), std::string("a\0b", 3), status(22).bytes(docsAttrs)},
        {"not a directory", fh(a), "x", status(20).bytes(attrs(file(a, 11, 1700000000)))},
    };
    for (const auto& t : cases)
        EXPECT_EQ(nfs(3, Wire().opaque(t.dirHandle).string(t.lookup)), t.reply) << t.name;
}

TEST_F(NFSServerTest, LooksUpANodeTooLongForAHandleAsAnIOError) {
    // Makes the source offer a node named "long" whose id does not fit into a handle. It exists,
    // so the answer is an I/O error and not 2, and the directory attributes are still sent.
    source->longNodes = true;
    EXPECT_EQ(nfs(3, Wire().opaque(key).string("long")), status(5).bytes(attrs(dir(""))).data());
    EXPECT_EQ(events, std::vector<std::string>{"refused(3,5)"});
}

TEST_F(NFSServerTest, GrantsAccessByTheExportsWritability) {
    struct Case {
        bool writable;
        std::uint32_t asked;
        std::uint32_t granted;
    };
    // The bits are read 1, lookup 2, modify 4, extend 8, delete 0x10 and execute 0x20. A writable
    // export grants all six, so 0xFF is cut down to 0x3F. A read-only one grants 1 + 2 + 0x20 =
    // 0x23, so asking for modify alone gives 0.
    for (const auto& t :
         std::vector<Case>{{true, 0x3F, 0x3F}, {true, 0xFF, 0x3F}, {false, 0x3F, 0x23}, {false, 0x04, 0}}) {
        source->inner->setWritable(t.writable);
        auto f = file(a, 11, 1700000000);
        f.mode = t.writable ? 0644 : 0444;
        EXPECT_EQ(nfs(4, Wire().opaque(fh(a)).u32(t.asked)), status(0).bytes(attrs(f)).u32(t.granted).data())
            << t.asked;
    }
}

TEST_F(NFSServerTest, RefusesReadlink) {
    // No node here is a symbolic link, and the server answers 10004 (not supported) with the
    // attributes left out.
    EXPECT_EQ(nfs(5, Wire().opaque(fh(a))), status(10004).u32(0).data());
    EXPECT_EQ(events, std::vector<std::string>{"refused(5,10004)"});
}

TEST_F(NFSServerTest, ReadsFiles) {
    const auto fattr = attrs(file(a, 11, 1700000000));
    // Of the 11 bytes, 5 are left at offset 6, so "world" comes back with the end-of-file word
    // set. Reading 5 bytes from offset 0 stops short of the end and leaves it 0. A read at offset
    // 11 is no error: no bytes, with end of file set.
    EXPECT_EQ(nfs(6, Wire().opaque(fh(a)).u64(6).u32(100)),
              status(0).bytes(fattr).u32(5).u32(1).string("world").data());
    EXPECT_EQ(nfs(6, Wire().opaque(fh(a)).u64(0).u32(5)),
              status(0).bytes(fattr).u32(5).u32(0).string("hello").data());
    EXPECT_EQ(nfs(6, Wire().opaque(fh(a)).u64(11).u32(5)),
              status(0).bytes(fattr).u32(0).u32(1).u32(0).data());
    // A count beyond the limit asks the source for the limit only.
    ASSERT_TRUE(nfs(6, Wire().opaque(fh(a)).u64(0).u32(4'000'000)));
    // 4,000,000 is above the limit of 1,048,576 bytes.
    EXPECT_EQ(source->lastReadCount(), 1u << 20);
    // The events carry the bytes sent and not the bytes asked for: the last read asked for
    // 4,000,000 and reports 11.
    EXPECT_EQ(events, (std::vector<std::string>{"read(5)", "read(5)", "read(0)", "read(11)"}));
    // Comes after the check of the events, so what this failure reports is not part of the list
    // above.
    source->inner->failReads(NFSSourceError::io);
    EXPECT_EQ(nfs(6, Wire().opaque(fh(a)).u64(0).u32(5)), status(5).u32(0).data());
}

TEST_F(NFSServerTest, ListsDirectoriesWithPositionalCookies) {
    // An entry starts with a 1 for "another one follows"; a 0 in its place ends the list. The word
    // after that 0 says whether the directory is finished.
    const auto entry = [](const std::string& node, const std::string& name, std::uint64_t cookie) {
        return Wire().u32(1).u64(NFSFileID::of(node)).string(name).u64(cookie).data();
    };
    const Bytes verifier(8, 0);
    const auto readdir = [&](std::uint64_t cookie, std::uint32_t count) {
        return nfs(16, Wire().opaque(fh(docs)).u64(cookie).fixed(verifier).u32(count));
    };
    // An entry's cookie is its index plus one, which is also the index to go on from. A client
    // that has read up to b.txt sends 2 and gets t.txt, and the source is asked from index 2.
    EXPECT_EQ(readdir(0, 4096), status(0)
                                    .bytes(attrs(dir(docs)))
                                    .fixed(verifier)
                                    .bytes(entry(a, "a.txt", 1))
                                    .bytes(entry(b, "b.txt", 2))
                                    .bytes(entry(c, "t.txt", 3))
                                    .u32(0)
                                    .u32(1)
                                    .data());
    EXPECT_EQ(
        readdir(2, 4096),
        status(0).bytes(attrs(dir(docs))).fixed(verifier).bytes(entry(c, "t.txt", 3)).u32(0).u32(1).data());
    EXPECT_EQ(source->listCalls().back().first, 2u);
    // Room for exactly one entry (108 fixed bytes and one of 32): not the end of the listing.
    EXPECT_EQ(
        readdir(0, 108 + 32),
        status(0).bytes(attrs(dir(docs))).fixed(verifier).bytes(entry(a, "a.txt", 1)).u32(0).u32(0).data());
    // The 108 bytes are status 4, attributes 4 + 84, verifier 8, the end of the list 4 and the
    // end-of-directory word 4. The entry for a.txt adds 4 + 8 + 12 + 8 = 32, its name being a
    // length and 5 bytes padded to 8. With no room for one the answer is 10005 (too small) and not
    // an empty list, which a client could take for an empty directory.
    EXPECT_EQ(readdir(0, 108), status(10005).bytes(attrs(dir(docs))).data());
    EXPECT_EQ(source->listCalls().back().second, 1u);
    // An empty directory is a success with no entries and the end word set, unlike the reply that
    // was too small.
    EXPECT_EQ(nfs(16, Wire().opaque(fh(empty)).u64(0).fixed(verifier).u32(4096)),
              status(0).bytes(attrs(dir(empty))).fixed(verifier).u32(0).u32(1).data());
    // A cookie beyond any index is taken as the largest one.
    ASSERT_TRUE(readdir(~std::uint64_t{0}, 4096));
    EXPECT_EQ(source->listCalls().back().first, (std::uint64_t{1} << 62) - 1);
}

TEST_F(NFSServerTest, ListsWithAttributesAndHandlesThatFit) {
    source->longNodes = true;
    const Bytes verifier(8, 0);
    // Cookie 1 skips `docs`, the first entry of the root, so the listing starts at `empty` with
    // cookie 2.
    const auto reply = nfs(17, Wire().opaque(key).u64(1).fixed(verifier).u32(4096).u32(65536));
    const auto emptyEntry = Wire()
                                .u32(1)
                                .u64(NFSFileID::of(empty))
                                .string("empty")
                                .u64(2)
                                .bytes(attrs(dir(empty)))
                                .u32(1)
                                .opaque(fh(empty))
                                .data();
    // A node whose id does not fit into a handle stays in the listing with its attributes, and a 0
    // says that no handle follows. One such node must not make the whole directory unreadable.
    const auto longEntry = Wire()
                               .u32(1)
                               .u64(77)
                               .string("long")
                               .u64(3)
                               .bytes(attrs({false, 0644, uid, 1000, 3, 77, 0}))
                               .u32(0)
                               .data();
    EXPECT_EQ(reply, status(0)
                         .bytes(attrs(dir("")))
                         .fixed(verifier)
                         .bytes(emptyEntry)
                         .bytes(longEntry)
                         .u32(0)
                         .u32(1)
                         .data());
}

TEST_F(NFSServerTest, ReportsTheFileSystem) {
    const auto rootAttrs = attrs(dir(""));
    // Until the source names its space, total, free and available bytes are all reported as 2^50.
    // The three counts of files are 2^32 in either case.
    EXPECT_EQ(nfs(18, Wire().opaque(key)), status(0)
                                               .bytes(rootAttrs)
                                               .u64(1ull << 50)
                                               .u64(1ull << 50)
                                               .u64(1ull << 50)
                                               .u64(1ull << 32)
                                               .u64(1ull << 32)
                                               .u64(1ull << 32)
                                               .u32(0)
                                               .data());
    // The source gives a total and a free figure, and the free one is sent for both free and
    // available bytes.
    source->inner->setSpace(NFSSpace{1000, 400});
    EXPECT_EQ(nfs(18, Wire().opaque(key)), status(0)
                                               .bytes(rootAttrs)
                                               .u64(1000)
                                               .u64(400)
                                               .u64(400)
                                               .u64(1ull << 32)
                                               .u64(1ull << 32)
                                               .u64(1ull << 32)
                                               .u32(0)
                                               .data());
    // The largest and the preferred read and write are 2^20 bytes, the limit that the read and
    // write tests run into. The time step is 0 s and 1,000,000 ns, that is one millisecond, and
    // the final 8 says that the path limits hold for the whole file system.
    EXPECT_EQ(nfs(19, Wire().opaque(key)), status(0)
                                               .bytes(rootAttrs)
                                               .u32(1 << 20)
                                               .u32(1 << 20)
                                               .u32(4096)
                                               .u32(1 << 20)
                                               .u32(1 << 20)
                                               .u32(4096)
                                               .u32(1 << 20)
                                               .u64(0x7FFFFFFFFFFFFFFFull)
                                               .u32(0)
                                               .u32(1'000'000)
                                               .u32(8)
                                               .data());
    // One link per file and names of up to 255 bytes; the third word says that longer names are
    // refused and not cut, as the 256-byte create shows. The last two say that case is told apart
    // and kept.
    EXPECT_EQ(nfs(20, Wire().opaque(key)),
              status(0).bytes(rootAttrs).u32(1).u32(255).u32(1).u32(1).u32(0).u32(1).data());
}

// --- Modifying procedures --------------------------------------------------------------------------

Bytes noSattr() {
    // One 0 each for mode, uid, gid, size, access time and modification time: set none of them.
    return Wire().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
}
Bytes sattrSize(std::uint64_t size) {
    // The size is the fourth field, and its 1 says that a 64-bit value follows. The other five
    // stay unset.
    return Wire().u32(0).u32(0).u32(0).u32(1).u64(size).u32(0).u32(0);
}

TEST_F(NFSServerTest, RefusesEveryChangeOnAReadOnlyExport) {
    source->inner->setWritable(false);
    struct Case {
        std::uint32_t proc;
        Bytes tail;
    };
    // Each tail is the result with all attributes left out. For one directory or file that is two
    // words, before and after. RENAME (14) has two directories and so four words, and LINK (15)
    // has the file's attributes as well and so three.
    const std::vector<Case> cases = {{2, Wire().u32(0).u32(0)},
                                     {7, Wire().u32(0).u32(0)},
                                     {8, Wire().u32(0).u32(0)},
                                     {9, Wire().u32(0).u32(0)},
                                     {10, Wire().u32(0).u32(0)},
                                     {11, Wire().u32(0).u32(0)},
                                     {12, Wire().u32(0).u32(0)},
                                     {13, Wire().u32(0).u32(0)},
                                     {14, Wire().u32(0).u32(0).u32(0).u32(0)},
                                     {15, Wire().u32(0).u32(0).u32(0)},
                                     {21, Wire().u32(0).u32(0)}};
    std::vector<std::string> expected;
    for (const auto& t : cases) {
        // No argument is read: an empty argument list is answered too.
        EXPECT_EQ(nfs(t.proc, {}), status(30).bytes(t.tail).data()) << t.proc;
        expected.push_back("changeFailed(" + std::to_string(t.proc) + ",30)");
    }
    EXPECT_EQ(events, expected);
}

TEST_F(NFSServerTest, SetsOnlyTheSize) {
    // The words are the mode's 1 and its value, five fields left unset and an unset guard. The
    // call succeeds with the mode unchanged, and the source is not asked to set anything.
    const Bytes onlyMode = Wire().u32(1).u32(0777).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    EXPECT_EQ(nfs(2, Wire().opaque(fh(a)).bytes(onlyMode)),
              status(0).u32(0).bytes(attrs(file(a, 11, 1700000000))).data());
    EXPECT_TRUE(source->sizesSet().empty());
    // Size 0, an access time of the client's, a modification time of the server's and a guard.
    // Only the size reaches the source; the reply still has the old modification time.
    const Bytes withTimes =
        Wire().u32(0).u32(0).u32(0).u32(1).u64(0).u32(2).u32(9).u32(9).u32(1).u32(1).u32(77).u32(0);
    EXPECT_EQ(nfs(2, Wire().opaque(fh(a)).bytes(withTimes)),
              status(0).u32(0).bytes(attrs(file(a, 0, 1700000000))).data());
    EXPECT_EQ(source->sizesSet(), std::vector<std::uint64_t>{0});
}

TEST_F(NFSServerTest, WritesUnstablyUnderTheServersVerifier) {
    const Bytes data = toBytes("0123456789");
    // Taken before the write, so that the replies to WRITE and COMMIT are both held against one
    // value. A client compares the two to learn whether the server changed in between.
    const auto verifier = server->writeVerifier();
    EXPECT_EQ(nfs(7, Wire().opaque(fh(c)).u64(0).u32(10).u32(2).opaque(data)),
              status(0).u32(0).bytes(attrs(file(c, 10, 6))).u32(10).u32(0).fixed(verifier).data());
    EXPECT_EQ(source->inner->contents(c), data);
    EXPECT_EQ(nfs(21, Wire().opaque(fh(c)).u64(0).u32(0)),
              status(0).u32(0).bytes(attrs(file(c, 10, 6))).fixed(verifier).data());
    // The verifier is not part of the key; another server over the same export has another one, so
    // a client sees that what it wrote unstably to this one may be gone.
    EXPECT_NE(Bytes(verifier.begin(), verifier.end()), Bytes(key.begin(), key.begin() + 8));
    // Stands for a server started anew: the source, the key and the export are the same and the
    // random bytes differ.
    FixedRandom other(0x10);
    NFSServer restarted(source, {"/velmora", uid, 1000, key}, {}, {}, other, RedactingLogger::none());
    EXPECT_NE(restarted.writeVerifier(), verifier);
    // Data above the limit drops the call.
    EXPECT_EQ(nfs(7, Wire().opaque(fh(c)).u64(0).u32(0).u32(0).opaque(Bytes((1 << 20) + 1, 1))),
              std::nullopt);
    EXPECT_EQ(events.back(), "malformed");
}

TEST_F(NFSServerTest, CreatesFilesInEachMode) {
    struct Case {
        std::uint32_t how;
        Bytes tail;
        bool exclusive;
    };
    // Mode 0 is unchecked, 1 guarded and 2 exclusive. The first two carry attributes and the third
    // an 8-byte verifier in their place. The source is told to insist on a new file for 1 and 2.
    const std::vector<Case> cases = {{0, noSattr(), false}, {1, noSattr(), true}, {2, Bytes(8, 3), true}};
    int n = 0;
    for (const auto& t : cases) {
        const auto name = "new" + std::to_string(n++) + ".txt";
        const auto reply = nfs(8, Wire().opaque(fh(docs)).string(name).u32(t.how).bytes(t.tail));
        // The node id is known only once the file is made, so the expected reply is put together
        // after the call.
        const auto made = source->inner->find("docs/" + name);
        ASSERT_TRUE(made);
        EXPECT_EQ(reply, status(0)
                             .u32(1)
                             .opaque(fh(*made))
                             .bytes(attrs(file(*made, 0, 0)))
                             .u32(0)
                             .bytes(attrs(dir(docs)))
                             .data());
        EXPECT_EQ(source->inner->createModes().back(), t.exclusive);
    }
}

TEST_F(NFSServerTest, SetsTheSizeOnCreateOnlyWhereItDiffers) {
    // A new file already has 0 bytes, so asking for size 0 must not cost a call to the source.
    ASSERT_TRUE(nfs(8, Wire().opaque(fh(docs)).string("fresh").u32(0).bytes(sattrSize(0))));
    EXPECT_TRUE(source->sizesSet().empty());
    // An unchecked create of a name that exists opens that file: the handle is the old one, and
    // the size goes from 11 to 4 with one call.
    EXPECT_EQ(nfs(8, Wire().opaque(fh(docs)).string("a.txt").u32(0).bytes(sattrSize(4))),
              status(0)
                  .u32(1)
                  .opaque(fh(a))
                  .bytes(attrs(file(a, 4, 1700000000)))
                  .u32(0)
                  .bytes(attrs(dir(docs)))
                  .data());
    EXPECT_EQ(source->sizesSet(), std::vector<std::uint64_t>{4});
}

TEST_F(NFSServerTest, AnswersARetransmittedExclusiveCreateAsTheFirst) {
    const Bytes verifier{1, 2, 3, 4, 5, 6, 7, 8};
    // A client that lost the first reply sends the same call again, and the verifier is how the
    // server knows it. The whole reply must match, handle included. Another verifier means another
    // client's create and gives 17 (exists), and so does the right verifier for a.txt, which was
    // not made by such a call.
    const Bytes call = Wire().opaque(fh(docs)).string("once").u32(2).fixed(verifier);
    const auto first = nfs(8, call);
    ASSERT_TRUE(first);
    EXPECT_EQ(nfs(8, call), first);
    EXPECT_EQ(nfs(8, Wire().opaque(fh(docs)).string("once").u32(2).fixed(Bytes(8, 9))),
              status(17).u32(0).u32(0).data());
    EXPECT_EQ(nfs(8, Wire().opaque(fh(docs)).string("a.txt").u32(2).fixed(verifier)),
              status(17).u32(0).u32(0).data());
    EXPECT_EQ(events, (std::vector<std::string>{"changeFailed(8,17)", "changeFailed(8,17)"}));
}

TEST_F(NFSServerTest, ReportsANodeItMadeAsMadeEvenWithoutAHandle) {
    // The new file's id does not fit into a handle. The file exists by then, so an error would
    // mislead the client: the reply is a success that leaves out the handle, and no failure is
    // reported.
    source->longNodes = true;
    const auto reply = nfs(8, Wire().opaque(fh(docs)).string("deep").u32(0).bytes(noSattr()));
    const auto made = source->inner->find("docs/deep");
    ASSERT_TRUE(made);
    EXPECT_EQ(reply, status(0).u32(0).bytes(attrs(file(*made, 0, 0))).u32(0).bytes(attrs(dir(docs))).data());
    EXPECT_TRUE(events.empty());
}

TEST_F(NFSServerTest, ChecksEveryNameAClientGivesBeforeTheSourceSeesIt) {
    struct Case {
        const char* what;
        std::uint32_t proc;
        Bytes args;
        std::uint32_t status;
        Bytes tail;
    };
    const Bytes wcc = Wire().u32(0).u32(0);
    const Bytes twoWcc = Wire().u32(0).u32(0).u32(0).u32(0);
    // One byte above the 255 that PATHCONF reports. It has a status of its own, 63, while the
    // other bad names give 22.
    const std::string tooLong(256, 'x');
    // RENAME is tried with a bad name on either side, as both of its names have to be checked.
    // "docs/a.txt" would lead to a real file if the name were taken for a path.
    const std::vector<Case> cases = {
        {"create with a slash", 8, Wire().opaque(fh(docs)).string("a/b").u32(0).bytes(noSattr()), 22, wcc},
        {"create of 256 bytes", 8, Wire().opaque(fh(docs)).string(tooLong).u32(0).bytes(noSattr()), 63, wcc},
        {"create of an empty name", 8, Wire().opaque(fh(docs)).string("").u32(0).bytes(noSattr()), 22, wcc},
        {"mkdir of dot dot", 9, Wire().opaque(fh(docs)).string("..").bytes(noSattr()), 22, wcc},
        {"remove of dot", 12, Wire().opaque(fh(docs)).string("."), 22, wcc},
        {"remove with a slash", 12, Wire().opaque(fh(docs)).string("../a.txt"), 22, wcc},
        {"rmdir of dot dot", 13, Wire().opaque(key).string(".."), 22, wcc},
        {"rename to dot dot", 14, Wire().opaque(fh(docs)).string("a.txt").opaque(key).string(".."), 22,
         twoWcc},
        {"rename from a path", 14, Wire().opaque(key).string("docs/a.txt").opaque(key).string("x"), 22,
         twoWcc},
        {"rename with NUL", 14,
         Wire().opaque(fh(docs)).string("a.txt").opaque(key).string(std::string("x\0y", 3)), 22, twoWcc},
    };
    for (const auto& t : cases) {
        events.clear();
        EXPECT_EQ(nfs(t.proc, t.args), status(t.status).bytes(t.tail).data()) << t.what;
        EXPECT_EQ(events, std::vector<std::string>{"changeFailed(" + std::to_string(t.proc) + "," +
                                                   std::to_string(t.status) + ")"})
            << t.what;
    }
    // The status alone would not show that the names were stopped in time. The source has seen no
    // removal and no create, and a.txt is still in its place.
    EXPECT_TRUE(source->removed().empty());
    EXPECT_TRUE(source->inner->find("docs/a.txt"));
    EXPECT_TRUE(source->inner->createModes().empty());
}

TEST_F(NFSServerTest, MakesRemovesAndRenames) {
    // The steps build on each other: `sub` has to exist for the second MKDIR to give 17, has to
    // hold moved.txt for RMDIR to give 66 (not empty), and has to be gone for the last REMOVE to
    // give 2.
    const auto made = nfs(9, Wire().opaque(key).string("sub").bytes(noSattr()));
    const auto sub = source->inner->find("sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(made,
              status(0).u32(1).opaque(fh(*sub)).bytes(attrs(dir(*sub))).u32(0).bytes(attrs(dir(""))).data());
    EXPECT_EQ(nfs(9, Wire().opaque(key).string("sub").bytes(noSattr())), status(17).u32(0).u32(0).data());
    EXPECT_EQ(nfs(14, Wire().opaque(fh(docs)).string("a.txt").opaque(fh(*sub)).string("moved.txt")),
              status(0).u32(0).bytes(attrs(dir(docs))).u32(0).bytes(attrs(dir(*sub))).data());
    EXPECT_TRUE(source->inner->find("sub/moved.txt"));
    EXPECT_EQ(nfs(13, Wire().opaque(key).string("sub")), status(66).u32(0).u32(0).data());
    EXPECT_EQ(nfs(12, Wire().opaque(fh(*sub)).string("moved.txt")),
              status(0).u32(0).bytes(attrs(dir(*sub))).data());
    EXPECT_EQ(nfs(13, Wire().opaque(key).string("sub")), status(0).u32(0).bytes(attrs(dir(""))).data());
    EXPECT_EQ(nfs(12, Wire().opaque(key).string("sub")), status(2).u32(0).u32(0).data());
    // SYMLINK (10), MKNOD (11) and LINK (15) are not supported on a writable export either, and
    // are answered without arguments. LINK has one more word in its result, for the file's
    // attributes.
    for (const std::uint32_t proc : {10u, 11u})
        EXPECT_EQ(nfs(proc, {}), status(10004).u32(0).u32(0).data());
    EXPECT_EQ(nfs(15, {}), status(10004).u32(0).u32(0).u32(0).data());
    EXPECT_EQ(events, (std::vector<std::string>{"changeFailed(9,17)", "changeFailed(13,66)",
                                                "changeFailed(12,2)", "changeFailed(10,10004)",
                                                "changeFailed(11,10004)", "changeFailed(15,10004)"}));
}

// Every call cut short at every byte: each is dropped or answered, nothing else happens (the
// sanitizer builds watch the reads).
TEST_F(NFSServerTest, DropsOrAnswersEveryTruncatedCall) {
    const Bytes verifier(8, 0);
    // What the whole calls do to the tree adds up, since they share one server. A call may well
    // fail here, such as the removal of "zz", as long as it is answered.
    const std::vector<std::pair<std::uint32_t, Bytes>> calls = {
        {1, Wire().opaque(fh(a))},
        {2, Wire().opaque(fh(b)).bytes(sattrSize(3)).u32(1).u64(0)},
        {3, Wire().opaque(fh(docs)).string("a.txt")},
        {4, Wire().opaque(fh(a)).u32(0x3F)},
        {6, Wire().opaque(fh(a)).u64(0).u32(100)},
        {7, Wire().opaque(fh(c)).u64(0).u32(3).u32(0).opaque(Bytes{1, 2, 3})},
        {8, Wire().opaque(fh(docs)).string("n").u32(2).fixed(verifier)},
        {9, Wire().opaque(fh(docs)).string("d").bytes(noSattr())},
        {12, Wire().opaque(fh(docs)).string("zz")},
        {14, Wire().opaque(fh(docs)).string("zz").opaque(key).string("yy")},
        {16, Wire().opaque(fh(docs)).u64(0).fixed(verifier).u32(4096)},
        {17, Wire().opaque(fh(docs)).u64(0).fixed(verifier).u32(4096).u32(4096)},
        {21, Wire().opaque(fh(c)).u64(0).u32(0)},
    };
    for (const auto& [proc, args] : calls) {
        const auto whole = rpcCall(xid, NFS, 3, proc, args, authSys(uid));
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            // A copy of just the bytes kept, so that a read past the cut leaves the buffer and a
            // sanitizer can see it. Within `whole` the missing bytes would still be there to read.
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            const auto reply = send(part);
            // The loop runs up to the full length, and the uncut call has to be answered. Without
            // this a server that dropped everything would pass.
            if (cut == whole.size()) {
                EXPECT_TRUE(reply) << proc;
            }
            if (reply) {
                // An accepted reply has at least six words of header: xid, message type, reply
                // status, the two words of the empty verifier and the accept status, 24 bytes in
                // all.
                EXPECT_GE(reply->size(), 24u) << proc << " cut at " << cut;
            }
        }
    }
}

TEST_F(NFSServerTest, AnswersAFailedCommitWithItsStatus) {
    source->inner->failCommits(1);
    // A failed COMMIT carries the two absent attributes but no verifier, so the client cannot take
    // its earlier writes for committed.
    EXPECT_EQ(nfs(21, Wire().opaque(fh(a)).u64(0).u32(0)), status(5).u32(0).u32(0).data());
    EXPECT_EQ(events, std::vector<std::string>{"changeFailed(21,5)"});
}

} // namespace
