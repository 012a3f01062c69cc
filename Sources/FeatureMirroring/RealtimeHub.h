#pragma once

#include "FeatureMirroring/RealtimeLink.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/PhoneSession.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

/// The one realtime link of a phone session, shared by screen mirroring, the camera and the
/// microphone. The first `acquire` for a session makes and starts the link; later ones get the same
/// link; `acquire` for another session closes the old link and forgets every user of it first; the
/// link closes when its last user lets go. Inbound datagrams are routed on the link's queue: audio
/// frames to the microphone, clock-sync replies to every user (mirror, camera, microphone), and the
/// rest by the stream bit to the camera or to mirroring. A datagram for a user without a handler is
/// dropped. For a session over a link manager, the link follows the session's active link: onto the
/// session's USB multiplexer while it is USB, back to the network otherwise (a task on the link's
/// queue, ended with the link).
///
/// Safe from any thread: one mutex guards the link, its session and the handlers. The factory, the
/// link's start and close run under it; handlers never do, so a handler may acquire or release. The
/// references the hub lets go of (the link, the handlers) are dropped after the mutex is released:
/// the last reference to a link ends its queue's thread, which may be waiting on that mutex to route
/// a datagram. Reports no errors and writes no log.
class RealtimeHub : public std::enable_shared_from_this<RealtimeHub> {
public:
    enum class User { mirror, camera, microphone };
    /// Called on the link's queue; the payload is valid only during the call.
    using Handler = std::function<void(RtType type, ByteView payload)>;

    static std::shared_ptr<RealtimeHub> create(RealtimeLinkFactory makeLink);
    explicit RealtimeHub(RealtimeLinkFactory makeLink);
    RealtimeHub(const RealtimeHub&) = delete;
    RealtimeHub& operator=(const RealtimeHub&) = delete;

    /// Registers `handler` for `user` (replacing that user's earlier one) and gives the session's
    /// link, making and starting it when needed; none, with nothing registered, when the session
    /// cannot carry realtime traffic.
    std::shared_ptr<RealtimeLink> acquire(User user, const std::shared_ptr<PhoneSession>& session,
                                          Handler handler);
    /// Forgets the user's handler; closes the link when no user is left.
    void release(User user);
    std::shared_ptr<RealtimeLink> currentLink() const;

    /// Whether `acquire` could make a link for the session: the phone offers a realtime port (a
    /// number a port can be: 1 to 65535) and its host is known, or the session has a USB multiplexer.
    static bool available(const PhoneSession& session);

private:
    /// What `closeLocked` took out of the hub, to be destroyed once the mutex is released.
    struct Retired {
        std::shared_ptr<RealtimeLink> link;
        std::array<std::shared_ptr<const Handler>, 3> handlers;
        // Declared last, so destroyed (and cancelled) before the link goes.
        Task follower;
    };

    /// Closes the link and forgets it, its session and every handler; gives back the references.
    [[nodiscard]] Retired closeLocked();
    void route(RtType type, ByteView payload, RtStream stream);
    /// Starts the task that moves the link with the session's active link (sessions with a link
    /// manager only).
    void followLocked(const std::shared_ptr<PhoneSession>& session,
                      const std::shared_ptr<RealtimeLink>& link);

    mutable std::mutex lock_;
    const RealtimeLinkFactory makeLink_;
    std::shared_ptr<RealtimeLink> link_;
    std::weak_ptr<PhoneSession> session_;
    // Shared, so that routing copies a handler with a count increment, never an allocation.
    std::array<std::shared_ptr<const Handler>, 3> handlers_;
    Task follower_;
};

/// How the microphone reaches the shared link: it acquires as `microphone` and gets the link's
/// queue, on which its datagrams will arrive. The link it acquired is kept alive until `release`, so
/// the queue it was given stays valid while the microphone uses it. Thread-safe.
class HubMicRealtime {
public:
    explicit HubMicRealtime(std::shared_ptr<RealtimeHub> hub) : hub_(std::move(hub)) {}

    std::optional<Executor> acquire(const std::shared_ptr<PhoneSession>& session,
                                    RealtimeHub::Handler handler);
    void release();

private:
    const std::shared_ptr<RealtimeHub> hub_;
    std::mutex lock_;
    std::shared_ptr<RealtimeLink> held_;
};

} // namespace velmora
