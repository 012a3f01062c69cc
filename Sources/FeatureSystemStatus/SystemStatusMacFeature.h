#pragma once

// Asks the phone for its system status (battery, Wi-Fi, mobile network, Bluetooth, memory, processor,
// up time) at a fixed pace while the host watches it, and publishes what it knows as an availability.

#include "FeatureSystemStatus/SystemStatusAvailability.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/StatusMessages.h"
#include "VelmoraSession/PhoneFeature.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

/// The phone's system status over one connection. It follows the connection's sessions and, while
/// the host watches (`watch`), polls each session that offers the status in a task of its own, which
/// it cancels when the session changes or ends. It publishes into a broadcaster that outlives the
/// connection: `loading` when a poll begins, `live` for each reading, `unsupported` for a session
/// without the status, and `stale` (the last reading kept) when a session ends or the connection is
/// stopped while it watches. Not watching, it publishes nothing.
///
/// An actor: its operations run on its strand. The poll task is its own: `stop` and `close` end it.
class SystemStatusMacFeature : public Actor,
                               public PhoneFeature,
                               public std::enable_shared_from_this<SystemStatusMacFeature> {
public:
    /// The pause between the end of one publish and the next fetch.
    static constexpr Nanoseconds interval = std::chrono::seconds(5);

    using Fetch = std::function<Awaitable<std::optional<VLSystemStatus>>()>;
    using Publish = std::function<Awaitable<void>(std::optional<VLSystemStatus>)>;

    /// The phone lists the capability "status.v1" and serves "status" (lists no services, or lists it).
    static bool supported(const PhoneSession& session);

    /// One request on the session, bounded by `timeout`. Nothing for every failure: an unsupported
    /// session (nothing is sent), a time-out, an error reply, a closed session or another body. Never
    /// throws but for the caller's own cancellation.
    static Awaitable<std::optional<VLSystemStatus>> fetch(std::shared_ptr<PhoneSession> session,
                                                          Nanoseconds timeout);

    /// Fetches at once, publishes the result (an absent one too), sleeps `pause` on `clock`, and
    /// again, until its task is cancelled; returns then. A result fetched when the task was cancelled
    /// meanwhile is dropped unpublished. Fetch and publish are awaited one after the other, never in
    /// parallel.
    static Awaitable<void> poll(Sleeper& clock, Nanoseconds pause, Fetch fetch, Publish publish);

    /// What the end of a session makes of `out`: a live reading becomes stale; anything else stays.
    static void sessionEnded(Broadcaster<SystemStatusAvailability>& out);

    struct Dependencies {
        /// Paces the polls.
        std::shared_ptr<Sleeper> sleeper;
        /// Where the availability goes; it outlives the connection.
        std::shared_ptr<Broadcaster<SystemStatusAvailability>> out;
        /// Whether the host watches from the start.
        bool watching = false;
        RedactingLogger log;
    };

    static std::shared_ptr<SystemStatusMacFeature> create(const Executor& executor,
                                                          Dependencies dependencies);
    SystemStatusMacFeature(const Executor& executor, Dependencies dependencies);
    ~SystemStatusMacFeature() override;
    SystemStatusMacFeature(const SystemStatusMacFeature&) = delete;
    SystemStatusMacFeature& operator=(const SystemStatusMacFeature&) = delete;

    /// Nothing: the phone sends the status only when asked.
    void registerOn(MacRouter& router) override;
    /// Ends the poll of the previous session; polls this one while watching.
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// Starts or ends watching: polls the current session, or ends the poll (publishing nothing).
    /// Nothing after `stop`.
    Awaitable<void> watch(bool on);
    /// Ends the poll; while watching, the last reading becomes stale. Idempotent.
    Awaitable<void> stop() override;
    /// Ends the poll, as `stop`.
    Awaitable<void> close() override;

private:
    /// On the actor: what a session (none: it ended) means while watching.
    void follow(const std::shared_ptr<PhoneSession>& session);
    Awaitable<void> endPoll();

    const Executor executor_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::shared_ptr<Broadcaster<SystemStatusAvailability>> out_;
    const RedactingLogger log_;

    // Actor state.
    std::shared_ptr<PhoneSession> session_;
    bool watching_;
    bool stopped_ = false;
    std::optional<Task> poll_;
};

} // namespace velmora
