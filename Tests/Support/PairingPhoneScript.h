#pragma once

// The phone's side of the two pairing exchanges, as scripts for the simulated phone: answers to the
// computer's QR proof and nonce requests, the phone's own pairing messages, and whole exchanges
// played on one phone. Proofs, keys and codes are computed with the real pairing crypto, never
// hard-coded. The answers also serve the TLS phone server (SimulatedPhoneServer::on), whose scripts
// run on the server's thread; what they note is kept under a lock.

#include "Support/SimulatedPhone.h"

#include "VelmoraCore/Sleeper.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraProtocol/PairingMessages.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

/// The phone's identity in a pairing.
struct PhoneIdentity {
    Fingerprint phone;          ///< the phone's own key
    Fingerprint mac;            ///< the computer's key as the phone knows it (from TLS or the QR code)
    std::string name = "Pixel"; ///< sent in the phone's confirmation
    std::string model = "Pixel 8";
};

/// How the phone answers the computer's QR proof (a proof that does not verify is always answered
/// with an error reply "bad_proof").
enum class ProofAnswer {
    proof,     ///< its own proof, role PHONE
    wrongRole, ///< the right proof bytes under role MAC
    unsetRole, ///< the right proof bytes without a role
    badProof,  ///< role PHONE, one bit of the proof flipped
    error,     ///< an error reply with `errorDetail`
    otherBody, ///< a reply with a body other than a proof
    silence,   ///< no reply at all
};

struct QRScript {
    PhoneIdentity identity;
    Bytes secret; ///< the secret of the code the phone scanned
    ProofAnswer answer = ProofAnswer::proof;
    std::string errorDetail = "max_paired";
    /// The phone user's answer, sent after the proof; nothing: no confirmation is sent.
    std::optional<bool> confirm = true;
    /// A notice of another kind is sent instead of the confirmation.
    bool sendOtherInsteadOfConfirm = false;
};

/// How the phone answers the computer's nonce.
enum class NonceAnswer {
    reveal,      ///< its committed nonce
    wrongReveal, ///< a nonce other than the committed one
    error,       ///< an error reply with `errorDetail`
    otherBody,   ///< a reply with a body other than a reveal
};

struct CodeScript {
    PhoneIdentity identity;
    Bytes nPhone; ///< 32 bytes, the nonce the phone commits to
    /// Its first message is the commitment; when false, a notice of another kind.
    bool sendCommit = true;
    NonceAnswer answer = NonceAnswer::reveal;
    std::string errorDetail = "max_paired";
    /// The phone user's answer, sent right after the reveal (before the computer's user has
    /// answered); nothing: no confirmation is sent.
    std::optional<bool> confirm = true;
};

/// What the phone saw of the computer.
struct PhoneView {
    /// The computer's QR proof had role MAC and verified.
    bool macProofValid = false;
    /// The computer's nonce (code exchange).
    Bytes nMac;
    /// The code the phone shows (code exchange).
    std::optional<std::uint32_t> code;
    /// The computer's answer to the phone's confirmation.
    std::optional<VLPairConfirm> macConfirm;
    /// The pairing key as the phone derives it; empty unless both sides accepted.
    Bytes kPair;
};

/// A PhoneView written by scripts on whatever thread the phone runs and read by the test.
class PhoneNotes {
public:
    PhoneView view() const {
        std::lock_guard lock(mutex_);
        return view_;
    }
    void change(const std::function<void(PhoneView&)>& edit) {
        {
            std::lock_guard lock(mutex_);
            edit(view_);
        }
        changed_.notify_all();
    }
    /// Waits until the view satisfies `holds`: a script runs on the phone's thread after the
    /// envelope it answers has been recorded, so a test must not read the view the moment it sees it.
    bool waitUntil(const std::function<bool(const PhoneView&)>& holds, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(view_); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    PhoneView view_;
};

/// What the phone reads from the computer's QR text ("velmora://pair?v=1&n=…&fp=…&s=…&sid=…"), parsed
/// on its own terms; nothing when the text is not such a link.
struct ScannedCode {
    std::string macName;
    Bytes macFingerprint;
    Bytes secret;
    std::string sid;
};
std::optional<ScannedCode> scan(std::string_view uri);

/// The phone's answer to the computer's QR proof request (for `on(VLEnvelope::kPairProof, …)`).
SimulatedPhone::Script answerProof(QRScript script, std::shared_ptr<PhoneNotes> notes);
/// The phone's answer to the computer's nonce request (for `on(VLEnvelope::kPairNonce, …)`); notes
/// the computer's nonce and, after a true reveal, the code.
SimulatedPhone::Script answerNonce(CodeScript script, std::shared_ptr<PhoneNotes> notes);

/// The phone's commitment to `nPhone`.
VLEnvelope pairCommit(ByteView nPhone);
/// The phone's confirmation.
VLEnvelope pairConfirm(const PhoneIdentity& identity, bool accepted);
/// A notice that belongs to neither exchange.
VLEnvelope unrelatedNotice();

/// Whole exchanges played by a started phone: the answers above, the commitment (code exchange) and
/// the confirmation, whose answer is awaited for at most the pairing time-out on `clock`. Gives
/// what the phone saw once it has nothing more to do.
Awaitable<PhoneView> playQR(SimulatedPhone& phone, QRScript script, Sleeper& clock);
Awaitable<PhoneView> playCode(SimulatedPhone& phone, CodeScript script, Sleeper& clock);

} // namespace velmora::test
