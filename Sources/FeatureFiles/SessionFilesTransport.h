#pragma once

#include "FeatureFiles/BulkOpening.h"
#include "FeatureFiles/FilesTransport.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

class SessionManager;

/// Where the phone session comes from: the one up right now (or none) and a stream of the current
/// one and every later change (none while no session is up). Both are callable from any thread. The
/// desktop client implements it over its session manager (`PhoneSessions::of`).
struct PhoneSessions {
    std::function<std::shared_ptr<PhoneSession>()> current;
    std::function<AsyncStream<std::shared_ptr<PhoneSession>>()> updates;

    /// The sessions of a session manager; both functions keep the manager alive.
    static PhoneSessions of(std::shared_ptr<SessionManager> manager);
};

/// The files client's transport over whichever phone session is current: every request, notice
/// and transfer runs on the session that is up when it starts, and waits up to `connectTimeout`
/// for one to come up when none is (then fails with `FilesError::unreachable`). File data travels
/// over one bulk channel per session, opened on first use and shared by every transfer of that
/// session; a channel that has ended (its connection closed or broke) is replaced by a new one on
/// the next use, so a broken bulk connection does not fail every later transfer of the session.
///
/// A plain object behind one mutex, held only to pick or replace the channel's opening. Any number of
/// tasks may call it at once; every operation completes on its caller's executor. The opening of a
/// channel runs as a task of its own on `executor`, shared by everyone who asks while it runs, so
/// a caller cancelled while waiting does not cancel it for the others; destroying the transport
/// cancels an opening still under way.
class SessionFilesTransport final : public FilesTransport {
public:
    /// `sleeper` measures the wait for a session and must outlive the transport.
    SessionFilesTransport(const Executor& executor, PhoneSessions sessions,
                          Nanoseconds connectTimeout = std::chrono::seconds(2),
                          Sleeper& sleeper = SystemSleeper::shared());
    ~SessionFilesTransport() override;

    /// The reply of the current session's RPC session; its errors pass unchanged.
    Awaitable<VLEnvelope> request(VLEnvelope envelope, Nanoseconds timeout) override;
    /// The current session's files bulk channel.
    Awaitable<std::shared_ptr<BulkChannel>> bulk() override;
    void retire(const std::shared_ptr<BulkChannel>& channel) override;
    /// The capabilities of the current session's hello acknowledgement; none when no session comes
    /// up in time. Never fails.
    Awaitable<std::vector<std::string>> phoneCapabilities() override;
    /// One way, on the current session's RPC session.
    Awaitable<void> send(VLEnvelope envelope) override;

private:
    Awaitable<std::shared_ptr<PhoneSession>> session();

    const Executor executor_;
    const PhoneSessions sessions_;
    const Nanoseconds connectTimeout_;
    Sleeper& sleeper_;
    std::mutex lock_;
    // The session the channel was opened on: a weak reference keeps the session's control block, so
    // no later session can ever compare equal to it, and keeps nothing of the session alive.
    std::weak_ptr<PhoneSession> bulkFor_;      // guarded by lock_
    std::shared_ptr<BulkOpening> bulkOpening_; // guarded by lock_
};

} // namespace velmora
