#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraSession/LinkDialer.h"
#include "VelmoraTransport/ResumableStream.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

/// The periods of the link manager's choices.
struct LinkPolicy {
    /// A USB link back within this long of going away counts as flapping.
    Nanoseconds flapWindow = std::chrono::seconds(2);
    /// A flapping USB link is preferred only once it has stayed up this long.
    Nanoseconds flapStable = std::chrono::seconds(1);
    /// First retry delay after a failed switch, and the delay after a pass without one.
    Nanoseconds retryMin = std::chrono::milliseconds(250);
    /// Upper bound of the doubling retry delay.
    Nanoseconds retryMax = std::chrono::seconds(2);
    /// Least time between a failed Wi-Fi standby open and the next try.
    Nanoseconds standbyRetry = std::chrono::seconds(5);
};

/// Why a link could not be opened.
class LinkError : public std::exception {
public:
    enum class Kind { rejected, legacyPhone, noLink };

    static LinkError rejected(VLErrorCode code) { return LinkError(Kind::rejected, code); }
    static LinkError legacyPhone() { return LinkError(Kind::legacyPhone, VLErrorCode(0)); }
    static LinkError noLink() { return LinkError(Kind::noLink, VLErrorCode(0)); }

    Kind kind() const { return kind_; }
    /// The phone's code, for `rejected`.
    VLErrorCode code() const { return code_; }
    const char* what() const noexcept override;
    friend bool operator==(const LinkError& a, const LinkError& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::rejected || a.code_ == b.code_);
    }

private:
    LinkError(Kind kind, VLErrorCode code) : kind_(kind), code_(code) {}
    Kind kind_;
    VLErrorCode code_;
};

/// Keeps the byte streams of one phone session alive across Wi-Fi and USB. Every stream it hands out
/// is a resumable stream; the manager decides which link each should use (USB when usable and
/// preferred, unless it is flapping; bulk streams may be told to stay on Wi-Fi), opens links as they
/// become usable, moves streams to the preferred link, keeps a Wi-Fi standby path under a stream
/// that runs over USB, drops USB paths that may no longer be used and retries failed switches with a
/// doubling delay. It publishes the control stream's active link and the phone's host as last seen
/// on a Wi-Fi link whose handshake the phone accepted.
///
/// An actor. One reconcile pass runs at a time, after every poke (availability, preferences, a
/// stream's path change, a timer); pokes made while a pass runs lead to exactly one more. Its loop,
/// watchers and timers hold it weakly. `close` stops it; the streams stay open for their users. A
/// raw link whose handshake fails is closed, and so is a stream the manager forgets (one that has
/// failed, or that the phone no longer knows). `clock`, `sleeper` and `random` must outlive the
/// streams it hands out.
class LinkManager : public Actor, public std::enable_shared_from_this<LinkManager> {
public:
    static std::shared_ptr<LinkManager> create(const Executor& executor, std::shared_ptr<LinkDialer> dialer,
                                               std::shared_ptr<DeviceClock> clock,
                                               std::shared_ptr<Sleeper> sleeper,
                                               std::shared_ptr<RandomSource> random, LinkPolicy policy,
                                               RedactingLogger log);

    /// The control stream's active link (nothing while it has none). Any thread.
    std::optional<VLLinkKind> activeLink() const { return link_.value(); }
    AsyncStream<std::optional<VLLinkKind>> activeLinkUpdates() { return link_.stream(); }
    /// The phone's host as last seen on an accepted Wi-Fi link. Any thread.
    std::optional<std::string> wifiHost() const { return host_.value(); }

    Awaitable<void> setAvailable(VLLinkKind kind, bool up);
    Awaitable<void> setBulkPrefersWifi(bool value);
    Awaitable<void> setUSBPreferred(bool value);
    /// A new resumable stream over the best usable link. Fails with LinkError::noLink when no link is
    /// usable, LinkError::legacyPhone when the phone does not speak link resumption, otherwise with
    /// the failure of the last link tried.
    Awaitable<std::shared_ptr<ResumableStream>> openStream(bool control);
    /// Stops the manager; no pass runs afterwards. The streams stay open.
    Awaitable<void> close();

    /// The configuration of every stream.
    static ResumableConfig streamConfig() { return ResumableConfig::linkManager(); }

    LinkManager(const Executor& executor, std::shared_ptr<LinkDialer> dialer,
                std::shared_ptr<DeviceClock> clock, std::shared_ptr<Sleeper> sleeper,
                std::shared_ptr<RandomSource> random, LinkPolicy policy, RedactingLogger log);
    ~LinkManager();

private:
    Nanoseconds now() const;
    bool isAvailable(VLLinkKind kind) const;
    std::optional<VLLinkKind> desired() const;
    std::optional<VLLinkKind> target(bool bulk) const;
    std::vector<VLLinkKind> candidates(bool bulk) const;
    void adopt(const std::shared_ptr<ResumableStream>& stream, bool control);
    void poke() { pokes_->fire(); }
    Awaitable<void> reconcile();
    Awaitable<bool> bringUp(const std::shared_ptr<ResumableStream>& stream, VLLinkKind kind, bool open);
    void schedule(bool needRetry, bool standbyFailed);
    void timer(const std::string& name, Nanoseconds after);
    Awaitable<bool> openPath(std::shared_ptr<ResumableStream> stream, VLLinkKind kind, bool activate);
    void publishHost(const ByteStream& link, VLLinkKind kind);

    const std::shared_ptr<LinkDialer> dialer_;
    const std::shared_ptr<DeviceClock> clock_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::shared_ptr<RandomSource> random_;
    const LinkPolicy policy_;
    const RedactingLogger log_;
    const std::uint64_t createdAt_;

    // Touched only on the actor.
    std::map<VLLinkKind, bool> available_{{v1::WIFI, true}};
    bool usbPreferred_ = true;
    bool bulkPrefersWifi_ = false;
    std::set<const ResumableStream*> bulkStreams_;
    std::optional<Nanoseconds> usbUpAt_;
    std::optional<Nanoseconds> usbDownAt_;
    std::vector<std::shared_ptr<ResumableStream>> streams_;
    std::shared_ptr<ResumableStream> control_;
    std::vector<Task> watchers_;
    std::map<std::string, std::unique_ptr<SleepTimer>> timers_;
    Nanoseconds retryDelay_;
    std::optional<Nanoseconds> standbyFailedAt_;
    Task loop_;
    bool closed_ = false;
    const std::shared_ptr<AsyncSignal> pokes_ = std::make_shared<AsyncSignal>();

    Broadcaster<std::optional<VLLinkKind>> link_{std::nullopt};
    Broadcaster<std::optional<std::string>> host_{std::nullopt};
};

} // namespace velmora
