// The pairing messages: their known encodings, open roles, and the computer's confirmation reply.

#include "WireTestSupport.h"

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/PairingMessages.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::decodedOrFail;
using testing::encodedHex;
using testing::vectorHex;

// An empty body loses nothing inside an envelope, because the envelope's own key says which
// message it is.
TEST(PairingMessages, DefaultsEncodeToNothingButAnEnvelopeStillNamesTheCase) {
    EXPECT_EQ(encodedHex(VLPairProof{}), "");
    EXPECT_EQ(encodedHex(VLPairCommit{}), "");
    EXPECT_EQ(encodedHex(VLPairNonce{}), "");
    EXPECT_EQ(encodedHex(VLPairReveal{}), "");
    EXPECT_EQ(encodedHex(VLPairConfirm{}), "");
    EXPECT_EQ(encodedHex(VLUnpair{}), "");
    EXPECT_EQ(encodedHex(VLBusy{}), "");
    EXPECT_EQ(encodedHex(VLSwitchRequest{}), "");

    VLEnvelope unpair;
    unpair.mutable_unpair();
    // CA 01 is the key 202 = 25 * 8 + 2, so field 25, and 00 is the length of the empty body.
    // Those three bytes are the whole unpair message.
    EXPECT_EQ(encodedHex(unpair), vectorHex("CA 01 00"));
}

TEST(PairingMessages, KnownEncodings) {
    VLPairProof proof;
    proof.set_role(VLPairProof::MAC);
    // The length is given explicitly because the value is raw bytes, not text that ends at a zero.
    proof.set_sid(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(encodedHex(proof), vectorHex("08 01 12 08 01 02 03 04 05 06 07 08"));
    proof.set_proof(std::string(32, '\x5A'));
    // Builds the expected 32 proof bytes. They follow 1A 20, which is field 3 with length 0x20 =
    // 32.
    std::string proofHex;
    for (int i = 0; i < 32; ++i)
        proofHex += " 5A";
    EXPECT_EQ(encodedHex(proof), vectorHex("08 01 12 08 01 02 03 04 05 06 07 08 1A 20" + proofHex));

    VLPairConfirm confirm;
    confirm.set_accepted(true);
    confirm.set_display_name("PC");
    confirm.set_model("Computer");
    // The bool comes first as 08 01, then "PC" with length 2 in field 2 and "Computer" with length
    // 8 in field 3.
    EXPECT_EQ(encodedHex(confirm), vectorHex("08 01 12 02 50 43 1A 08 43 6F 6D 70 75 74 65 72"));

    VLBusy busy;
    busy.set_active_mac_name("Desk");
    EXPECT_EQ(encodedHex(busy), vectorHex("0A 04 44 65 73 6B"));
    EXPECT_EQ(decodedOrFail<VLBusy>("0A 04 44 65 73 6B"), busy);

    VLSwitchRequest request;
    request.set_requesting_mac_name("Desk");
    // These are the same bytes as the VLBusy above. The two messages differ by type and not by
    // content, so the bytes must be decoded as the right one.
    EXPECT_EQ(encodedHex(request), vectorHex("0A 04 44 65 73 6B"));
}

TEST(PairingMessages, RolesAreOpen) {
    VLPairProof unspecified;
    // The role is left unset and its zero value is not written, so the encoding begins with field
    // 2, the sid.
    unspecified.set_sid("s");
    EXPECT_EQ(encodedHex(unspecified), vectorHex("12 01 73"));

    // A role numbered 7 decodes, reports itself as unrecognized and is written back as 7. Code
    // that branches on the role must allow for such values.
    const auto seven = decodedOrFail<VLPairProof>("08 07");
    EXPECT_FALSE(isRecognized(seven.role()));
    EXPECT_EQ(rawValue(seven.role()), 7);
    EXPECT_NE(seven.role(), VLPairProof::PHONE);
    EXPECT_EQ(encodedHex(seven), "0807");

    EXPECT_EQ(allCases<VLPairProof::Role>(),
              (std::vector<VLPairProof::Role>{VLPairProof::ROLE_UNSPECIFIED, VLPairProof::MAC,
                                              VLPairProof::PHONE}));
    // These numbers go on the wire, so changing them would break pairing with a peer that uses the
    // old ones.
    EXPECT_EQ(rawValue(VLPairProof::MAC), 1);
    EXPECT_EQ(rawValue(VLPairProof::PHONE), 2);
}

TEST(PairingMessages, TextThatIsNotUtf8FailsTheWholeEnvelope) {
    // D2 01 is envelope field 26 and carries a string that holds just 0xFF, a byte that UTF-8 does
    // not use.
    EXPECT_FALSE(decodeEnvelope(testing::hexBytes("D2 01 03 0A 01 FF")).has_value());
    // C2 01 is envelope field 24. Its string is the lone byte C3, which starts a two-byte UTF-8
    // sequence that has no second byte.
    EXPECT_FALSE(decodeEnvelope(testing::hexBytes("C2 01 03 12 01 C3")).has_value());
}

TEST(PairConfirmReply, AcceptedOnlyWhenBothSidesAccept) {
    struct Case {
        bool mac;
        bool phone;
        bool sent;
    };
    // All four combinations of the two answers; the reply accepts in the first one alone.
    for (const auto& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                          Case{false, false, false}}) {
        VLPairConfirm phone;
        phone.set_accepted(c.phone);
        // The phone's message has a name of its own, so the checks below show that the reply
        // carries the computer's name and not an echo of the phone's.
        phone.set_display_name("Pixel");
        const auto reply = makePairConfirmReply(c.mac, phone, "PC", "Computer");
        EXPECT_EQ(reply.accepted(), c.sent) << c.mac << c.phone;
        EXPECT_EQ(reply.display_name(), "PC");
        EXPECT_EQ(reply.model(), "Computer");
    }
}

} // namespace
} // namespace velmora
