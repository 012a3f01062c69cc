#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraSession/PairingOutcome.h"
#include "VelmoraSession/QRPayload.h"
#include "VelmoraTransport/RPCSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

/// This computer's side of the two pairing exchanges, run over a fresh RPC session on a stream that
/// was dialled without pinning (the phone's key is not known yet; the stream recorded it).
///
/// - QR: the phone scanned the code, so both sides know its secret. Each proves that to the other
///   with an HMAC over both fingerprints, then both confirm. The pairing key comes from the secret.
/// - Code: the phone commits to a nonce, the computer sends its own, the phone reveals its nonce, and
///   both screens show the same six-digit code; the users compare it and both confirm. The pairing
///   key comes from the two nonces.
///
/// An exchange gives a `PairingOutcome` or a `MacPairingFailure`, and a phone is never taken as
/// paired without a verified proof (QR) or the user's yes to the compared code (code). Every wait for
/// the phone is bounded (`phoneWait`; requests by the 10-second request time-out); expiry, or the
/// session ending before the phone's confirmation, is `timedOut`. Cancelling the calling task is not a
/// failure: the exchange then ends with operation_aborted. An exchange owns the RPC session it is
/// given and closes it ("local") at every exit, the cancelled one included, before it returns.
/// Failures it absorbs (a request that failed, a reply it could not send, a confirmation callback
/// that threw) are logged once with their codes ("pairing.request_failed", "pairing.reply_not_sent",
/// "pairing.confirm_failed", "pairing.unexpected_end"); nothing secret is.
///
/// A plain value; each exchange is independent and keeps its state in the calling task. The random
/// source and the sleeper must outlive every exchange.
class MacPairing {
public:
    /// The user's answer to the six-digit code (a number below 1,000,000): yes or no.
    using ConfirmCode = std::function<Awaitable<bool>(std::uint32_t code)>;

    MacPairing(Fingerprint macFingerprint, std::string macName, std::string macModel, RandomSource& random,
               Sleeper& sleeper, Nanoseconds phoneWait = RPCTimeouts::pairing,
               RedactingLogger log = RedactingLogger::none());

    /// The QR exchange with the phone whose TLS key is `phone`, which scanned `qr`.
    Awaitable<PairingResult> pairWithQR(std::shared_ptr<RPCSession> rpc, Fingerprint phone,
                                        QRPayload qr) const;

    /// The code exchange with the phone whose TLS key is `phone`; `confirm` asks this computer's user.
    /// The user's answer is fixed before the phone's confirmation is read.
    Awaitable<PairingResult> pairWithCode(std::shared_ptr<RPCSession> rpc, Fingerprint phone,
                                          ConfirmCode confirm) const;

    const Fingerprint& macFingerprint() const { return macFingerprint_; }
    const std::string& macName() const { return macName_; }
    const std::string& macModel() const { return macModel_; }

private:
    Awaitable<PairingResult> qrExchange(RPCSession& rpc, const Fingerprint& phone, const QRPayload& qr) const;
    Awaitable<PairingResult> codeExchange(RPCSession& rpc, const Fingerprint& phone,
                                          const ConfirmCode& confirm) const;
    Awaitable<PairingResult> awaitConfirm(RPCSession& rpc, bool macAccepts, const Fingerprint& phone,
                                          std::function<Bytes()> kPair) const;
    Awaitable<PairingResult> closingAfter(std::shared_ptr<RPCSession> rpc,
                                          Awaitable<PairingResult> exchange) const;

    Fingerprint macFingerprint_;
    std::string macName_;
    std::string macModel_;
    RandomSource* random_;
    Sleeper* sleeper_;
    Nanoseconds phoneWait_;
    RedactingLogger log_;
};

} // namespace velmora
