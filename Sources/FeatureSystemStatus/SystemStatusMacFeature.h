#pragma once

// Asks the phone for its system status (battery, Wi-Fi, mobile network, Bluetooth, memory, processor,
// up time) at a fixed pace. No state of its own: whether a session offers the status, one request,
// and the polling loop that hands every answer (or its absence) to the caller's publish function.
// The desktop client runs `poll` in a task of its own per session that `supported` accepts and
// cancels it when the session changes or ends.

#include "VelmoraCore/Sleeper.h"
#include "VelmoraProtocol/StatusMessages.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

namespace SystemStatusMacFeature {

/// The pause between the end of one publish and the next fetch.
inline constexpr Nanoseconds interval = std::chrono::seconds(5);

using Fetch = std::function<Awaitable<std::optional<VLSystemStatus>>()>;
using Publish = std::function<Awaitable<void>(std::optional<VLSystemStatus>)>;

/// The phone lists the capability "status.v1" and serves "status" (lists no services, or lists it).
bool supported(const PhoneSession& session);

/// One request on the session, bounded by `timeout`. Nothing for every failure: an unsupported
/// session (nothing is sent), a time-out, an error reply, a closed session or another body. Never
/// throws but for the caller's own cancellation.
Awaitable<std::optional<VLSystemStatus>> fetch(std::shared_ptr<PhoneSession> session, Nanoseconds timeout);

/// Fetches at once, publishes the result (an absent one too), sleeps `pause` on `clock`, and again,
/// until its task is cancelled; returns then. A result fetched when the task was cancelled meanwhile
/// is dropped unpublished. Fetch and publish are awaited one after the other, never in parallel.
Awaitable<void> poll(Sleeper& clock, Nanoseconds pause, Fetch fetch, Publish publish);

} // namespace SystemStatusMacFeature

} // namespace velmora
