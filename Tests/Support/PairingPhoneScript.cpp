/*
 * Plays the phone's half of the QR and code pairing exchanges. Each exchange first registers an
 * answer script on the simulated phone, then waits for the computer's request, and goes on to the
 * user's confirmation only when the scripted answer was the regular one. The answer script and the
 * exchange share one PhoneNotes: the script writes what the computer sent, and the exchange reads
 * it to carry on and returns it as the result. A separate parser turns the text of a QR code back
 * into its fields.
 */
#include "Support/PairingPhoneScript.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraTransport/RPCSession.h"

namespace velmora::test {

namespace {

std::string bytesField(ByteView bytes) {
    return std::string(asText(bytes));
}

// Waits until the phone has received an envelope of `kind`; false when its stream ended first.
Awaitable<bool> receivedOne(SimulatedPhone& phone, VLEnvelope::BodyCase kind) {
    for (;;) {
        auto envelope = co_await phone.nextReceived();
        if (!envelope) co_return false;
        if (envelope->body_case() == kind) co_return true;
    }
}

// Sends the phone's confirmation and notes the computer's answer, and the key when both said yes.
Awaitable<void> confirm(SimulatedPhone& phone, const PhoneIdentity& identity, bool accepted, Sleeper& clock,
                        PhoneNotes& notes, const std::function<Bytes()>& key) {
    // Nothing is sent until withTimeout calls this. It holds the phone and the identity by
    // reference, so both must live until confirm has finished.
    auto ask = [&phone, &identity, accepted]() { return phone.request(pairConfirm(identity, accepted)); };
    std::optional<VLEnvelope> reply;
    try {
        reply = co_await withTimeout(clock, RPCTimeouts::pairing, std::move(ask));
    } catch (...) {
        // The computer went away: no answer to note.
    }
    // An exception above or a reply with another body leaves macConfirm unset. A refusal looks
    // different: macConfirm is then set, with accepted false, and only kPair stays empty.
    if (!reply || !reply->has_pair_confirm()) co_return;
    const auto answer = reply->pair_confirm();
    notes.change([&](PhoneView& view) {
        view.macConfirm = answer;
        // key runs while PhoneNotes holds its lock, so it must not call view or change on the same
        // notes: the mutex is not recursive.
        if (accepted && answer.accepted()) view.kPair = key();
    });
}

// Undoes form encoding: "My+Mac%21" becomes "My Mac!". Gives nothing when an escape is cut short
// or its two characters are not hex digits.
std::optional<std::string> formDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // Both digits must be present: "%41" passes (2 < 3), "%4" fails (2 >= 2).
            if (i + 2 >= text.size()) return std::nullopt;
            auto byte = fromHex(text.substr(i + 1, 2));
            if (!byte) return std::nullopt;
            out.push_back(static_cast<char>((*byte)[0]));
            // Skips the two digits; the loop's own step then moves past the last of them.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

// Fields may come in any order, unknown keys are ignored, and the last of a repeated key wins.
std::optional<ScannedCode> scan(std::string_view uri) {
    constexpr std::string_view prefix = "velmora://pair?";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    std::optional<std::string> version, name, fp, secret, sid;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const auto pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto eq = pair.find('=');
        // An empty field, as in "v=1&&n=x", has no equals sign and rejects the whole text, while a
        // single trailing ampersand is accepted.
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = pair.substr(0, eq);
        // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of the value and
        // does not act as a separator.
        auto value = formDecoded(pair.substr(eq + 1));
        if (!value) return std::nullopt;
        if (key == "v") version = value;
        if (key == "n") name = value;
        if (key == "fp") fp = value;
        if (key == "s") secret = value;
        if (key == "sid") sid = value;
    }
    // An absent version also compares unequal to "1", so it needs no check of its own.
    if (version != "1" || !name || !fp || !secret || !sid) return std::nullopt;
    auto fpBytes = fromBase64URL(*fp);
    auto secretBytes = fromBase64URL(*secret);
    if (!fpBytes || !secretBytes) return std::nullopt;
    return ScannedCode{*name, *fpBytes, *secretBytes, *sid};
}

VLEnvelope pairCommit(ByteView nPhone) {
    VLEnvelope envelope;
    // Only the commitment goes out here. The nonce itself follows in answerNonce, so both must be
    // given the same nPhone.
    envelope.mutable_pair_commit()->set_commitment(bytesField(PairingCrypto::commitment(nPhone)));
    return envelope;
}

VLEnvelope pairConfirm(const PhoneIdentity& identity, bool accepted) {
    VLEnvelope envelope;
    auto* confirm = envelope.mutable_pair_confirm();
    confirm->set_accepted(accepted);
    confirm->set_display_name(identity.name);
    confirm->set_model(identity.model);
    return envelope;
}

VLEnvelope unrelatedNotice() {
    VLEnvelope envelope;
    // Calling the mutable accessor is enough to select the body, although no field in it is set.
    envelope.mutable_unpair();
    return envelope;
}

SimulatedPhone::Script answerProof(QRScript script, std::shared_ptr<PhoneNotes> notes) {
    return [script = std::move(script), notes = std::move(notes)](const VLEnvelope& received) {
        const auto& id = script.identity;
        const auto& theirs = received.pair_proof();
        // The role field is compared separately because the verification below is told
        // PairRole::mac whatever the message says.
        const bool valid = theirs.role() == VLPairProof::MAC &&
                           PairingCrypto::verifyPairProof(asBytes(theirs.proof()), script.secret,
                                                          PairRole::mac, id.mac.bytes(), id.phone.bytes());
        notes->change([valid](PhoneView& view) { view.macProofValid = valid; });
        if (!valid) return PhoneAction::replyError(v1::UNAUTHORIZED, "bad_proof");

        // Made before the switch, so the wrong-role cases keep the right bytes and badProof can
        // alter them.
        Bytes proof =
            PairingCrypto::pairProof(script.secret, PairRole::phone, id.mac.bytes(), id.phone.bytes());
        VLEnvelope reply;
        auto* mine = reply.mutable_pair_proof();
        mine->set_role(VLPairProof::PHONE);
        mine->set_sid("phone's own sid");
        switch (script.answer) {
        case ProofAnswer::proof:
            break;
        case ProofAnswer::wrongRole:
            mine->set_role(VLPairProof::MAC);
            break;
        case ProofAnswer::unsetRole:
            mine->set_role(VLPairProof::ROLE_UNSPECIFIED);
            break;
        case ProofAnswer::badProof:
            // One flipped bit keeps the length, so the proof can be refused only for its content.
            proof[0] ^= 0x01;
            break;
        case ProofAnswer::error:
            return PhoneAction::replyError(v1::CONFLICT, script.errorDetail);
        case ProofAnswer::otherBody: {
            VLEnvelope other;
            other.mutable_pair_reveal()->set_nonce("not a proof");
            return PhoneAction::reply(std::move(other));
        }
        case ProofAnswer::silence:
            return PhoneAction::ignore();
        }
        mine->set_proof(bytesField(proof));
        return PhoneAction::reply(std::move(reply));
    };
}

SimulatedPhone::Script answerNonce(CodeScript script, std::shared_ptr<PhoneNotes> notes) {
    return [script = std::move(script), notes = std::move(notes)](const VLEnvelope& received) {
        const auto& id = script.identity;
        const Bytes nMac = toBytes(received.pair_nonce().nonce());
        // Noted for every kind of answer; playCode later derives the key from it.
        notes->change([&](PhoneView& view) { view.nMac = nMac; });
        VLEnvelope reply;
        switch (script.answer) {
        case NonceAnswer::reveal: {
            const auto code = PairingCrypto::sas(id.mac.bytes(), id.phone.bytes(), nMac, script.nPhone);
            // Noted before the reveal is returned, so the code is already there when the computer
            // can react to it.
            notes->change([code](PhoneView& view) { view.code = code; });
            reply.mutable_pair_reveal()->set_nonce(bytesField(script.nPhone));
            break;
        }
        case NonceAnswer::wrongReveal: {
            Bytes other = script.nPhone;
            // The changed nonce no longer matches the commitment sent earlier, and no code is
            // noted for it.
            other[0] ^= 0x01;
            reply.mutable_pair_reveal()->set_nonce(bytesField(other));
            break;
        }
        case NonceAnswer::error:
            return PhoneAction::replyError(v1::CONFLICT, script.errorDetail);
        case NonceAnswer::otherBody:
            reply.mutable_pair_commit()->set_commitment("not a reveal");
            break;
        }
        return PhoneAction::reply(std::move(reply));
    };
}

Awaitable<PhoneView> playQR(SimulatedPhone& phone, QRScript script, Sleeper& clock) {
    auto notes = std::make_shared<PhoneNotes>();
    // The script is passed as a copy because the exchange still reads its own below.
    phone.on(VLEnvelope::kPairProof, answerProof(script, notes));
    const bool asked = co_await receivedOne(phone, VLEnvelope::kPairProof);
    if (!asked) co_return notes->view();
    if (script.answer != ProofAnswer::proof || !notes->view().macProofValid) co_return notes->view();

    // Tested first because confirm is true by default and would otherwise win.
    if (script.sendOtherInsteadOfConfirm) {
        co_await phone.send(unrelatedNotice());
    } else if (script.confirm) {
        const auto& id = script.identity;
        auto key = [&] {
            return PairingCrypto::kPairFromQRSecret(script.secret, id.mac.bytes(), id.phone.bytes());
        };
        // Must be awaited in place: the function object made from key is a temporary that lives
        // only until this statement ends.
        co_await confirm(phone, id, *script.confirm, clock, *notes, key);
    }
    co_return notes->view();
}

Awaitable<PhoneView> playCode(SimulatedPhone& phone, CodeScript script, Sleeper& clock) {
    auto notes = std::make_shared<PhoneNotes>();
    // Registered before the commitment is sent, since the computer may answer that with its nonce
    // at once.
    phone.on(VLEnvelope::kPairNonce, answerNonce(script, notes));
    if (!script.sendCommit) {
        co_await phone.send(unrelatedNotice());
        co_return notes->view();
    }
    co_await phone.send(pairCommit(script.nPhone));
    const bool asked = co_await receivedOne(phone, VLEnvelope::kPairNonce);
    if (!asked) co_return notes->view();
    // This tests whether confirm holds a value, not what it is: a confirm of false goes on and
    // sends a refusal.
    if (script.answer != NonceAnswer::reveal || !script.confirm) co_return notes->view();

    const auto& id = script.identity;
    // Copied out beforehand, because key runs under the notes' lock and could not call view there.
    const Bytes nMac = notes->view().nMac;
    auto key = [&] {
        return PairingCrypto::kPairFromNonces(nMac, script.nPhone, id.mac.bytes(), id.phone.bytes());
    };
    co_await confirm(phone, id, *script.confirm, clock, *notes, key);
    co_return notes->view();
}

} // namespace velmora::test
