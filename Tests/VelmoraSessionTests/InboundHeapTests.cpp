// What the phone can make the computer hold by sending envelopes, read on the heap while they arrive:
// every list a phone can send, filled with its cheapest entries, through the production objects with
// their default limits (the envelope connection's reader and queue, the RPC session's read loop and
// request queue, the phone session's inbound task and the router).

#include "Support/EnvelopeTesting.h"
#include "Support/HeapUsage.h"
#include "Support/PhoneSessionRig.h"
#include "Support/RepeatedFieldFloods.h"
#include "VelmoraProtocol/EnvelopeBounds.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr std::size_t window = 64 * 1024; // what a socket lets the phone write ahead

struct Flood {
    std::size_t sent = 0;  // bytes the computer's end received
    std::size_t peak = 0;  // the most heap above the start while they arrived
    bool heldBack = false; // the phone still had frames to write when everything settled
};

// The phone writes `frame` up to `count` times, a socket window at a time; every handler that runs
// is followed by a reading of the heap.
Flood flood(PhoneSessionRig& rig, const Bytes& frame, int count) {
    rig.pair.remote->setCapacity(window);
    const auto before = heapInUse();
    auto writer = rig.h.start([&rig, &frame, count]() -> Awaitable<void> {
        for (int i = 0; i < count; ++i)
            for (std::size_t at = 0; at < frame.size(); at += window) {
                const auto end = std::min(frame.size(), at + window);
                co_await rig.pair.remote->write(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                                      frame.begin() + static_cast<std::ptrdiff_t>(end)));
            }
    });
    Flood result;
    for (std::size_t ran = 1; ran > 0;) {
        ran = 0;
        rig.h.context.restart();
        while (rig.h.context.poll_one()) {
            ++ran;
            const auto now = heapInUse();
            result.peak = std::max(result.peak, now > before ? now - before : 0);
        }
    }
    result.sent = rig.pair.remote->bytesWritten();
    result.heldBack = !writer->done;
    return result;
}

} // namespace

TEST(InboundHeapTests, AFrameOfCheapEntriesUpToTheFrameLimitEndsTheSessionHoldingLessThanTwiceItsBytes) {
    for (const auto& entries : repeatedFieldFloods()) {
        SCOPED_TRACE(entries.name);
        const auto frame = frameOf(entries.withEntries(entries.entriesFillingAFrame()));
        PhoneSessionRig rig;
        auto session = rig.startSession();
        const auto result = flood(rig, frame, 4);
        EXPECT_EQ(rig.rpc->closeReason(), CloseReason::protocolError);
        EXPECT_GE(result.sent, frame.size() / 2);
        EXPECT_LE(result.peak, 2 * result.sent) << "sent " << result.sent << ", peak " << result.peak;
    }
}

TEST(InboundHeapTests, ListsAtTheirCapHoldLessThanTwiceTheirBytesWhileNobodyReads) {
    // The phone session is not serving: every stage fills and the phone is held back. The stages hold
    // what waits undecoded, as its bytes, and decode it only when it is taken, so what the phone made
    // the computer hold stays within twice what it sent, whatever the entries cost decoded.
    const auto incoming = EnvelopeConnection::defaultIncomingLimits;
    const auto requests = RPCSessionLimits{}.requests;
    for (const auto& entries : repeatedFieldFloods()) {
        SCOPED_TRACE(entries.name);
        const auto frame = frameOf(
            entries.withEntries(std::min(EnvelopeCaps::maxListEntries, entries.entriesFillingAFrame())));
        // Enough frames to fill both queues, by count or by bytes, and some to spare.
        const auto byBytes = (incoming.maxWeight + requests.maxWeight) / frame.size();
        const auto count = static_cast<int>(std::min(incoming.maxValues + requests.maxValues, byBytes) + 8);
        PhoneSessionRig rig;
        const auto result = flood(rig, frame, count);
        EXPECT_TRUE(rig.rpc->isOpen()) << "an honest list is no fault";
        EXPECT_TRUE(result.heldBack);
        EXPECT_LE(result.peak, 2 * result.sent) << "sent " << result.sent << ", peak " << result.peak;
        // Closing the session lets go of what its full stages hold.
        rig.h.start([&rig]() { return rig.rpc->close(CloseReason::local); });
        rig.h.run();
    }
}
