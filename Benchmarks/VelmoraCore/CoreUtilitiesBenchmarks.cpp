/*
 * Times two utilities, QR encoding and structured logging, each in a loop of its own so that their
 * costs can be read separately. The QR runs encode a fixed text again on each pass. The logging
 * runs send events either to a sink that only adds up line lengths or to the shared logger from
 * RedactingLogger::none(), so no file or terminal output is timed.
 */
#include "VelmoraCore/QRCode.h"
#include "VelmoraCore/RedactingLogger.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

using namespace velmora;

namespace {

// A pairing link of realistic length (a name, a 32-byte fingerprint, a 16-byte secret, a session id).
const std::string kPairingLink = "velmora://pair?v=1&n=Ana%E2%80%99s+Workstation+%28office%29"
                                 "&fp=q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k"
                                 "&s=3q2-796tvu_erb7v3q2-7w"
                                 "&sid=0f1e2d3c4b5a6978";

void encodePairingLink(benchmark::State& state) {
    // Declared outside the loop so that the last symbol's version can still be reported once
    // timing ends.
    int version = 0;
    for (auto _ : state) {
        auto code = QRCode::encode(kPairingLink);
        benchmark::DoNotOptimize(code);
        version = code->version();
    }
    state.counters["version"] = version;
}
BENCHMARK(encodePairingLink)->Unit(benchmark::kMicrosecond);

void encodeLargestSymbol(benchmark::State& state) {
    // Lowercase letters are outside QR's alphanumeric set, so this text needs byte mode.
    const std::string text(666, 'x');
    for (auto _ : state) {
        auto code = QRCode::encode(text);
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(encodeLargestSymbol)->Unit(benchmark::kMicrosecond);

class CountingSink final : public LogSink {
public:
    // The total is a plain integer without a lock, so a sink must be written to from one thread at
    // a time.
    void write(LogLevel, std::string_view line) override { bytes += line.size(); }
    std::uint64_t bytes = 0;
};

// One event with three fields; the sink only looks at the line, so this is the logger's own cost.
void logEventWithThreeFields(benchmark::State& state) {
    const auto sink = std::make_shared<CountingSink>();
    const RedactingLogger log = RedactingLogger(sink, "core").child("session");
    std::int64_t i = 0;
    for (auto _ : state) {
        log.info("rpc.completed", LogField::id("req", ++i), LogField::durationMs("rtt", 42),
                 LogField::flag("ok", true));
    }
    benchmark::DoNotOptimize(sink->bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(logEventWithThreeFields);

void logEventToNone(benchmark::State& state) {
    const RedactingLogger& log = RedactingLogger::none();
    std::int64_t i = 0;
    for (auto _ : state) {
        // The three fields are built before the call is entered, so their cost counts here even if
        // the logger drops the event.
        log.info("rpc.completed", LogField::id("req", ++i), LogField::durationMs("rtt", 42),
                 LogField::flag("ok", true));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(logEventToNone);

// An event name outside ASCII takes the grapheme-segmentation path.
void logUnicodeEventName(benchmark::State& state) {
    const RedactingLogger& log = RedactingLogger::none();
    for (auto _ : state)
        log.info("päck.ready", LogField::count("n", 3));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(logUnicodeEventName);

} // namespace
