#pragma once

// What the feature tests of screen mirroring, the camera and the microphone share around their
// feature on the harness's manual clock: the clock as the feature's sleeper (it paces the start's
// slow-start mark and the diagnostics), the feature's published states gathered as they come, the
// messages the phone received, and the feature's log lines.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraProtocol/Envelope.h"

#include "Support/AsyncTesting.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

/// The harness's manual clock as a feature's sleeper (not owned).
inline std::shared_ptr<Sleeper> manualSleeper(AsyncHarness& h) {
    return std::shared_ptr<Sleeper>(std::shared_ptr<void>{}, &h.clock);
}

/// Appends every value of `updates` (a state stream: the current value first) to `into`, in a task of
/// the harness that ends with its `stopAll`. `into` outlives the harness's tasks.
template <class State>
void recordStates(AsyncHarness& h, AsyncStream<State> updates, std::vector<State>& into) {
    auto stream = std::make_shared<AsyncStream<State>>(std::move(updates));
    h.start([stream, &into]() -> Awaitable<void> {
        while (auto state = co_await stream->next())
            into.push_back(*state);
    });
}

/// The body cases of `envelopes`, in order.
inline std::vector<int> bodyCases(const std::vector<VLEnvelope>& envelopes) {
    std::vector<int> cases;
    for (const auto& e : envelopes)
        cases.push_back(e.body_case());
    return cases;
}

/// Whether `sink` recorded exactly `line`.
inline bool loggedLine(const RecordingLogSink& sink, std::string_view line) {
    const auto lines = sink.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/// Whether `sink` recorded a line that starts with `prefix`.
inline bool loggedPrefix(const RecordingLogSink& sink, std::string_view prefix) {
    const auto lines = sink.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

} // namespace velmora::test
