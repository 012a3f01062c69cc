// What the bulk channel does with whatever the phone sends once it is decoded: chunks of up to eight
// transfers (built from their fields, or raw bytes through the decoder) arrive over an in-memory
// stream, between receives and sinks registered, receives given up, and the channel closed. Nothing
// crashes, leaks or is undefined; the early buffers never hold more than their cap; a receive that
// succeeds gives at most what it allowed, and the bytes whose digest the phone sent last for that
// transfer; once the channel is closed, every receive started has ended.
//
// Input: a byte of the caps (early buffer: 256 << (b & 7) bytes, all early buffers: 1 KiB << (b >> 3 &
// 7)), then operations, each a byte: 0 raw bytes (two length bytes, bytes), 1 receive (transfer byte,
// two bytes of the limit, two of the announced size), 2 register a sink (transfer byte, two bytes of
// its limit), 3 give up the oldest receive still waiting, 4 a chunk (transfer byte, two bytes of the
// offset, a flag byte: bit 0 final, bit 1 with the digest of what was sent for the transfer, bit 2
// ends the stream after it; two length bytes and the payload), 5 close.

#include "ObjectFuzzing.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkChannel.h"
#include "VelmoraTransport/MemorySink.h"

#include <map>
#include <memory>
#include <vector>

using namespace velmora;
using namespace velmora::fuzzing;

namespace {

struct Receive {
    std::uint64_t id = 0;
    std::uint64_t limit = 0;
    std::shared_ptr<test::Outcome<Bytes>> outcome;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Operations in(data, size);
    const auto caps = in.byte();
    const std::uint64_t bufferCap = 256u << (caps & 7);
    const std::uint64_t earlyTotalCap = 1024u << (caps >> 3 & 7);
    std::vector<Receive> receives;
    {
        test::AsyncHarness harness;
        auto pair = test::MemoryStreamPair::make();
        auto channel = BulkChannel::make(harness.executor, pair.local, bufferCap, earlyTotalCap,
                                         RedactingLogger::none());
        // What the phone sent of each transfer in order from offset 0, and the digest its last final
        // chunk carried.
        std::map<std::uint64_t, Bytes> sent;
        std::map<std::uint64_t, Bytes> finalDigest;
        auto toChannel = [&](Bytes bytes) {
            harness.start([remote = pair.remote, bytes = std::move(bytes)] { return remote->write(bytes); });
        };
        for (int steps = 0; !in.done() && steps < 256; ++steps) {
            switch (in.byte() % 6) {
            case 0: {
                const auto bytes = in.piece(2);
                toChannel(Bytes(bytes.begin(), bytes.end()));
                break;
            }
            case 1: {
                const std::uint64_t id = in.byte() % 8;
                const auto limit = in.number(2);
                const auto announced = in.number(2);
                receives.push_back({id, limit, harness.start([&, id, limit, announced] {
                                        return channel->receive(id, limit, announced);
                                    })});
                break;
            }
            case 2: {
                const std::uint64_t id = in.byte() % 8;
                harness.start([&, id, sink = std::make_shared<MemorySink>(in.number(2))] {
                    return channel->expect(id, sink);
                });
                break;
            }
            case 3:
                for (auto& receive : receives)
                    if (!receive.outcome->done) {
                        harness.cancel(receive.outcome);
                        break;
                    }
                break;
            case 4: {
                VLBulkChunk header;
                const std::uint64_t id = in.byte() % 8;
                header.set_transfer_id(id);
                header.set_offset(in.number(2));
                const auto flags = in.byte();
                const auto payload = in.piece(2);
                header.set_length(static_cast<std::uint32_t>(payload.size()));
                auto& bytes = sent[id];
                if (header.offset() == bytes.size())
                    bytes.insert(bytes.end(), payload.begin(), payload.end());
                if (flags & 1) {
                    header.set_final(true);
                    const auto digest = flags & 2 ? StreamingSha256::digest(bytes) : Bytes(32, flags);
                    header.set_sha256(digest.data(), digest.size());
                    finalDigest[id] = digest;
                }
                toChannel(BulkFraming::frame(header, payload));
                if (flags & 4) pair.remote->close();
                break;
            }
            default:
                channel->close();
                break;
            }
            harness.run();
            auto footprint = harness.start([&] { return channel->earlyFootprint(); });
            harness.run();
            if (footprint->succeeded()) FUZZ_REQUIRE(*footprint->value <= earlyTotalCap);
        }
        for (const auto& receive : receives) {
            if (!receive.outcome->succeeded()) continue;
            const auto& bytes = *receive.outcome->value;
            FUZZ_REQUIRE(bytes.size() <= receive.limit);
            FUZZ_REQUIRE(finalDigest.contains(receive.id));
            FUZZ_REQUIRE(StreamingSha256::digest(bytes) == finalDigest[receive.id]);
        }
        channel->close();
        harness.run();
        for (const auto& receive : receives)
            FUZZ_REQUIRE(receive.outcome->done);
    }
    return 0;
}
