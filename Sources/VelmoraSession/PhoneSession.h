#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/DialTarget.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/LinkManager.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraTransport/BulkChannel.h"
#include "VelmoraTransport/DatagramMux.h"
#include "VelmoraTransport/RPCSession.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// Why a phone session's `run` returned.
enum class SessionEnd {
    dropped,         ///< the connection or the RPC session ended (other than by a local close), or a Bye
    unpairedByPhone, ///< the phone sent Unpair
    switchedAway,    ///< the phone said Bye because it switched to another computer
    local,           ///< this computer closed the RPC session
};

std::string_view rawValue(SessionEnd end);

/// One live, authenticated control session with the paired phone, built once the phone's hello
/// acknowledgement has arrived. Every feature reaches the phone through it: requests and notices
/// through `rpc()`, bulk transfers through `openBulk`, realtime media through its keys, counter and
/// host. The session itself handles only the phone's Bye and Unpair, switch requests and clock
/// synchronisation; every other inbound envelope goes to the router.
///
/// Immutable after construction and shared (std::shared_ptr) by the session manager and every
/// feature; any operation may be called from any task. `run` is called once, by the session manager.
class PhoneSession : public std::enable_shared_from_this<PhoneSession> {
public:
    /// Bytes that a bulk channel may hold for transfers nobody expects yet (32 MiB).
    static constexpr std::uint64_t bulkBufferCap = 33'554'432;
    /// What all of the session's bulk channels together may hold for transfers nobody expects yet
    /// (128 MiB): each channel could hold four times `bulkBufferCap`, and a phone has several.
    static constexpr std::uint64_t bulkEarlyCeiling = 4 * bulkBufferCap;

    /// No way to open a bulk connection exists for this session.
    class BulkError : public std::exception {
    public:
        enum class Code { unavailable };
        static BulkError unavailable() { return BulkError(Code::unavailable); }
        Code code() const { return code_; }
        const char* what() const noexcept override { return "bulk unavailable"; }
        friend bool operator==(const BulkError& a, const BulkError& b) { return a.code_ == b.code_; }

    private:
        explicit BulkError(Code code) : code_(code) {}
        Code code_;
    };

    /// What the hello exchange hands over.
    struct Parts {
        /// Where the session's bulk channels run.
        Executor executor;
        std::shared_ptr<RPCSession> rpc;
        VLHelloAck ack;
        /// The 32-byte session nonce this computer sent in its Hello.
        Bytes macNonce;
        DialTarget target;
        Route route = Route::manual;
        std::shared_ptr<MacRouter> router;
        /// Dials bulk connections (there is no link manager).
        std::shared_ptr<Dialer> dialer;
        /// The phone's pinned fingerprint; bulk connections are pinned to it.
        std::optional<Fingerprint> phoneFingerprint;
        /// The host the control connection reached.
        std::optional<std::string> phoneHost;
        /// Monotonic time for the clock-synchronisation replies.
        std::shared_ptr<const DeviceClock> clock;
        /// The session's link manager, when it runs with link resumption (its control stream is the
        /// RPC session's stream); bulk channels then open as streams of it.
        std::shared_ptr<LinkManager> links;
        /// Gives the USB multiplexer that carries realtime datagrams (asked while the link manager's
        /// active link is USB); none by default.
        std::function<std::shared_ptr<DatagramMux>()> usbMux;
        /// Failures the session absorbs (a clock-sync reply or an Unpair notice it could not send),
        /// and its bulk channels' ones.
        RedactingLogger log = RedactingLogger::none();
    };

    explicit PhoneSession(Parts parts);
    static std::shared_ptr<PhoneSession> make(Parts parts) {
        return std::make_shared<PhoneSession>(std::move(parts));
    }

    /// Serves the phone's inbound envelopes, strictly one at a time, until the session ends:
    /// - Bye: closes the RPC session ("peerClosed"); `switchedAway` for reason SWITCHED, else `dropped`;
    /// - Unpair: closes the RPC session ("peerClosed"); `unpairedByPhone`;
    /// - clock-sync request: answered at once (a reply that cannot be sent is dropped and logged);
    /// - switch request: ignored;
    /// - anything else (also an envelope without a body): offered to the router, awaited.
    /// When the inbound stream ends: `local` if the RPC session was closed locally, else `dropped`.
    /// Cancelling the caller closes the RPC session locally and gives `local`.
    Awaitable<SessionEnd> run();

    /// Opens a bulk channel for files, clipboard or icons. With a link manager: a new stream of it
    /// (any failure passes through), which starts with the bulk attach envelope. Otherwise: dials the
    /// phone's bulk port (from the hello acknowledgement) at the host the control connection reached, or at
    /// the host of a host-and-port target, pinned to the phone's fingerprint, and writes the bulk attach
    /// envelope (session token, purpose, this computer's nonce) as the first control frame. Fails with
    /// `BulkError::unavailable` when there is no dialer, no fingerprint, no bulk port (0, or a number
    /// above 65535) or no host, without dialling; a dial or write failure passes through, and the
    /// new stream is closed on every failure.
    Awaitable<std::shared_ptr<BulkChannel>> openBulk(VLBulkAttach::Purpose purpose);

    /// Tells the phone that this computer forgets it (an Unpair notice; a failure to send it is
    /// logged), then closes the RPC session locally. Never fails.
    Awaitable<void> sendUnpair();

    /// The USB multiplexer for realtime datagrams: what `usbMux` gives while the link manager's active
    /// link is USB; none otherwise, and always none for a session without a link manager (one direct
    /// connection, the shipped program's only kind).
    std::shared_ptr<DatagramMux> realtimeUSB() const;

    /// The phone's host for side channels such as the realtime UDP path: with link resumption the
    /// host last seen on an accepted Wi-Fi link, otherwise the host the control connection reached.
    std::optional<std::string> phoneHost() const {
        if (links_)
            if (auto host = links_->wifiHost()) return host;
        return firstHost_;
    }
    /// The link manager, for a session with link resumption; null otherwise.
    const std::shared_ptr<LinkManager>& links() const { return links_; }

    /// The session's realtime keys, derived from the ack's realtime secret, this computer's nonce and
    /// the phone's nonce (computed on every call).
    RealtimeKeys realtimeKeys() const;
    /// The ack's session token.
    ByteView sessionToken() const { return asBytes(ack_.session_token()); }
    /// The session's realtime send counter (its first value is 1).
    RealtimeCounter& realtimeCounter() const { return *realtimeCounter_; }

    const std::shared_ptr<RPCSession>& rpc() const { return rpc_; }
    const VLHelloAck& ack() const { return ack_; }
    const Bytes& macNonce() const { return macNonce_; }
    const DialTarget& target() const { return target_; }
    Route route() const { return route_; }
    const std::shared_ptr<MacRouter>& router() const { return router_; }
    const std::optional<Fingerprint>& phoneFingerprint() const { return phoneFingerprint_; }

private:
    Awaitable<SessionEnd> serve();

    const Executor executor_;
    const std::shared_ptr<RPCSession> rpc_;
    const VLHelloAck ack_;
    const Bytes macNonce_;
    const DialTarget target_;
    const Route route_;
    const std::shared_ptr<MacRouter> router_;
    const std::shared_ptr<Dialer> dialer_;
    const std::optional<Fingerprint> phoneFingerprint_;
    const std::optional<std::string> firstHost_;
    const std::shared_ptr<const DeviceClock> clock_;
    const std::shared_ptr<LinkManager> links_;
    const std::function<std::shared_ptr<DatagramMux>()> usbMux_;
    const RedactingLogger log_;
    const std::unique_ptr<RealtimeCounter> realtimeCounter_;
    const std::shared_ptr<EarlyBudget> earlyBudget_ = std::make_shared<EarlyBudget>(bulkEarlyCeiling);
};

} // namespace velmora
