#include "VelmoraSession/MacPairing.h"

#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraProtocol/PairingMessages.h"
#include "VelmoraTransport/RPCError.h"

#include <boost/asio/detached.hpp>

#include <optional>
#include <utility>

namespace velmora {

namespace {

// The phone's refusal of the QR proof when it already serves as many computers as it takes.
constexpr std::string_view maxPairedDetail = "max_paired";

std::string bytesField(ByteView bytes) {
    return std::string(asText(bytes));
}

// What came of waiting for the phone's next request: the envelope, or nothing when the stream ended
// (the session closed or the waiting task was cancelled) or the time limit passed (`expired`).
struct Inbound {
    std::optional<VLEnvelope> envelope;
    bool expired = false;
};

Awaitable<Inbound> nextFromPhone(RPCSession& rpc, Sleeper& clock, Nanoseconds limit) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return Inbound{};
    auto& requests = rpc.requests();
    auto take = [&requests]() -> Awaitable<std::optional<VLEnvelope>> { co_return co_await requests.next(); };
    std::optional<std::optional<VLEnvelope>> got;
    try {
        got = co_await withTimeout(clock, limit, std::move(take));
    } catch (...) {
        // Cancelled while waiting: the same as the end of the stream.
        co_return Inbound{};
    }
    if (!got) co_return Inbound{std::nullopt, true};
    co_return Inbound{std::move(*got), false};
}

// Closes the session in a task of its own when the exchange ends, however it ends; the exchange's
// result does not wait for the close.
class SessionCloser {
public:
    explicit SessionCloser(std::shared_ptr<RPCSession> rpc) : rpc_(std::move(rpc)) {}
    SessionCloser(const SessionCloser&) = delete;
    SessionCloser& operator=(const SessionCloser&) = delete;
    ~SessionCloser() {
        auto strand = rpc_->strand();
        auto close = [rpc = std::move(rpc_)]() -> Awaitable<void> {
            co_await rpc->close(CloseReason::local);
        };
        asio::co_spawn(strand, std::move(close), asio::detached);
    }

private:
    std::shared_ptr<RPCSession> rpc_;
};

// An exchange that ended by an exception rather than a result: the waiting task was cancelled (the
// same as the phone's answer never coming), or something failed that no step expects.
MacPairingFailure unexpectedEnd(const std::exception_ptr& error) {
    return isCancellation(error) ? MacPairingFailure::timedOut : MacPairingFailure::protocolError;
}

} // namespace

MacPairing::MacPairing(Fingerprint macFingerprint, std::string macName, std::string macModel,
                       RandomSource& random, Sleeper& clock, Nanoseconds phoneWait)
    : macFingerprint_(macFingerprint), macName_(std::move(macName)), macModel_(std::move(macModel)),
      random_(&random), clock_(&clock), phoneWait_(phoneWait) {}

Awaitable<PairingResult> MacPairing::pairWithQR(std::shared_ptr<RPCSession> rpc, Fingerprint phone,
                                                QRPayload qr) const {
    SessionCloser closer(rpc);
    MacPairingFailure failure = MacPairingFailure::protocolError;
    try {
        co_return co_await qrExchange(*rpc, phone, qr);
    } catch (...) {
        failure = unexpectedEnd(std::current_exception());
    }
    co_return std::unexpected(failure);
}

Awaitable<PairingResult> MacPairing::pairWithCode(std::shared_ptr<RPCSession> rpc, Fingerprint phone,
                                                  ConfirmCode confirm) const {
    SessionCloser closer(rpc);
    MacPairingFailure failure = MacPairingFailure::protocolError;
    try {
        co_return co_await codeExchange(*rpc, phone, confirm);
    } catch (...) {
        failure = unexpectedEnd(std::current_exception());
    }
    co_return std::unexpected(failure);
}

Awaitable<PairingResult> MacPairing::qrExchange(RPCSession& rpc, const Fingerprint& phone,
                                                const QRPayload& qr) const {
    VLEnvelope request;
    auto* proof = request.mutable_pair_proof();
    proof->set_role(VLPairProof::MAC);
    proof->set_sid(bytesField(qr.sid));
    proof->set_proof(bytesField(
        PairingCrypto::pairProof(qr.secret, PairRole::mac, macFingerprint_.bytes(), phone.bytes())));

    std::optional<VLEnvelope> reply;
    MacPairingFailure refusal = MacPairingFailure::rejected;
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(refusal);
    try {
        reply = co_await rpc.request(std::move(request), RPCTimeouts::defaultTimeout);
    } catch (const RPCError& error) {
        if (error.detail == maxPairedDetail) refusal = MacPairingFailure::phoneFull;
    } catch (...) {
        // A time-out, the session closing, a transport error: the proof was not accepted.
    }
    if (!reply) co_return std::unexpected(refusal);
    if (!reply->has_pair_proof()) co_return std::unexpected(MacPairingFailure::protocolError);

    // The phone's `sid` is not examined: its proof already binds both keys to the secret.
    const auto& theirs = reply->pair_proof();
    if (theirs.role() != VLPairProof::PHONE ||
        !PairingCrypto::verifyPairProof(asBytes(theirs.proof()), qr.secret, PairRole::phone,
                                        macFingerprint_.bytes(), phone.bytes()))
        co_return std::unexpected(MacPairingFailure::badPhoneProof);

    auto key = [this, &qr, &phone] {
        return PairingCrypto::kPairFromQRSecret(qr.secret, macFingerprint_.bytes(), phone.bytes());
    };
    co_return co_await awaitConfirm(rpc, true, phone, key);
}

Awaitable<PairingResult> MacPairing::codeExchange(RPCSession& rpc, const Fingerprint& phone,
                                                  const ConfirmCode& confirm) const {
    // The one consumer of the session's requests takes the phone's commitment first; it gets no reply.
    auto first = co_await nextFromPhone(rpc, *clock_, phoneWait_);
    if (first.expired) co_return std::unexpected(MacPairingFailure::timedOut);
    if (!first.envelope || !first.envelope->has_pair_commit())
        co_return std::unexpected(MacPairingFailure::protocolError);
    const Bytes commitment = toBytes(first.envelope->pair_commit().commitment());

    const Bytes nMac = random_->bytes(PairingCrypto::nonceBytes);
    VLEnvelope request;
    request.mutable_pair_nonce()->set_nonce(bytesField(nMac));
    std::optional<VLEnvelope> reply;
    if (isCancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(MacPairingFailure::protocolError);
    try {
        reply = co_await rpc.request(std::move(request), RPCTimeouts::defaultTimeout);
    } catch (...) {
        // Every failure of this request, "max_paired" included, breaks the exchange.
    }
    if (!reply || !reply->has_pair_reveal()) co_return std::unexpected(MacPairingFailure::protocolError);
    const Bytes nPhone = toBytes(reply->pair_reveal().nonce());
    if (!PairingCrypto::verifyCommitment(commitment, nPhone))
        co_return std::unexpected(MacPairingFailure::commitmentMismatch);

    // The user's answer is fixed before the phone's confirmation is read, even if it already waits.
    const auto code = PairingCrypto::sas(macFingerprint_.bytes(), phone.bytes(), nMac, nPhone);
    bool macAccepts = false;
    try {
        macAccepts = co_await confirm(code);
    } catch (...) {
        // No answer is a no.
    }

    auto key = [this, &nMac, &nPhone, &phone] {
        return PairingCrypto::kPairFromNonces(nMac, nPhone, macFingerprint_.bytes(), phone.bytes());
    };
    co_return co_await awaitConfirm(rpc, macAccepts, phone, key);
}

Awaitable<PairingResult> MacPairing::awaitConfirm(RPCSession& rpc, bool macAccepts, const Fingerprint& phone,
                                                  std::function<Bytes()> kPair) const {
    auto inbound = co_await nextFromPhone(rpc, *clock_, phoneWait_);
    if (!inbound.envelope) co_return std::unexpected(MacPairingFailure::timedOut);
    if (!inbound.envelope->has_pair_confirm()) co_return std::unexpected(MacPairingFailure::protocolError);
    const VLPairConfirm phoneConfirm = inbound.envelope->pair_confirm();

    VLEnvelope answer;
    *answer.mutable_pair_confirm() = makePairConfirmReply(macAccepts, phoneConfirm, macName_, macModel_);
    bool answered = true;
    try {
        co_await rpc.reply(*inbound.envelope, std::move(answer));
    } catch (...) {
        answered = false;
    }

    if (!phoneConfirm.accepted()) co_return std::unexpected(MacPairingFailure::declinedOnPhone);
    if (!macAccepts) co_return std::unexpected(MacPairingFailure::declinedOnMac);
    // A phone that never heard this computer's yes does not consider itself paired: keeping it here
    // would leave a one-sided pairing.
    if (!answered) co_return std::unexpected(MacPairingFailure::protocolError);
    co_return PairingOutcome{kPair(), phoneConfirm.display_name(), phoneConfirm.model(), phone};
}

} // namespace velmora
