// The clipboard engine takes whatever the phone pushes or announces: any metadata (orders up to the
// largest value, any device ids and hashes), any representations (unknown kinds, no data, repeated
// transfer ids). Nothing crashes, the clock never goes back nor jumps beyond the reach a peer is
// allowed, and an applied clip names only transfer ids the push carried.

#include "FeatureClipboard/ClipboardSyncEngine.h"

#include "VelmoraProtocol/Envelope.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = decodeEnvelope(ByteView(data, size));
    if (!envelope) return 0;
    ClipboardSyncEngine engine("m0000000000000000000000000000000", true, ClipSettings{});
    engine.localChanged(ClipContent{{Rep{ClipKind::plainText, toBytes("local")}}}, false, 0);
    engine.due(150, 1);
    const auto before = engine.clock();
    if (envelope->has_clip_push()) {
        const auto decision = engine.remote(envelope->clip_push());
        if (decision.kind == RemoteDecision::Kind::apply) {
            for (const auto& [id, kind] : decision.needsBlobs) {
                bool named = false;
                for (const auto& rep : envelope->clip_push().representations())
                    named = named || (rep.has_bulk_transfer_id() && rep.bulk_transfer_id() == id);
                if (!named) std::abort();
            }
            engine.appliedLocally(decision.content);
        }
    }
    if (envelope->has_clip_state()) (void)engine.onPeerState(envelope->clip_state());
    if (engine.clock() < before) std::abort();
    if (engine.clock() - before > ClipboardSyncEngine::maxOrderLead) std::abort();
    // The engine keeps working after whatever it was given.
    engine.localChanged(ClipContent{{Rep{ClipKind::png, Bytes(3, 1)}}}, false, 1000);
    (void)engine.due(2000, 2);
    (void)engine.stateForResync();
    return 0;
}
