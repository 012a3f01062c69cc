// Whatever arguments a client sends to the NFS and MOUNT procedures: the calls are framed with a
// well-formed header and the export owner's AUTH_SYS credential (so that every procedure is reached),
// and answered one after the other by one server over a small writable in-memory tree, as a client's
// calls on one connection are. Nothing crashes and nothing escapes the server; a call is answered or
// dropped, never both; an answer is an accepted reply to its call's xid within the record limit.
//
// Input: calls, each a byte of the procedure (bit 7: MOUNT instead of NFS; bit 6: as another user),
// then a length of two bytes (big-endian) and that many bytes of arguments. In the arguments, the bytes FE FE
// and a node number stand for the XDR file handle of that node (0: the root, n: the source's node "n<n>"), so
// that handles can be placed anywhere without knowing the export's key.

#include "Support/MemoryFileSource.h"
#include "VelmoraNFS/NFSServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace velmora;

namespace {

// Names the promise that broke before ending the run.
#define FUZZ_REQUIRE(condition)                                                                              \
    ((condition) ? void()                                                                                    \
                 : (std::fprintf(stderr, "broken: %s (line %d)\n", #condition, __LINE__), std::abort()))

constexpr std::uint32_t owner = 1000;
const Bytes exportKey(16, 0x6B);

class FixedRandom final : public RandomSource {
public:
    Bytes bytes(std::size_t count) override { return Bytes(count, 0x11); }
    double unit() override { return 0.5; }
};

std::uint32_t word(ByteView bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

/// The arguments with every handle marker replaced by the handle it names.
Bytes arguments(const NFSServer& server, ByteView raw) {
    XDRWriter out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == 0xFE && i + 2 < raw.size() && raw[i + 1] == 0xFE) {
            const auto n = raw[i + 2];
            out.opaque(server.handle(n == 0 ? std::string() : "n" + std::to_string(n)));
            i += 2;
            continue;
        }
        out.append(raw.subspan(i, 1));
    }
    return out.take();
}

Bytes call(std::uint32_t xid, bool mount, std::uint32_t proc, std::uint32_t uid, const Bytes& args) {
    XDRWriter w;
    w.u32(xid);
    w.u32(0); // CALL
    w.u32(2);
    w.u32(mount ? NFSServer::mountProgram : NFSServer::nfsProgram);
    w.u32(3);
    w.u32(proc);
    XDRWriter credential;
    credential.u32(0);
    credential.string("fuzz");
    credential.u32(uid);
    credential.u32(uid);
    credential.u32(0);
    w.u32(1); // AUTH_SYS
    w.opaque(credential.data());
    w.u32(0);
    w.u32(0);
    w.append(args);
    return w.take();
}

Awaitable<void> serve(NFSServer& server, const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    for (std::uint32_t xid = 1; at < size; ++xid) {
        const auto selector = data[at++];
        const std::size_t announced = at + 1 < size ? std::size_t{data[at]} << 8 | data[at + 1] : 0;
        at = std::min(at + 2, size);
        const std::size_t length = std::min(announced, size - at);
        const ByteView raw(data + at, length);
        at += length;
        const bool mount = (selector & 0x80) != 0;
        const auto proc = static_cast<std::uint32_t>(selector & 0x3F) % (mount ? 6 : 22);
        const auto uid = (selector & 0x40) != 0 ? owner + 1 : owner;
        const auto reply = co_await server.handle(call(xid, mount, proc, uid, arguments(server, raw)), 1);
        if (!reply) continue;
        FUZZ_REQUIRE(reply->size() >= 24 && reply->size() <= NFSServer::maxRecordBytes);
        XDRReader r(*reply);
        FUZZ_REQUIRE(r.u32() == xid);
        FUZZ_REQUIRE(r.u32() == 1); // REPLY
        FUZZ_REQUIRE(r.u32() == 0); // MSG_ACCEPTED
        (void)r.u32();              // verifier flavor
        (void)r.opaqueView(400);    // verifier body
        FUZZ_REQUIRE(r.u32() == 0); // SUCCESS
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_shared<test::MemoryFileSource>();
    // A real source bounds what a client can make it hold; so does this one.
    source->setMaxFileBytes(1 << 20);
    const auto dir = source->addDirectory("", "d");
    source->addFile(dir, "f", Bytes(100, 0x61), 7);
    source->addFile("", "g", Bytes(5000, 0x62));
    source->addDirectory(dir, "e");
    FixedRandom random;
    NFSServer server(source, NFSExport{"/export", owner, owner, exportKey}, nullptr, nullptr, random,
                     RedactingLogger::none());
    asio::io_context context;
    bool ended = false;
    asio::co_spawn(context, serve(server, data, size), [&](std::exception_ptr error) {
        FUZZ_REQUIRE(!error);
        ended = true;
    });
    context.run();
    FUZZ_REQUIRE(ended);
    return 0;
}
