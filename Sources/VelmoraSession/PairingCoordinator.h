#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraSession/AsyncDeviceRegistry.h"
#include "VelmoraSession/BroadcastProbe.h"
#include "VelmoraSession/DialTarget.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/PairedPhone.h"
#include "VelmoraSession/PairingOutcome.h"
#include "VelmoraSession/QRPayload.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

/// A phone offering pairing by code, as the code search found it.
struct PairingCandidate {
    /// The phone's pairing id: its mDNS TXT value "ps", or the lowercase hexadecimal of the 8-byte
    /// value of its pairing-mode broadcast reply. Candidates are told apart by it alone.
    std::string sid;
    /// `service(name)` when found by mDNS; the reply's sender and control port when found by broadcast.
    DialTarget target;

    /// The last 4 characters of `sid` in upper case (all of it when shorter), for the user to tell
    /// phones apart.
    std::string shortID() const;

    bool operator==(const PairingCandidate&) const = default;
};

/// Runs QR pairing on this computer's side, from the code on the screen to the stored phone. It shows
/// a QR code and replaces it with a fresh one every rotation; it looks for the phone that scanned the
/// current code over mDNS (TXT "ps" equal to the code's session id) and with UDP broadcast queries of
/// kind `qrPairing` (a reply counts only when it proves the code's secret for one of the last four
/// queries); it dials that phone accepting and recording whatever key it presents, runs the QR
/// exchange on the connection and, on success, stores the phone and its pairing key. Every step is
/// published as a `Phase`. A phone whose proof does not verify is never stored, and the pairing
/// connection is closed, never reused.
///
/// Rotations: the code on the screen changes only when its rotation's time is up. A search that ends
/// without a target is tried again after 1 second with the same code; once a phone is connected the
/// exchange runs to its end (its own waits are bounded), whatever the rotation's timer, and its result
/// (paired or failed) ends the rotations.
///
/// It also holds a code flow (searching for phones in pairing mode, picking one, comparing the
/// six-digit code), which the desktop side does not use for pairing by address.
///
/// An actor: its state lives on its strand, where the flows and their child tasks run. A running flow
/// keeps the coordinator alive: its owner calls `cancel()` before letting go of it. Nothing is logged:
/// the `showingQR` phase carries the QR secret and must never reach a log.
class PairingCoordinator : public Actor, public std::enable_shared_from_this<PairingCoordinator> {
public:
    struct Phase {
        /// A QR rotation began: its QR text and the rotation period in whole seconds.
        struct ShowingQR {
            std::string uri;
            std::int64_t expiresInSeconds = 0;
            bool operator==(const ShowingQR&) const = default;
        };
        /// Code search: the phones found so far, in the order found.
        struct ChoosingPhone {
            std::vector<PairingCandidate> candidates;
            bool operator==(const ChoosingPhone&) const = default;
        };
        /// Code flow: the code ("123 456") before the user's answer is awaited.
        struct ComparingCode {
            std::string code;
            bool operator==(const ComparingCode&) const = default;
        };
        /// The exchange succeeded and the phone was stored.
        struct Paired {
            PairedPhone phone;
            bool operator==(const Paired&) const = default;
        };
        /// The exchange failed, storing the phone failed (`storageFailed`), or the code flow could not
        /// connect.
        struct Failed {
            MacPairingFailure failure;
            bool operator==(const Failed&) const = default;
        };
        /// QR search: dialling the found phone was refused access to the local network.
        struct LocalNetworkBlocked {
            bool operator==(const LocalNetworkBlocked&) const = default;
        };
        /// QR search: the connection to the found phone is open and the exchange begins.
        struct WaitingForPhoneConfirmation {
            bool operator==(const WaitingForPhoneConfirmation&) const = default;
        };

        std::variant<ShowingQR, ChoosingPhone, ComparingCode, Paired, Failed, LocalNetworkBlocked,
                     WaitingForPhoneConfirmation>
            value;

        static Phase showingQR(std::string uri, std::int64_t expiresInSeconds) {
            return {ShowingQR{std::move(uri), expiresInSeconds}};
        }
        static Phase choosingPhone(std::vector<PairingCandidate> candidates) {
            return {ChoosingPhone{std::move(candidates)}};
        }
        static Phase comparingCode(std::string code) { return {ComparingCode{std::move(code)}}; }
        static Phase paired(PairedPhone phone) { return {Paired{std::move(phone)}}; }
        static Phase failed(MacPairingFailure failure) { return {Failed{failure}}; }
        static Phase localNetworkBlocked() { return {LocalNetworkBlocked{}}; }
        static Phase waitingForPhoneConfirmation() { return {WaitingForPhoneConfirmation{}}; }

        template <class Case>
        bool is() const {
            return std::holds_alternative<Case>(value);
        }
        template <class Case>
        const Case* as() const {
            return std::get_if<Case>(&value);
        }

        bool operator==(const Phase&) const = default;
    };

    struct Dependencies {
        /// This computer's identity; only its fingerprint is used.
        std::shared_ptr<const DeviceIdentity> identity;
        /// This computer's name (QR text and pairing messages) and model (pairing messages).
        std::string macName;
        std::string macModel;
        /// Where a paired phone and its key are stored (off the coordinator's strand).
        std::shared_ptr<AsyncDeviceRegistry> registry;
        /// Opens the connection to a found phone.
        std::shared_ptr<Dialer> dialer;
        std::shared_ptr<Discovery> discovery;
        /// QR secrets, session ids, query nonces, code-exchange nonces.
        std::shared_ptr<RandomSource> random;
        /// UDP broadcast queries; none searches over mDNS only.
        std::shared_ptr<BroadcastProbe> probe;
        /// Every wait of the coordinator and of its pairing sessions.
        std::shared_ptr<Sleeper> sleeper;
        /// Wall time, for the paired phone's `pairedAt`.
        std::shared_ptr<DeviceClock> deviceClock;
        /// Failures the coordinator absorbs (dials, storing the phone), one line each.
        RedactingLogger log = RedactingLogger::none();
    };

    /// The user's answer to a code shown as "123 456": yes or no.
    using ConfirmText = std::function<Awaitable<bool>(std::string code)>;

    /// Pause after a search that found nothing or a failed dial, before searching again.
    static constexpr Nanoseconds retryPause = std::chrono::seconds(1);
    /// Interval of the broadcast queries.
    static constexpr Nanoseconds queryInterval = std::chrono::seconds(1);
    /// How many of the latest query nonces a reply may answer.
    static constexpr std::size_t keptNonces = 4;
    /// Most phones the code search lists; later ones are not shown.
    static constexpr std::size_t maxCandidates = 16;

    static std::shared_ptr<PairingCoordinator> create(const Executor& executor, Dependencies dependencies);
    PairingCoordinator(const Executor& executor, Dependencies dependencies);
    PairingCoordinator(const PairingCoordinator&) = delete;
    PairingCoordinator& operator=(const PairingCoordinator&) = delete;

    /// The current phase (absent at first and after `cancel`) first, then every later one. Any thread.
    AsyncStream<std::optional<Phase>> phases() { return phase_.stream(); }
    std::optional<Phase> currentPhase() const { return phase_.value(); }

    /// Cancels the running flow and starts the QR rotations, each lasting `rotateEvery`; returns at once.
    Awaitable<void> startQR(Nanoseconds rotateEvery);
    /// Cancels the running flow (answering a pending code comparison with no) and waits for its end;
    /// publishes the absent phase. A cancelled exchange stores nothing and publishes nothing more.
    Awaitable<void> cancel();

    /// Code flow: cancels the running flow, empties the candidates, publishes `choosingPhone([])` and
    /// searches for phones in pairing mode over mDNS and broadcast.
    Awaitable<void> startCodeSearch();
    /// Code flow: pairs with the candidate; the comparison waits for `answerCode`.
    Awaitable<void> pick(PairingCandidate candidate);
    /// Code flow: cancels the running flow, dials `target` and runs the code exchange, asking `confirm`.
    Awaitable<void> startCode(DialTarget target, ConfirmText confirm);
    /// Answers the pending code comparison; nothing when none is pending.
    Awaitable<void> answerCode(bool accept);

    /// The nonces of the latest pairing queries, oldest first (for tests).
    Awaitable<std::vector<Bytes>> pairNonces();

private:
    // What one rotation's search ended with.
    struct Found {
        std::shared_ptr<ByteStream> stream; // the open connection to the phone; none: nothing found
        std::optional<DialTarget> target;
        bool timerFired = false;
    };

    void retireTask();
    template <class Body>
    void beginTask(Body body);
    void answerPending(bool accept);
    Awaitable<void> rotations(Nanoseconds rotateEvery);
    Awaitable<bool> rotation(Nanoseconds rotateEvery);
    Awaitable<Found> findAndConnect(QRPayload payload);
    Awaitable<std::optional<DialTarget>> findQRPhone(const QRPayload& payload);
    Awaitable<std::optional<DialTarget>> bonjourTarget(QRPayload payload);
    Awaitable<std::optional<DialTarget>> broadcastTarget(QRPayload payload);
    std::optional<DialTarget> matchQRReply(const ProbeReply& reply, const QRPayload& payload) const;
    std::optional<Bytes> pairQuery(const QRPayload& payload);
    Awaitable<void> finish(PairingResult result);
    Awaitable<void> codeSearch();
    Awaitable<bool> searchServices();
    Awaitable<bool> searchBroadcast();
    void addCandidate(PairingCandidate candidate);
    Awaitable<void> codeFlow(DialTarget target, ConfirmText confirm);
    Awaitable<bool> waitForAnswer();

    const Executor executor_;
    const Dependencies deps_;
    const Fingerprint macFingerprint_;

    std::vector<Bytes> pairNonces_; // oldest first, at most keptNonces
    Broadcaster<std::optional<Phase>> phase_{std::nullopt};
    Task task_;
    std::vector<Task> retired_; // replaced flows, cancelled and awaited by cancel()
    std::vector<PairingCandidate> candidates_;
    std::optional<Promise<bool>> answer_;
};

} // namespace velmora
