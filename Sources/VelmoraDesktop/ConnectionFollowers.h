#pragma once

// The follower tasks of a connection: each takes one stream of the session manager or a feature, one
// element at a time, and carries it into the client's broadcasters and into the other features. They
// publish only through the connection's gate, so a follower that `disconnect` is cancelling never
// publishes after the final values. They are plain coroutines over streams and functions, so that
// tests drive them with streams and fakes of their own.

#include "FeatureCamera/CameraStreamState.h"
#include "FeatureMicrophone/MicStreamState.h"
#include "FeatureMirroring/MirrorState.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/Task.h"
#include "VelmoraDesktop/Events.h"
#include "VelmoraDesktop/FollowerGate.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/PhoneSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::Followers {

/// What the mirroring follower does with one new state, given the one last published.
struct MirrorStep {
    /// The state differs from the last published one (nothing else happens otherwise).
    bool publish = false;
    /// The live stream's size, for the input translator.
    std::optional<std::pair<double, double>> videoSize;
    /// Remote control starts or ends its input stream.
    bool mirrorLive = false;
    bool mirrorEnded = false;
    friend bool operator==(const MirrorStep&, const MirrorStep&) = default;
};
MirrorStep mirrorStep(const MirrorState& previous, const MirrorState& next);

/// The session follower: for each session value (none when it ended), every feature is told in
/// order, then `ready` and `out` are published.
using SessionTarget = std::function<Awaitable<void>(std::shared_ptr<PhoneSession>)>;
Awaitable<void> followSessions(AsyncStream<std::shared_ptr<PhoneSession>> sessions,
                               std::vector<SessionTarget> targets, std::shared_ptr<Broadcaster<bool>> ready,
                               std::shared_ptr<Broadcaster<std::shared_ptr<PhoneSession>>> out,
                               std::shared_ptr<FollowerGate> gate);

/// The status follower: publishes each status, then records it.
Awaitable<void> followStatus(AsyncStream<ConnectionStatus> statuses,
                             std::shared_ptr<Broadcaster<ConnectionStatus>> out,
                             std::shared_ptr<FollowerGate> gate,
                             std::function<void(const ConnectionStatus&)> record);

struct MirrorActions {
    std::function<void(double width, double height)> setVideoSize;
    std::function<void()> mirrorLive;
    std::function<void()> mirrorEnded;
};
Awaitable<void> followMirror(AsyncStream<MirrorState> states, std::shared_ptr<Broadcaster<MirrorState>> out,
                             std::shared_ptr<FollowerGate> gate, MirrorActions actions);

/// Publishes every value of `values` to `out`.
template <class T>
Awaitable<void> forward(AsyncStream<T> values, std::shared_ptr<Broadcaster<T>> out,
                        std::shared_ptr<FollowerGate> gate) {
    while (auto value = co_await values.next()) {
        gate->publish([&] { out->publish(std::move(*value)); });
    }
}

/// Skips the first value (the one current when connecting); `bump` for each later one.
Awaitable<void> followHistory(AsyncStream<std::int64_t> revisions, std::shared_ptr<FollowerGate> gate,
                              std::function<void()> bump);

/// Publishes each camera state that differs from the last published one, keeping the lenses of every
/// live state; then awaits `changed` (the webcam's orientation and the panel counter).
Awaitable<void> followCamera(AsyncStream<CameraStreamState> states,
                             std::shared_ptr<Broadcaster<CameraStreamState>> out,
                             std::shared_ptr<Locked<std::vector<CameraLensInfo>>> lenses,
                             std::shared_ptr<FollowerGate> gate,
                             std::function<Awaitable<void>(const CameraStreamState&)> changed);

/// Publishes each microphone state that differs from the last published one, and keeps one lip-sync
/// task (made by `lipSync`) running while the state is starting, live or paused. The lip-sync task
/// ends with the follower.
Awaitable<void> followMicrophone(AsyncStream<MicStreamState> states,
                                 std::shared_ptr<Broadcaster<MicStreamState>> out,
                                 std::shared_ptr<FollowerGate> gate, std::function<Task()> lipSync,
                                 std::function<Awaitable<void>(const MicStreamState&)> changed);

} // namespace velmora::Followers
