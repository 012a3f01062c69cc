// Arbitrary sequences of video datagrams, clock-sync replies, ticks and decoder failures through a
// depacketizer with a small table and through a receive pipeline (with a decoder that fails every
// other unit). Nothing may crash, the table stays within its size, the held bytes stay under the budget, and
// every NACK is 1 to 64 ascending indices.
//
// Input: records of [op][length][length bytes]. op % 6: 0 fragment, 1 parity, 2 clock-sync reply,
// 3 tick after `length` × 100 µs, 4 decoder failure, 5 a fragment built from the bytes (frame
// offset, index, count, group size, flags, epoch), so that related fragments are easy to reach.

#include "FeatureMirroring/FrameDepacketizer.h"
#include "FeatureMirroring/MirrorPipeline.h"
#include "VelmoraProtocol/VideoHeader.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>

using namespace velmora;

namespace {

void check(const DepacketizerOutputs& outputs) {
    for (const auto& o : outputs) {
        if (const auto* nack = o.nackRequest()) {
            if (nack->indices.empty() || nack->indices.size() > 64) __builtin_trap();
            if (!std::is_sorted(nack->indices.begin(), nack->indices.end())) __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true);
    config.maxInFlight = 4;
    config.maxHeldBytes = 64 * 1'024;
    FrameDepacketizer small(config);

    asio::io_context queue;
    std::uint64_t now = 1'000'000;
    auto pipeline = MirrorPipeline::create(
        CodecKind::h264, queue.get_executor(), nullptr, [](RtType, ByteView) {}, [&now] { return now; },
        FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true), MirrorPipeline::Timing{},
        [](CodecKind, VideoDecoderCallbacks callbacks) -> std::shared_ptr<VideoDecoding> {
            // Fails every other unit, so the decoder-error path runs too.
            struct Failing final : VideoDecoding {
                explicit Failing(VideoDecoderCallbacks c) : callbacks(std::move(c)) {}
                void decode(AccessUnit unit) override {
                    if (++count % 2 == 0) callbacks.error(unit.frameID);
                }
                void reset() override {}
                VideoDecoderCallbacks callbacks;
                int count = 0;
            };
            return std::make_shared<Failing>(std::move(callbacks));
        });

    std::uint32_t base = 0;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const auto op = data[at] % 6;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const ByteView body(data + at + 2, length);
        at += 2 + length;
        DepacketizerOutputs out;
        switch (op) {
        case 0:
        case 1: {
            const auto type = op == 0 ? RtType::videoFragment : RtType::videoFEC;
            small.receive(type, body, now, out);
            pipeline->receive(type, body);
            break;
        }
        case 2:
            pipeline->receive(RtType::clockSyncPong, body);
            break;
        case 3:
            now += 100 * (length + 1);
            small.tick(now, out);
            pipeline->tick();
            break;
        case 4:
            out = small.decoderError(now);
            break;
        case 5: {
            if (length < 6) break;
            VideoHeader h;
            h.frameID = base + body[0] % 8;
            if (body[0] % 8 == 7) base += 3;
            h.fragmentIndex = body[1] % 16;
            h.fragmentCount = body[2] % 16;
            h.fecK = body[3] % 5;
            h.flags = body[4];
            h.streamEpoch = body[5] % 2;
            auto packet = h.encode();
            packet.insert(packet.end(), body.begin() + 6, body.end());
            const auto type = body[3] & 0x80 ? RtType::videoFEC : RtType::videoFragment;
            small.receive(type, packet, now, out);
            pipeline->receive(type, packet);
            break;
        }
        }
        check(out);
        // The table never keeps more than its size, and the budget holds.
        if (small.framesInFlight() > 4) __builtin_trap();
        if (small.heldBytes() > config.maxHeldBytes) __builtin_trap();
        queue.restart();
        queue.poll();
    }
    pipeline->shutdown();
    queue.restart();
    queue.poll();
    return 0;
}
