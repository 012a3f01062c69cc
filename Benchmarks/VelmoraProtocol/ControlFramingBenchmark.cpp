// Control-frame decoding as the envelope connection does it: a stream of framed envelopes arriving
// in chunks the size of one TLS record's worth of a network packet.

#include "VelmoraProtocol/ControlFraming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

using namespace velmora;

namespace {

// Payload sizes of a typical session, in the proportions they occur: liveness pings and small
// replies dominate; status reports, notifications and clipboard texts are medium; snapshots, icons
// and file-listing pages are the occasional large ones.
constexpr std::size_t typicalSizes[] = {12, 12, 12, 24, 40, 64, 96, 180, 260, 420, 640, 1'200, 3'000, 16'000};

Bytes typicalStream(std::size_t approximateBytes) {
    Bytes stream;
    std::size_t i = 0;
    while (stream.size() < approximateBytes) {
        const Bytes payload(typicalSizes[i % std::size(typicalSizes)], static_cast<std::uint8_t>(i));
        ++i;
        const auto frame = ControlFraming::frame(payload);
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    return stream;
}

Bytes emptyFramesStream(std::size_t bytes) {
    return Bytes(bytes / 4 * 4, 0);
}

void decodeInChunks(benchmark::State& state, const Bytes& stream) {
    const auto chunkSize = static_cast<std::size_t>(state.range(0));
    std::size_t frames = 0;
    for (auto _ : state) {
        ControlFraming::Decoder decoder;
        for (std::size_t at = 0; at < stream.size(); at += chunkSize) {
            const auto chunk = ByteView(stream).subspan(at, std::min(chunkSize, stream.size() - at));
            auto payloads = decoder.feed(chunk);
            frames += payloads->size();
            benchmark::DoNotOptimize(payloads);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_DecodeTypicalEnvelopes(benchmark::State& state) {
    static const auto stream = typicalStream(4 << 20);
    decodeInChunks(state, stream);
}
BENCHMARK(BM_DecodeTypicalEnvelopes)->Arg(1'500)->Arg(16'384);

// Many empty frames in large chunks: the cost stays linear in the bytes received however many
// frames one chunk holds.
void BM_DecodeEmptyFrames(benchmark::State& state) {
    static const auto stream = emptyFramesStream(1 << 20);
    decodeInChunks(state, stream);
}
BENCHMARK(BM_DecodeEmptyFrames)->Arg(1'500)->Arg(65'536);

} // namespace
