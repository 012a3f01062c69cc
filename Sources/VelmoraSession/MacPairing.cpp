#include "VelmoraSession/MacPairing.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/PairingMessages.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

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
// (the session closed) or the time limit passed (`expired`). A cancelled wait throws.
struct Inbound {
    std::optional<VLEnvelope> envelope;
    bool expired = false;
};

Awaitable<Inbound> nextFromPhone(RPCSession& rpc, Sleeper& sleeper, Nanoseconds limit) {
    auto& requests = rpc.requests();
    auto take = [&requests]() -> Awaitable<std::optional<VLEnvelope>> { co_return co_await requests.next(); };
    auto got = co_await withTimeout(sleeper, limit, std::move(take));
    if (!got) co_return Inbound{std::nullopt, true};
    co_return Inbound{std::move(*got), false};
}

// The one log line of a request or reply the exchange could not complete; a cancellation passes.
void logFailed(const RedactingLogger& log, std::string_view event) {
    try {
        throw;
    } catch (const RPCError& error) {
        log.info(event, LogField::id("code", static_cast<int>(error.code)));
    } catch (const TransportError& error) {
        log.info(event, LogField::state("error", error.code()));
    } catch (const SessionClosed&) {
        log.info(event, LogField::flag("sessionClosed", true));
    } catch (const FrameTooLarge& error) {
        log.info(event, LogField::size("bytes", error.length));
    } catch (...) {
        absorbFailure(log, event);
    }
}

} // namespace

MacPairing::MacPairing(Fingerprint macFingerprint, std::string macName, std::string macModel,
                       RandomSource& random, Sleeper& sleeper, Nanoseconds phoneWait, RedactingLogger log)
    : macFingerprint_(macFingerprint), macName_(std::move(macName)), macModel_(std::move(macModel)),
      random_(&random), sleeper_(&sleeper), phoneWait_(phoneWait), log_(std::move(log)) {}

Awaitable<PairingResult> MacPairing::pairWithQR(std::shared_ptr<RPCSession> rpc, Fingerprint phone,
                                                QRPayload qr) const {
    // A coroutine, so that the arguments live as long as the exchange that reads them.
    auto& session = *rpc;
    co_return co_await closingAfter(rpc, qrExchange(session, phone, qr));
}

Awaitable<PairingResult> MacPairing::pairWithCode(std::shared_ptr<RPCSession> rpc, Fingerprint phone,
                                                  ConfirmCode confirm) const {
    auto& session = *rpc;
    co_return co_await closingAfter(rpc, codeExchange(session, phone, confirm));
}

Awaitable<PairingResult> MacPairing::closingAfter(std::shared_ptr<RPCSession> rpc,
                                                  Awaitable<PairingResult> exchange) const {
    std::optional<PairingResult> result;
    std::exception_ptr error;
    try {
        result.emplace(co_await std::move(exchange));
    } catch (...) {
        // A cancellation passes on after the close below; anything else ends the exchange.
        error = std::current_exception();
    }
    // The session is closed at every exit, a cancelled exchange included.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded(rpc->close(CloseReason::local));
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (result) co_return std::move(*result);
    try {
        std::rethrow_exception(error);
    } catch (...) {
        absorbFailure(log_, "pairing.unexpected_end");
    }
    co_return std::unexpected(MacPairingFailure::protocolError);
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
    try {
        reply = co_await rpc.request(std::move(request), RPCTimeouts::defaultTimeout);
    } catch (const RPCError& error) {
        if (error.detail == maxPairedDetail) refusal = MacPairingFailure::phoneFull;
        log_.info("pairing.request_failed", LogField::id("code", static_cast<int>(error.code)));
    } catch (...) {
        // A time-out, the session closing, a transport error: the proof was not accepted.
        logFailed(log_, "pairing.request_failed");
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
    auto first = co_await nextFromPhone(rpc, *sleeper_, phoneWait_);
    if (first.expired) co_return std::unexpected(MacPairingFailure::timedOut);
    if (!first.envelope || !first.envelope->has_pair_commit())
        co_return std::unexpected(MacPairingFailure::protocolError);
    const Bytes commitment = toBytes(first.envelope->pair_commit().commitment());

    const Bytes nMac = random_->bytes(PairingCrypto::nonceBytes);
    VLEnvelope request;
    request.mutable_pair_nonce()->set_nonce(bytesField(nMac));
    std::optional<VLEnvelope> reply;
    try {
        reply = co_await rpc.request(std::move(request), RPCTimeouts::defaultTimeout);
    } catch (...) {
        // Every failure of this request, "max_paired" included, breaks the exchange.
        logFailed(log_, "pairing.request_failed");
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
        absorbFailure(log_, "pairing.confirm_failed");
    }

    auto key = [this, &nMac, &nPhone, &phone] {
        return PairingCrypto::kPairFromNonces(nMac, nPhone, macFingerprint_.bytes(), phone.bytes());
    };
    co_return co_await awaitConfirm(rpc, macAccepts, phone, key);
}

Awaitable<PairingResult> MacPairing::awaitConfirm(RPCSession& rpc, bool macAccepts, const Fingerprint& phone,
                                                  std::function<Bytes()> kPair) const {
    auto inbound = co_await nextFromPhone(rpc, *sleeper_, phoneWait_);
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
        logFailed(log_, "pairing.reply_not_sent");
    }

    if (!phoneConfirm.accepted()) co_return std::unexpected(MacPairingFailure::declinedOnPhone);
    if (!macAccepts) co_return std::unexpected(MacPairingFailure::declinedOnMac);
    // A phone that never heard this computer's yes does not consider itself paired: keeping it here
    // would leave a one-sided pairing.
    if (!answered) co_return std::unexpected(MacPairingFailure::protocolError);
    co_return PairingOutcome{kPair(), phoneConfirm.display_name(), phoneConfirm.model(), phone};
}

} // namespace velmora
