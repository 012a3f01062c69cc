/*
 * Pairs the computer with a scripted phone over an in-memory connection, either through the secret
 * in a QR code or through a number compared on both screens, and checks which key or failure comes
 * out. A test starts the computer's exchange and usually the phone's script as separate tasks on
 * one harness, then runs it or advances its manual clock so that the two can answer each other,
 * and only then reads the results. An exchange leaves its session closed, so each further one gets
 * a rig of its own. The rigs of one test share the fixture's random source, whose position carries
 * over from one to the next.
 */
#include "VelmoraSession/MacPairing.h"

#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraTransport/TransportError.h"

#include "CountingRandom.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/PairingPhoneScript.h"
#include "Support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <numeric>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

Fingerprint fingerprintFrom(std::uint8_t first) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return Fingerprint(bytes);
}

Bytes nonceFrom(std::uint8_t first) {
    Bytes nonce(PairingCrypto::nonceBytes);
    std::iota(nonce.begin(), nonce.end(), first);
    return nonce;
}

// The two keys differ at every position, so a proof or key derivation that takes them in the wrong
// order does not match.
const Fingerprint macKey = fingerprintFrom(1);
const Fingerprint phoneKey = fingerprintFrom(101);

// The computer's RPC session over one end of an in-memory connection and the simulated phone on the
// other, both on one harness and its manual clock.
struct Rig {
    // Declared first, so destroyed last: the session, the phone and the pairing are all built on
    // its executor or clock.
    test::AsyncHarness h;
    test::MemoryStreamPair link = test::MemoryStreamPair::make();
    std::shared_ptr<RPCSession> rpc = RPCSession::create(
        h.executor, std::make_shared<EnvelopeConnection>(h.executor, link.local), h.clock, std::nullopt);
    std::shared_ptr<test::SimulatedPhone> phone =
        test::SimulatedPhone::create(h.executor, link.remote, h.clock);
    MacPairing pairing;

    explicit Rig(RandomSource& random) : pairing(macKey, "Desk", "Computer", random, h.clock) {
        phone->start();
    }
    // The phone and all tasks are stopped while the members still exist; the tasks reach the
    // pairing and the session through this rig, and the pairing, declared last, is the first
    // member to go.
    ~Rig() {
        phone->stop();
        h.stopAll();
    }

    // The task goes on after this call has returned, so it keeps its own copy of the payload; the
    // confirm function and the scripts below are copied for the same reason.
    auto pairWithQR(const QRPayload& qr) {
        return h.start([this, qr]() { return pairing.pairWithQR(rpc, phoneKey, qr); });
    }
    auto pairWithCode(MacPairing::ConfirmCode confirm) {
        return h.start([this, confirm]() { return pairing.pairWithCode(rpc, phoneKey, confirm); });
    }
    auto play(test::QRScript script) {
        return h.start([this, script]() { return test::playQR(*phone, script, h.clock); });
    }
    auto play(test::CodeScript script) {
        return h.start([this, script]() { return test::playCode(*phone, script, h.clock); });
    }

    // Every exchange ends by closing its session as "local".
    void expectClosedLocally() {
        // The result can be there before the close has finished, so the harness runs once more
        // before the session is examined.
        h.run();
        EXPECT_EQ(rpc->closeReason(), CloseReason::local);
        EXPECT_TRUE(link.local->isClosed());
    }
};

// Makes a user who answers at once. The code is written to shown only when the question is really
// asked, so an empty shown afterwards means the user never saw a code; the variable has to outlive
// the exchange.
MacPairing::ConfirmCode answering(bool yes, std::optional<std::uint32_t>* shown = nullptr) {
    return [yes, shown](std::uint32_t code) -> Awaitable<bool> {
        if (shown) *shown = code;
        co_return yes;
    };
}

class MacPairingTest : public ::testing::Test {
protected:
    // The order of these members matters: the QR code is drawn from the random source before any
    // pairing uses it, and the nonce expected in the code test depends on how many bytes are gone
    // by then.
    test::CountingRandom random{200};
    QRPayload qr = QRPayload::generate("Desk", macKey, random);
    Rig r{random};

    // The fields left at their defaults make a phone that proves itself and says yes, so a failure
    // test changes only the step it is about.
    test::QRScript qrScript() const { return {{phoneKey, macKey}, qr.secret}; }
    static test::CodeScript codeScript() { return {{phoneKey, macKey}, nonceFrom(50)}; }
};

} // namespace

TEST_F(MacPairingTest, QRSuccessGivesTheKeyBothSidesDerive) {
    auto result = r.pairWithQR(qr);
    auto seen = r.play(qrScript());
    r.h.run();
    ASSERT_TRUE(result->done && seen->done);
    // Two layers: the outer value is what the task returned, the inner one says whether the
    // pairing succeeded. A failed pairing is still a task that finished normally.
    ASSERT_TRUE(result->value->has_value());
    const auto& outcome = **result->value;
    EXPECT_EQ(outcome.kPair, PairingCrypto::kPairFromQRSecret(qr.secret, macKey.bytes(), phoneKey.bytes()));
    EXPECT_EQ(outcome.kPair, seen->value->kPair);
    EXPECT_EQ(outcome.phoneName, "Pixel");
    EXPECT_EQ(outcome.phoneModel, "Pixel 8");
    EXPECT_EQ(outcome.phoneFingerprint, phoneKey);
    // The phone checked the computer's proof and heard its yes, name and model. The phone's proof
    // carried a sid other than the code's, which is not examined.
    EXPECT_TRUE(seen->value->macProofValid);
    ASSERT_TRUE(seen->value->macConfirm);
    EXPECT_TRUE(seen->value->macConfirm->accepted());
    EXPECT_EQ(seen->value->macConfirm->display_name(), "Desk");
    EXPECT_EQ(seen->value->macConfirm->model(), "Computer");
    // The proof request carried the code's sid.
    const auto sent = r.phone->received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(toBytes(sent.front().pair_proof().sid()), qr.sid);
    r.expectClosedLocally();
}

TEST_F(MacPairingTest, QRFailureTable) {
    using A = test::ProofAnswer;
    using F = MacPairingFailure;
    struct Case {
        const char* name;
        A answer;
        std::string detail;
        bool phoneSays;
        F expected;
    };
    // The phone's yes is set in every row but the first, to show that it cannot outweigh a bad
    // proof or an error. The error detail is matched exactly: "max_paired" means the phone is
    // full, while the same word in capitals is an ordinary rejection.
    const Case cases[] = {
        {"phone declines", A::proof, "", false, F::declinedOnPhone},
        {"wrong role", A::wrongRole, "", true, F::badPhoneProof},
        {"unset role", A::unsetRole, "", true, F::badPhoneProof},
        {"bad proof", A::badProof, "", true, F::badPhoneProof},
        {"max paired", A::error, "max_paired", true, F::phoneFull},
        {"max paired in capitals", A::error, "MAX_PAIRED", true, F::rejected},
        {"other error", A::error, "busy", true, F::rejected},
        {"wrong reply body", A::otherBody, "", true, F::protocolError},
    };
    for (const auto& c : cases) {
        Rig rig(random);
        auto script = qrScript();
        script.answer = c.answer;
        script.errorDetail = c.detail;
        script.confirm = c.phoneSays;
        auto result = rig.pairWithQR(qr);
        auto seen = rig.play(script);
        rig.h.run();
        ASSERT_TRUE(result->done) << c.name;
        EXPECT_EQ(*result->value, std::unexpected(c.expected)) << c.name;
        EXPECT_EQ(rig.rpc->closeReason(), CloseReason::local) << c.name;
        if (c.expected == F::declinedOnPhone) {
            // The computer still answers, with no.
            ASSERT_TRUE(seen->value->macConfirm) << c.name;
            EXPECT_FALSE(seen->value->macConfirm->accepted()) << c.name;
        }
    }
}

TEST_F(MacPairingTest, QRPhoneThatStopsAnsweringEndsAtItsTimeOut) {
    struct Case {
        const char* name;
        std::function<void(test::QRScript&)> silence;
        std::chrono::milliseconds limit;
        MacPairingFailure expected;
    };
    const Case cases[] = {
        // An unanswered proof request ends with the request time-out and counts as a rejection.
        {"proof unanswered", [](auto& script) { script.answer = test::ProofAnswer::silence; }, 10s,
         MacPairingFailure::rejected},
        {"confirmation missing", [](auto& script) { script.confirm.reset(); }, 120s,
         MacPairingFailure::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(random);
        auto script = qrScript();
        c.silence(script);
        auto result = rig.pairWithQR(qr);
        rig.play(script);
        // The in-memory exchange takes no time on the manual clock, so both limits count from
        // zero: the proof request is still open at 9,999 ms and ends at 10,000, the wait for the
        // confirmation at 120,000.
        rig.h.advance(c.limit - 1ms);
        EXPECT_FALSE(result->done);
        rig.h.advance(1ms);
        ASSERT_TRUE(result->done);
        EXPECT_EQ(*result->value, std::unexpected(c.expected));
        rig.expectClosedLocally();
    }
}

TEST_F(MacPairingTest, QRWaitForTheConfirmationEndsAsTimedOutOrCancelled) {
    // The session ends (timed out), or the waiting task is cancelled (not a failure), while the
    // computer waits for the phone; the session is closed either way.
    for (const bool cancel : {false, true}) {
        Rig rig(random);
        auto script = qrScript();
        script.confirm.reset();
        auto result = rig.pairWithQR(qr);
        auto seen = rig.play(script);
        // Brings both sides to rest after the proofs: the phone's script has ended with no
        // confirmation to send, and the computer is left waiting for one.
        rig.h.run();
        ASSERT_TRUE(seen->done);
        if (cancel)
            rig.h.stopAll();
        else
            rig.phone->close();
        rig.h.run();
        ASSERT_TRUE(result->done) << cancel;
        if (cancel) {
            EXPECT_TRUE(result->wasCancelled());
        } else {
            EXPECT_EQ(*result->value, std::unexpected(MacPairingFailure::timedOut));
        }
        // Cancelling makes the computer close the session itself, so the reason is local; in the
        // other case the phone's close is what the session records.
        EXPECT_EQ(rig.rpc->closeReason(), cancel ? CloseReason::local : CloseReason::peerClosed) << cancel;
    }
}

TEST_F(MacPairingTest, QRSomethingElseInsteadOfTheConfirmationIsAProtocolError) {
    auto script = qrScript();
    script.sendOtherInsteadOfConfirm = true;
    auto result = r.pairWithQR(qr);
    r.play(script);
    // The clock does not move here, so the failure comes from the unexpected message itself and
    // not from the 120 s limit running out.
    r.h.run();
    ASSERT_TRUE(result->done);
    EXPECT_EQ(*result->value, std::unexpected(MacPairingFailure::protocolError));
}

TEST_F(MacPairingTest, UnprovenPhoneIsNeverPaired) {
    // A peer that did not scan this code (another secret) can neither check the computer's proof
    // nor make its own: no pairing key comes out, and its yes changes nothing.
    auto script = qrScript();
    // Replaces the secret on the phone's side only; the computer still works with the one from the
    // code.
    script.secret = Bytes(16, 0xEE);
    auto result = r.pairWithQR(qr);
    auto seen = r.play(script);
    r.h.run();
    ASSERT_TRUE(result->done);
    EXPECT_FALSE(seen->value->macProofValid);
    EXPECT_EQ(*result->value, std::unexpected(MacPairingFailure::rejected));
    r.expectClosedLocally();

    // Nor does a peer that answers the computer's proof with one made under another secret.
    Rig rig(random);
    // This phone skips checking the computer's proof and always answers with its own, so the
    // computer's check of that answer is what decides. The script is captured by reference and
    // outlives the rig, which is declared after it.
    rig.phone->on(VLEnvelope::kPairProof, [&script](const VLEnvelope&) {
        VLEnvelope reply;
        auto* proof = reply.mutable_pair_proof();
        proof->set_role(VLPairProof::PHONE);
        proof->set_proof(std::string(asText(
            PairingCrypto::pairProof(script.secret, PairRole::phone, macKey.bytes(), phoneKey.bytes()))));
        return test::PhoneAction::reply(std::move(reply));
    });
    auto second = rig.pairWithQR(qr);
    // The yes is sent without waiting for the proofs and must not rescue the exchange.
    rig.h.start([&]() { return rig.phone->send(test::pairConfirm({phoneKey, macKey}, true)); });
    rig.h.run();
    ASSERT_TRUE(second->done);
    EXPECT_EQ(*second->value, std::unexpected(MacPairingFailure::badPhoneProof));
    EXPECT_EQ(rig.rpc->closeReason(), CloseReason::local);
}

TEST_F(MacPairingTest, ConfirmationThatCannotBeSentIsAFailure) {
    auto script = qrScript();
    script.confirm.reset();
    auto result = r.pairWithQR(qr);
    auto seen = r.play(script);
    // Takes both sides past the proofs while writing still works. Writes are made to fail only
    // after this, so the failure hits the computer's confirmation and not its proof request.
    r.h.run();
    ASSERT_TRUE(seen->done);
    // The phone says yes, but the computer's yes can no longer be written.
    r.link.local->failWritesAfter(0, std::make_exception_ptr(TransportError::closed()));
    r.h.start([this]() { return r.phone->send(test::pairConfirm({phoneKey, macKey}, true)); });
    r.h.run();
    ASSERT_TRUE(result->done);
    EXPECT_EQ(*result->value, std::unexpected(MacPairingFailure::protocolError));
}

TEST_F(MacPairingTest, CodeSuccessShowsTheSameCodeOnBothScreens) {
    std::optional<std::uint32_t> shown;
    auto result = r.pairWithCode(answering(true, &shown));
    auto seen = r.play(codeScript());
    r.h.run();
    ASSERT_TRUE(result->done && seen->done);
    ASSERT_TRUE(result->value->has_value());
    ASSERT_TRUE(shown && seen->value->code);
    EXPECT_EQ(*shown, *seen->value->code);
    // The code has at most six decimal digits.
    EXPECT_LT(*shown, 1'000'000u);
    // The computer's nonce is the next 32 bytes of its random source.
    EXPECT_EQ(seen->value->nMac, nonceFrom(224));
    const auto& outcome = **result->value;
    EXPECT_EQ(outcome.kPair, seen->value->kPair);
    EXPECT_EQ(outcome.kPair, PairingCrypto::kPairFromNonces(nonceFrom(224), nonceFrom(50), macKey.bytes(),
                                                            phoneKey.bytes()));
    EXPECT_EQ(outcome.phoneFingerprint, phoneKey);
    EXPECT_EQ(outcome.phoneName, "Pixel");
    ASSERT_TRUE(seen->value->macConfirm);
    EXPECT_TRUE(seen->value->macConfirm->accepted());
    // The commitment got no reply: the phone received the nonce request and the answer to its
    // confirmation, nothing else.
    const auto received = r.phone->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].has_pair_nonce());
    // Zero marks the nonce request as a message of its own and not a reply to the phone's
    // commitment.
    EXPECT_EQ(received[0].reply_to(), 0u);
    EXPECT_TRUE(received[1].has_pair_confirm());
    r.expectClosedLocally();
}

TEST_F(MacPairingTest, CodeFailureTable) {
    using A = test::NonceAnswer;
    using F = MacPairingFailure;
    struct Case {
        const char* name;
        bool sendCommit;
        A answer;
        std::string detail;
        bool phoneSays;
        bool userSays;
        F expected;
        bool userAsked;
    };
    // When both decline, the phone's no is the one reported. A full phone has no failure of its
    // own here: "max_paired" ends as a protocol error, unlike in the QR exchange. The last four
    // rows fail before there is a code to compare, so the user is never asked, although the answer
    // is set to yes.
    const Case cases[] = {
        {"user declines", true, A::reveal, "", true, false, F::declinedOnMac, true},
        {"phone declines", true, A::reveal, "", false, true, F::declinedOnPhone, true},
        {"both decline", true, A::reveal, "", false, false, F::declinedOnPhone, true},
        {"commitment mismatch", true, A::wrongReveal, "", true, true, F::commitmentMismatch, false},
        {"max paired", true, A::error, "max_paired", true, true, F::protocolError, false},
        {"wrong reply body", true, A::otherBody, "", true, true, F::protocolError, false},
        {"no commitment first", false, A::reveal, "", true, true, F::protocolError, false},
    };
    for (const auto& c : cases) {
        Rig rig(random);
        auto script = codeScript();
        script.sendCommit = c.sendCommit;
        script.answer = c.answer;
        script.errorDetail = c.detail;
        script.confirm = c.phoneSays;
        std::optional<std::uint32_t> shown;
        auto result = rig.pairWithCode(answering(c.userSays, &shown));
        auto seen = rig.play(script);
        rig.h.run();
        ASSERT_TRUE(result->done) << c.name;
        EXPECT_EQ(*result->value, std::unexpected(c.expected)) << c.name;
        EXPECT_EQ(shown.has_value(), c.userAsked) << c.name;
        EXPECT_EQ(rig.rpc->closeReason(), CloseReason::local) << c.name;
        if (c.userAsked) {
            // The computer answers the phone's confirmation with yes only when both said yes.
            ASSERT_TRUE(seen->value->macConfirm) << c.name;
            EXPECT_FALSE(seen->value->macConfirm->accepted()) << c.name;
        }
    }
}

TEST_F(MacPairingTest, CodeSessionClosingBeforeTheCommitmentIsAProtocolError) {
    auto result = r.pairWithCode(answering(true));
    // Lets the computer reach its wait for the commitment before the phone closes. A session that
    // ends at this point is a protocol error, whereas one that ends during the QR wait for the
    // confirmation counts as timed out.
    r.h.run();
    r.phone->close();
    r.h.run();
    ASSERT_TRUE(result->done);
    EXPECT_EQ(*result->value, std::unexpected(MacPairingFailure::protocolError));
}

TEST_F(MacPairingTest, CodeWaitsForThePhoneAreBounded) {
    // No commitment ever comes.
    auto result = r.pairWithCode(answering(true));
    // No script is played, so the phone stays silent; the wait lasts 119 + 1 = 120 s.
    r.h.advance(119s);
    EXPECT_FALSE(result->done);
    r.h.advance(1s);
    ASSERT_TRUE(result->done);
    EXPECT_EQ(*result->value, std::unexpected(MacPairingFailure::timedOut));

    // The user said yes, but the phone's confirmation never comes.
    Rig rig(random);
    auto script = codeScript();
    script.confirm.reset();
    auto late = rig.pairWithCode(answering(true));
    rig.play(script);
    rig.h.advance(119s);
    EXPECT_FALSE(late->done);
    rig.h.advance(1s);
    ASSERT_TRUE(late->done);
    EXPECT_EQ(*late->value, std::unexpected(MacPairingFailure::timedOut));
}

TEST_F(MacPairingTest, CodeConfirmationSentEarlyIsReadAfterTheUsersAnswer) {
    // The user takes 30 s to compare; the phone's yes arrives at once and waits.
    bool asked = false;
    // The 30 s pass on the rig's manual clock, so the user's answer comes only when the test
    // advances it.
    auto slowUser = [this, &asked](std::uint32_t) -> Awaitable<bool> {
        asked = true;
        co_await r.h.clock.sleep(30s);
        co_return true;
    };
    auto result = r.pairWithCode(slowUser);
    auto seen = r.play(codeScript());
    r.h.advance(29s);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(result->done);
    EXPECT_FALSE(seen->done); // the phone still waits for the computer's answer
    // The one queued request is the phone's confirmation: it is kept, neither read nor dropped,
    // until the user has answered.
    EXPECT_EQ(r.rpc->requests().size(), 1u);
    r.h.advance(1s);
    ASSERT_TRUE(result->done && seen->done);
    ASSERT_TRUE(result->value->has_value());
    ASSERT_TRUE(seen->value->macConfirm);
    EXPECT_TRUE(seen->value->macConfirm->accepted());
}
