// What a resumable stream does with whatever the peer sends on its links once it is decoded: link
// frames (built from their fields, or raw bytes through the decoder) arrive on up to two in-memory
// paths, between local reads, writes, activations, links attached and dropped, and the passing of
// time on a manual clock. Nothing crashes, leaks or is undefined; what the peer breaks fails a path,
// never the caller; the published state never names an active path that is not open, and the bytes
// received in order never exceed what the peer could have sent; once the stream is closed and its
// time has run out, every read, write and activation started has ended.
//
// Input: a byte of the role (bit 0: phone), then operations, each a byte: 0 raw bytes on a path
// (path byte, length byte, bytes), 1 time passes (a byte of 100 ms steps, below 32), 2 write (two bytes of
// length), 3 read, 4 activate a path, 5 drop a path, 6 attach a new link (path byte, active byte, two
// bytes of the peer's received count), 7 read what the stream wrote, 8 close; 9 to 15 a link frame of
// the type (9: DATA ... 15: PROBE_ACK) on a path, with fields from the input.

#include "ObjectFuzzing.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "VelmoraTransport/ResumableStream.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using namespace velmora;
using namespace velmora::fuzzing;
using namespace std::chrono_literals;

namespace {

constexpr std::array<VLLinkKind, 2> kinds{v1::WIFI, v1::USB};

LinkFrame frameOf(std::uint8_t type, Operations& in) {
    switch (type) {
    case 0: {
        const auto offset = in.number(4);
        const auto bytes = in.piece(2);
        return LinkFrame::Data{offset, Bytes(bytes.begin(), bytes.end())};
    }
    case 1:
        return LinkFrame::Ack{in.number(4)};
    case 2:
        return LinkFrame::Activate{in.number(4)};
    case 3:
        return LinkFrame::Activated{in.number(4)};
    case 4:
        return LinkFrame::Fin{in.number(4)};
    case 5:
        return LinkFrame::Probe{in.number(8)};
    default:
        return LinkFrame::ProbeAck{in.number(8)};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Operations in(data, size);
    const auto role = in.byte() & 1 ? LinkRole::phone : LinkRole::mac;
    ResumableConfig config{4'096, 1'024, 20ms, 15s, 5s, 15s, 1s, 1s, 3s};
    std::vector<std::shared_ptr<test::Outcome<void>>> writes;
    std::vector<std::shared_ptr<test::Outcome<std::optional<Bytes>>>> reads;
    std::vector<std::shared_ptr<test::Outcome<bool>>> activations;
    {
        test::AsyncHarness harness;
        auto stream = ResumableStream::create(harness.executor, Bytes{1}, role, std::nullopt, config,
                                              harness.clock, harness.clock, RedactingLogger::none());
        std::array<std::optional<test::MemoryStreamPair>, 2> links;
        // Stream bytes the peer has sent in DATA frames, at most: what is received cannot pass it.
        // Each path's bytes are cut into frames as the stream cuts them, raw bytes included.
        std::uint64_t sentByPeer = 0;
        std::array<std::optional<LinkFraming::Decoder>, 2> seen;
        auto attach = [&](std::size_t path, bool active, std::uint64_t peerReceived) {
            links[path] = test::MemoryStreamPair::make();
            seen[path].emplace();
            harness.start([&, path, active, peerReceived] {
                return stream->attach(links[path]->local, kinds[path], active, peerReceived);
            });
        };
        auto toStream = [&](std::size_t path, Bytes bytes) {
            if (!links[path]) return;
            if (seen[path]) {
                auto frames = seen[path]->feed(bytes);
                if (!frames) seen[path].reset(); // the stream drops the path, and nothing more counts
                for (const auto& frame : frames.value_or(std::vector<LinkFrame>{}))
                    if (const auto* d = std::get_if<LinkFrame::Data>(&frame.value))
                        sentByPeer = std::max(sentByPeer, d->offset > UINT64_MAX - d->bytes.size()
                                                              ? UINT64_MAX
                                                              : d->offset + d->bytes.size());
            }
            harness.start(
                [remote = links[path]->remote, bytes = std::move(bytes)] { return remote->write(bytes); });
        };
        attach(0, true, 0);
        harness.run();
        for (int steps = 0; !in.done() && steps < 96; ++steps) {
            const auto op = in.byte() % 16;
            switch (op) {
            case 0: {
                const auto path = in.byte() % 2u;
                const auto bytes = in.piece();
                toStream(path, Bytes(bytes.begin(), bytes.end()));
                break;
            }
            case 1:
                harness.advance(100ms * (in.byte() % 32));
                break;
            case 2:
                writes.push_back(
                    harness.start([&, n = in.number(2)] { return stream->write(Bytes(n, 0x5A)); }));
                break;
            case 3:
                // One reader at a time, as the stream's contract asks.
                if (!reads.empty() && !reads.back()->done) break;
                reads.push_back(harness.start([&] { return stream->read(); }));
                break;
            case 4:
                activations.push_back(
                    harness.start([&, kind = kinds[in.byte() % 2u]] { return stream->activate(kind); }));
                break;
            case 5:
                harness.start([&, kind = kinds[in.byte() % 2u]] { return stream->dropPath(kind); });
                break;
            case 6: {
                const auto path = in.byte() % 2u;
                const bool active = in.byte() & 1;
                attach(path, active, in.number(2));
                break;
            }
            case 7:
                // Drop what the stream wrote, as a peer that reads it all would.
                for (auto& link : links)
                    while (link && link->remote->unreadBytes() > 0) {
                        harness.start([remote = link->remote] { return remote->read(); });
                        harness.run();
                    }
                break;
            case 8:
                stream->close();
                break;
            default: {
                const auto path = in.byte() % 2u;
                const auto frame = frameOf(static_cast<std::uint8_t>(op - 9), in);
                if (const auto encoded = LinkFraming::encode(frame)) toStream(path, *encoded);
                break;
            }
            }
            harness.run();
            const auto paths = stream->paths();
            FUZZ_REQUIRE(!paths.active || paths.open.contains(*paths.active));
            auto received = harness.start([&] { return stream->received(); });
            harness.run();
            FUZZ_REQUIRE(!received->done || !received->value || *received->value <= sentByPeer);
        }
        // Closed, and given the time its close and its paths may take, everything started has ended.
        stream->close();
        for (auto& link : links)
            if (link) link->remote->close();
        harness.advance(config.activationTimeout + config.grace + config.standbyTimeout);
        for (const auto& write : writes)
            FUZZ_REQUIRE(write->done);
        for (const auto& read : reads)
            FUZZ_REQUIRE(read->done);
        for (const auto& activation : activations)
            FUZZ_REQUIRE(activation->done);
    }
    return 0;
}
