/*
 * Carries the streams of a connection into the client's broadcasters, one coroutine for each
 * stream. Each loop awaits an element, does its publishing inside the gate's function, and ends
 * when its stream ends. Work that has to be awaited stays outside that function, which is
 * synchronous: sessions reach their targets before it, and camera and microphone changes are
 * reported after it. The mirror, camera and microphone followers compare with the value last held
 * by `out`, so a repeated state has no effect there.
 */
#include "VelmoraDesktop/ConnectionFollowers.h"

namespace velmora::Followers {

// Decides without side effects. Going from a state that shows no video to a live one of 1080 by
// 2400 gives that size and `mirrorLive`; a later live state with a new size gives the size alone,
// as control is already running.
MirrorStep mirrorStep(const MirrorState& previous, const MirrorState& next) {
    MirrorStep step;
    if (next == previous) return step;
    step.publish = true;
    const bool wasShowing = previous.showsVideo();
    using Kind = MirrorState::Kind;
    if (next.kind == Kind::live) {
        step.videoSize = {static_cast<double>(next.info.width), static_cast<double>(next.info.height)};
        step.mirrorLive = !wasShowing;
    } else if (next.kind == Kind::paused) {
        step.mirrorLive = !wasShowing;
    } else {
        step.mirrorEnded = wasShowing;
    }
    return step;
}

Awaitable<void> followSessions(AsyncStream<std::shared_ptr<PhoneSession>> sessions,
                               std::vector<SessionTarget> targets, std::shared_ptr<Broadcaster<bool>> ready,
                               std::shared_ptr<Broadcaster<std::shared_ptr<PhoneSession>>> out,
                               std::shared_ptr<FollowerGate> gate) {
    // Two kinds of nothing meet here: an empty optional ends the loop, while an optional holding a
    // null pointer is a session that ended and is passed on like any other.
    while (auto session = co_await sessions.next()) {
        for (auto& target : targets)
            co_await target(*session);
        // The targets have all finished by now, so whoever reacts to `ready` or `out` finds the
        // features already told. `ready` changes first.
        gate->publish([&] {
            ready->publish(*session != nullptr);
            out->publish(*session);
        });
    }
}

Awaitable<void> followStatus(AsyncStream<ConnectionStatus> statuses,
                             std::shared_ptr<Broadcaster<ConnectionStatus>> out,
                             std::shared_ptr<FollowerGate> gate,
                             std::function<void(const ConnectionStatus&)> record) {
    while (auto status = co_await statuses.next()) {
        gate->publish([&] {
            out->publish(*status);
            record(*status);
        });
    }
}

Awaitable<void> followMirror(AsyncStream<MirrorState> states, std::shared_ptr<Broadcaster<MirrorState>> out,
                             std::shared_ptr<FollowerGate> gate, MirrorActions actions) {
    while (auto state = co_await states.next()) {
        gate->publish([&] {
            const auto step = mirrorStep(out->value(), *state);
            if (!step.publish) return;
            // The size is in place before control starts and before the host hears "live".
            if (step.videoSize) actions.setVideoSize(step.videoSize->first, step.videoSize->second);
            if (step.mirrorLive) actions.mirrorLive();
            if (step.mirrorEnded) actions.mirrorEnded();
            // Published last, since `out` also holds the state that the next `mirrorStep` is
            // compared with.
            out->publish(*state);
        });
    }
}

Awaitable<void> followHistory(AsyncStream<std::int64_t> revisions, std::shared_ptr<FollowerGate> gate,
                              std::function<void()> bump) {
    auto first = co_await revisions.next();
    // A stream that ends before its first value never calls `bump`.
    if (!first) co_return;
    while (auto revision = co_await revisions.next())
        gate->publish(bump);
}

Awaitable<void> followCamera(AsyncStream<CameraStreamState> states,
                             std::shared_ptr<Broadcaster<CameraStreamState>> out,
                             std::shared_ptr<Locked<std::vector<CameraLensInfo>>> lenses,
                             std::shared_ptr<FollowerGate> gate,
                             std::function<Awaitable<void>(const CameraStreamState&)> changed) {
    while (auto state = co_await states.next()) {
        // Stays false for a repeated state and also when the gate does not run the function, so
        // `changed` is awaited only for a state that went out.
        bool published = false;
        gate->publish([&] {
            if (*state == out->value()) return;
            // Other states leave the lenses of the last live one in place. They are set before the
            // state goes out, so a reader woken by it finds them.
            if (const auto* live = std::get_if<CameraStreamState::Live>(&state->value))
                lenses->set(live->info.lenses);
            out->publish(*state);
            published = true;
        });
        if (published) co_await changed(*state);
    }
}

Awaitable<void> followMicrophone(AsyncStream<MicStreamState> states,
                                 std::shared_ptr<Broadcaster<MicStreamState>> out,
                                 std::shared_ptr<FollowerGate> gate, std::function<Task()> lipSync,
                                 std::function<Awaitable<void>(const MicStreamState&)> changed) {
    std::optional<Task> sync;
    std::exception_ptr failure;
    try {
        while (auto state = co_await states.next()) {
            if (!state->isActive()) {
                if (sync) {
                    // Taken out of `sync` before the await, so that a throw here does not make the
                    // cleanup below join the same task again.
                    auto ending = std::move(*sync);
                    sync.reset();
                    co_await ending.cancelAndJoin();
                }
            } else if (!sync) {
                // Made once for a run of active states: starting, live and paused in a row call
                // `lipSync` a single time.
                sync.emplace(lipSync());
            }
            bool published = false;
            gate->publish([&] {
                if (*state == out->value()) return;
                out->publish(*state);
                published = true;
            });
            if (published) co_await changed(*state);
        }
    } catch (...) {
        // Kept for later because C++ allows no `co_await` inside a handler, and the lip-sync task
        // must be joined before the error goes on.
        failure = std::current_exception();
    }
    // Ending for any reason, the follower takes its lip-sync task with it.
    if (sync) {
        // When the follower itself was cancelled, the next await would throw at once and skip the
        // join. Turning that off lets the cleanup finish.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await sync->cancelAndJoin();
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace velmora::Followers
