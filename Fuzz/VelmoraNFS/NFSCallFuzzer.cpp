// Whatever a client sends on an NFS connection: the bytes are cut into reads of varying sizes and
// fed to the record assembler, and every record it completes is decoded as an RPC call and its
// credential. Nothing crashes, no record exceeds the limit, the assembler never holds more than the
// limit beyond the last read, and a failed assembler stays failed.

#include "VelmoraNFS/RPCCall.h"
#include "VelmoraNFS/XDR.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t limit = 4096;
    RecordAssembler assembler(limit);
    // The first byte sets the read sizes, so that headers and fragments are split at every place.
    const std::size_t step = 1 + data[0] % 64;
    const ByteView stream(data + 1, size - 1);
    bool failed = false;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const auto piece = stream.subspan(at, std::min(step, stream.size() - at));
        auto records = assembler.feed(piece);
        if (!records) {
            failed = true;
            break;
        }
        if (assembler.pending() > 2 * limit + step) std::abort();
        for (const auto& record : *records) {
            if (record.size() > limit) std::abort();
            XDRReader reader(record);
            const auto call = RPCCall::decode(reader);
            if (!call) continue;
            if (call->credential.size() > RPCCall::maxAuthBytes) std::abort();
            (void)RPCCall::uid(call->credentialFlavor, call->credential);
            try {
                // The arguments as the server reads them: handles, names, counts.
                (void)reader.opaque(64);
                (void)reader.string(1024);
                (void)reader.u64();
            } catch (const XDRError&) {
                // Undecodable calls are dropped; only a crash or an abort is a finding.
            }
        }
    }
    // A failed assembler stays failed.
    if (failed && assembler.feed(ByteView())) std::abort();
    return 0;
}
