/*
 * Opens one connection to the phone over the requested kind of link. USB is a single connect,
 * while Wi-Fi starts one branch per target in a result group and takes the first stream that comes
 * up. Whatever the outcome, the group is drained before the dial returns or throws, so no late
 * stream is left open.
 */
#include "VelmoraSession/SessionLinkDialer.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/ResultGroup.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraSession/LinkManager.h"

namespace velmora {

Awaitable<std::shared_ptr<ByteStream>> SessionLinkDialer::dial(VLLinkKind kind) {
    if (kind == v1::USB) {
        if (!parts_.usb) throw LinkError::noLink();
        co_return co_await parts_.usb->connect(parts_.pinned);
    }
    std::vector<DialTarget> targets;
    if (parts_.wifiTargets) targets = co_await parts_.wifiTargets();
    if (targets.empty()) throw LinkError::noLink();
    ResultGroup<std::shared_ptr<ByteStream>> race(asio::make_strand(parts_.executor), nullptr);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto dialer = parts_.dialer;
        auto sleeper = parts_.sleeper;
        auto target = targets[i];
        auto pin = parts_.pinned;
        // With a 250 ms stagger, targets 0, 1 and 2 start after 0, 250 and 500 ms.
        const auto delay = parts_.stagger * static_cast<std::int64_t>(i);
        auto log = parts_.log;
        race.add([dialer, sleeper, target, pin, delay, log]() -> Awaitable<std::shared_ptr<ByteStream>> {
            if (delay.count() > 0) {
                const bool started = co_await sleepUnlessCancelled(*sleeper, delay);
                if (!started) co_return nullptr;
            }
            try {
                auto trust = PeerTrust::pinned(pin);
                auto copy = target;
                co_return co_await dialer->dial(std::move(copy), std::move(trust));
            } catch (...) {
                // A failed target counts as a null result, so the remaining branches keep racing.
                absorbFailure(log, "link.wifi_dial_failed");
            }
            co_return nullptr;
        });
    }
    std::shared_ptr<ByteStream> winner;
    std::exception_ptr error;
    try {
        while (auto next = co_await race.next()) {
            if (*next) {
                winner = std::move(*next);
                break;
            }
        }
    } catch (...) {
        // Kept for later, because a handler cannot co_await and the branches must still be
        // drained.
        error = std::current_exception();
    }
    // From here a cancelled caller no longer makes co_await throw, which would skip closing the
    // late streams.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (auto& late : co_await shielded(race.drain()))
        if (late) late->close();
    if (error) {
        if (winner) winner->close();
        std::rethrow_exception(error);
    }
    if (!winner) throw LinkError::noLink();
    co_return winner;
}

} // namespace velmora
