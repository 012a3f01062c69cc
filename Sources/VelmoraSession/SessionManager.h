#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RateLimitedLog.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/SerialQueue.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraSession/AsyncDeviceRegistry.h"
#include "VelmoraSession/AttemptResult.h"
#include "VelmoraSession/BroadcastProbe.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/DialTarget.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/NetworkEvents.h"
#include "VelmoraSession/PairedPhone.h"
#include "VelmoraSession/PhoneSession.h"
#include "VelmoraSession/UsbPathSource.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora {

class ReconnectPolicy;
class SessionManagerTestAccess;

/// Keeps one paired phone connected. Created for one paired phone when the user connects, started
/// once, stopped when the user disconnects or unpairs.
///
/// While it runs, it repeats connection attempts: each races the addresses the user gave and the
/// phone's last address (at once), the addresses the phone announced earlier and a Tailscale last
/// address (after a 1.5 s head start), and every phone that mDNS or the broadcast probe verifies
/// while the attempt runs, for at most the attempt window. The first target whose TLS peer matches
/// the paired fingerprint and whose Hello is acknowledged becomes the phone session, published as
/// connected and run until it ends; then the manager backs off (250 ms doubling to 8 s, jitter 0.2)
/// and tries again. A Busy answer is shown and followed at once by the back-off; after "update
/// required" or "switched away" it waits for a poke (a new address, a manual connect, a network
/// change); after "revoked" or an unpair by the phone it stops trying. Every change is published as
/// a ConnectionStatus; features follow the current PhoneSession and register their envelope
/// handlers on `router()` before the manager starts.
///
/// An actor: all its state lives on its strand, and its background tasks (service browsing, probe
/// replies, network changes, the multicast hint), its run loop and every branch of an attempt run
/// there too, interleaving only at suspension points. Sessions run over one direct TLS connection
/// each (`connectDirect`), unless link resumption is switched on (`linkResume`, off by default and in
/// the shipped program): a session then runs over a link manager's resumable streams
/// (`connectOverLinks`), announces "link.resume" in its Hello, follows its active link in the status
/// and falls back to the direct road for a phone that does not speak link resumption.
///
/// How it works:
/// - One attempt is a `ResultGroup` of child tasks (dials, the discovery candidate, the broadcast
///   sends, the window, the head start, the poke), whose values are taken in finishing order; once
///   one is conclusive the group is drained: the children are cancelled and awaited, and a session
///   that a child still completed is closed.
/// - Dials and the Hello request are awaited through `detachOnCancel`: an attempt that has decided
///   stops waiting at once; a dial still under way goes on as a task of the manager (`lateWork_`),
///   its stream closed when it comes up, and `stop` cancels and awaits such work.
/// - The run loop does not throw on cancellation (`throw_if_cancelled(false)`): `stop` and `unpair`
///   cancel it, and it checks at each step, so the clean-up a step owes (draining an attempt, closing
///   a session nobody will run, forgetting a phone that unpaired this computer) still runs. It awaits
///   a session's `run` through `shielded`: a running session ends when its RPC session closes, which
///   `stop` and `unpair` do themselves. `stop` waits for the loop before it publishes `idle`.
/// - A Hello that ends with the session closed before any answer counts as "revoked" only when the
///   phone closed it (the session ends "peerClosed") and the attempt still waits for it: the phone
///   that no longer knows this computer ends the connection instead of answering, and that is the only
///   sign it gives. A session closed for any other reason (a reply too large or undecodable closes it
///   as a protocol error), or during a cancelled attempt, is a plain failure. A network drop at exactly that
///   moment looks the same as a revocation.
/// - The pairing key is read from the secure store off the strand (the registry's calls run on a
///   blocking pool) at the top of an attempt while the manager holds none, then kept until `stop` or
///   until the phone is forgotten: one read per start however often the phone reconnects, and none
///   for each browse result, probe reply and query.
///   What the manager records in the registry (addresses, the revoked flag, forgetting the phone) is
///   written off the strand too; a phones file that cannot be written is logged, not fatal.
///
/// The background tasks hold the manager strongly until `stop`: its owner calls `stop` before letting
/// go of it.
class SessionManager : public Actor, public std::enable_shared_from_this<SessionManager> {
public:
    struct Dependencies {
        /// The paired phone; its addresses are updated in place as sessions are established.
        PairedPhone phone;
        /// Where the phone's record and pairing key live; its keyring and file calls run off the
        /// manager's strand.
        std::shared_ptr<AsyncDeviceRegistry> registry;
        /// This computer's identity (the dialer presents it; the manager only keeps it).
        std::shared_ptr<const DeviceIdentity> identity;
        std::shared_ptr<Dialer> dialer;
        std::shared_ptr<Discovery> discovery;
        std::shared_ptr<NetworkEvents> network;
        /// Every sleep and time-out of the manager and of its RPC sessions.
        std::shared_ptr<Sleeper> sleeper;
        /// Monotonic time (session lengths, clock-sync replies) and wall time (presence, queries).
        std::shared_ptr<DeviceClock> deviceClock;
        /// Back-off jitter and nonces.
        std::shared_ptr<RandomSource> random;
        /// This computer's description for the Hello.
        VLDeviceInfo localInfo;
        /// Capability words announced before the built-in ones.
        std::vector<std::string> capabilities;
        /// Grace before the "multicast likely blocked" hint may turn on.
        Nanoseconds multicastTimeout = std::chrono::seconds(10);
        /// Length of one connection attempt.
        Nanoseconds attemptWindow = std::chrono::seconds(5);
        VLHello::Role role = VLHello::PRIMARY;
        /// Sends discovery queries; none means no broadcast probing.
        std::shared_ptr<BroadcastProbe> probe;
        RedactingLogger log = RedactingLogger::none();
        /// Link resumption: sessions run over a link manager's resumable streams (Wi-Fi, and USB
        /// through `usb`) instead of one direct connection. Off in the shipped program.
        bool linkResume = false;
        /// The USB path to the phone, for link resumption; none means Wi-Fi only.
        std::shared_ptr<UsbPathSource> usb;
        /// Whether the user lets sessions use USB (read at each connection and by
        /// `usbPreferenceChanged`); none means yes.
        std::function<bool()> usbPreferred;
        /// The Wi-Fi transmit rate, for choosing the link of bulk transfers.
        std::shared_ptr<WifiRateSource> wifiRate;
    };

    /// Head start of the primary targets over the announced and Tailscale addresses.
    static constexpr Nanoseconds knownAddressDelay = std::chrono::milliseconds(1'500);

    static std::shared_ptr<SessionManager> create(const Executor& executor, Dependencies dependencies);
    SessionManager(const Executor& executor, Dependencies dependencies);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    /// The router features register on; the same object for the manager's whole life.
    const std::shared_ptr<MacRouter>& router() const { return router_; }

    /// The current status first, then every change. Any thread.
    AsyncStream<ConnectionStatus> statusUpdates() { return status_.stream(); }
    ConnectionStatus currentStatus() const { return status_.value(); }
    /// The current session (or none) first, then every change. Any thread.
    AsyncStream<std::shared_ptr<PhoneSession>> sessionUpdates() { return sessions_.stream(); }
    std::shared_ptr<PhoneSession> currentSession() const { return sessions_.value(); }

    /// Starts the background tasks (service browsing, probe replies, network changes, the multicast
    /// hint) and the run loop. Does nothing while a loop exists (also one that has ended by itself).
    /// `start`, `stop` and `unpair` take turns in call order: a start while a stop still waits for
    /// the loop begins once that stop has ended. A call that has begun runs to its end.
    Awaitable<void> start();
    /// Ends the loop and the background tasks and waits for them, closes the current session,
    /// publishes no session and then `idle`. The manager may be started again afterwards.
    Awaitable<void> stop();
    /// Stores the phone's custom address (white space and line breaks around it removed; an absent
    /// or empty text clears it) in the registry, then pokes. Fails with RegistryError when the
    /// phones file could not be written (the address is in use all the same).
    Awaitable<void> setAddress(std::optional<std::string> address);
    /// Dials `target` (route "manual") in this and every later attempt; pokes.
    Awaitable<void> connectManually(HostPort target);
    /// Cuts the current wait short: a waiting loop starts a fresh attempt at once. Any thread.
    void poke() { pokes_.fire(); }
    /// Stops trying, tells the phone this computer forgets it (when a session is up), removes the
    /// phone and its pairing key from the registry, stops, and publishes `attention(revoked)`.
    Awaitable<void> unpair();
    /// Passes the current USB preference to the current session's link manager, if any.
    Awaitable<void> usbPreferenceChanged();

private:
    friend class SessionManagerTestAccess;
    enum class Step { top, retry, waitForPoke, end };

    // Start, stop and the run loop.
    Awaitable<void> startOnActor();
    Awaitable<void> stopOnActor();
    Awaitable<void> unpairOnActor();
    Awaitable<void> run();
    Awaitable<Step> runSession(std::shared_ptr<PhoneSession> session, ReconnectPolicy& policy);
    void publishState(ConnectionState state);
    Awaitable<void> forgetPhone();
    Awaitable<void> updateRecord(std::function<void(PairedPhone&)> change);

    // One connection attempt.
    Awaitable<AttemptResult> attemptOnce();
    Awaitable<AttemptResult> broadcastChild(std::optional<Bytes> query);
    Awaitable<AttemptResult> windowChild();
    Awaitable<AttemptResult> headStartChild();
    Awaitable<AttemptResult> pokeChild();
    Awaitable<AttemptResult> usbWatcherChild();

    // Connecting to one target.
    Awaitable<AttemptResult> tryConnect(DialTarget target, Route route);
    Awaitable<AttemptResult> connectDirect(DialTarget target, Route route);
    Awaitable<AttemptResult> exchangeHello(std::shared_ptr<ByteStream> stream, DialTarget target, Route route,
                                           std::shared_ptr<LinkManager> links = nullptr);
    // The link-resumption road and following a session's links.
    Awaitable<AttemptResult> connectOverLinks(DialTarget target, Route route);
    bool usbUsable() const;
    Awaitable<void> applyBulkPolicy(std::shared_ptr<LinkManager> links);
    void followLinks(const std::shared_ptr<PhoneSession>& session, const PhoneInfo& info);

    // Targets, discovery candidates, the multicast hint and pokes.
    std::vector<DialTarget> knownTargets() const;
    // The Wi-Fi targets of a session over links, once its control stream is open.
    std::vector<DialTarget> wifiTargets(const std::optional<DialTarget>& first) const;
    bool answersForPhone(const DiscoveredService& service) const;
    void servicesChanged(std::vector<DiscoveredService> list);
    Awaitable<AttemptResult> nextCandidate(std::unordered_set<DialTarget> excluding);
    std::optional<Bytes> makeQuery();
    void probeReplied(const ProbeReply& reply);
    void armMulticastTimer();
    Awaitable<void> multicastHint();
    void setMulticastBlocked(bool blocked);
    Awaitable<bool> sleepOrPoke(Nanoseconds duration);
    Awaitable<void> refreshPairingKey();
    void dropPairingKey();

    const Executor executor_;
    PairedPhone phone_;
    const std::shared_ptr<AsyncDeviceRegistry> registry_;
    const std::shared_ptr<const DeviceIdentity> identity_;
    const std::shared_ptr<Dialer> dialer_;
    const std::shared_ptr<Discovery> discovery_;
    const std::shared_ptr<NetworkEvents> network_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::shared_ptr<DeviceClock> deviceClock_;
    const std::shared_ptr<RandomSource> random_;
    const VLDeviceInfo localInfo_;
    const std::vector<std::string> capabilities_;
    const Nanoseconds multicastTimeout_;
    const Nanoseconds attemptWindow_;
    const VLHello::Role role_;
    const std::shared_ptr<BroadcastProbe> probe_;
    const RedactingLogger log_;
    // Anyone on the network can send datagrams that look like replies: their line is rate-limited.
    RateLimitedLog unverifiedReply_;
    const bool linkResume_;
    const std::shared_ptr<UsbPathSource> usb_;
    const std::function<bool()> usbPreferred_;
    const std::shared_ptr<WifiRateSource> wifiRate_;
    const std::shared_ptr<MacRouter> router_;

    Broadcaster<ConnectionStatus> status_{ConnectionStatus{}};
    Broadcaster<std::shared_ptr<PhoneSession>> sessions_{nullptr};

    // Start, stop and unpair, one at a time in call order.
    SerialQueue lifecycle_{strand()};
    Task loop_;
    std::vector<Task> helpers_;
    Task multicastTimer_;
    // Dials and Hellos an attempt stopped waiting for once it had decided; they end by their own time
    // limits, and `stop` cancels and awaits them.
    TaskGroup lateWork_;

    bool helloClaimed_ = false;
    // Tasks that follow the current session's links; they end with the session.
    std::vector<Task> sessionTasks_;

    // Discovery state.
    std::vector<DiscoveredService> services_;
    std::vector<Bytes> probeNonces_;  // oldest first, at most 4
    std::vector<HostPort> probeHits_; // newest first, at most 4
    bool servicesSeen_ = false;
    // The last address failed by itself (its dial or Hello), not merely while an attempt gave up on it.
    bool lastAddressFailed_ = false;
    std::optional<HostPort> manual_;
    AsyncSignal serviceChanges_;
    AsyncSignal pokes_;
    std::uint64_t consumedPokes_ = 0;
    // The phone's pairing key, read from the secure store (off the strand) at the top of the first
    // attempt that finds it and kept until stop or until the phone is forgotten, rather than read for
    // every attempt, browse result, probe reply and query.
    std::optional<Bytes> kPair_;
};

} // namespace velmora
