// The control envelope: its numbers, every body case with its field number and message type, how
// cases are read, written, merged and replaced, and what happens to fields it does not define.

#include "WireTestSupport.h"

#include "VelmoraProtocol/Envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace velmora {
namespace {

using testing::encodedHex;
using testing::hexBytes;
using testing::vectorHex;

// One row of the body table. The number and type name are written out by hand, so they check the
// schema instead of repeating it. Calling select makes the case current, and describeCase reads
// that case back through its own accessor to name the message type.
struct BodyCase {
    int number;
    const char* messageType;
    std::function<void(VLEnvelope&)> select;
    std::function<std::string(const VLEnvelope&)> describeCase;
};

// A macro because the field name is pasted into an accessor name, which a function cannot do. The
// type is a separate argument since it does not always follow from the field: error holds a
// VLErrorReply, and delete_ carries an underscore because delete is a keyword.
#define VELMORA_BODY_CASE(number, field, type)                                                               \
    BodyCase {                                                                                               \
        number, type, [](VLEnvelope& e) { e.mutable_##field(); },                                            \
            [](const VLEnvelope& e) { return describe(e.field()); }                                          \
    }

// Built at the first call and shared by reference afterwards. A new body case needs a row here and
// a higher count in the test below, and its number must leave the list of numbers that are not
// envelope fields if it stands there.
const std::vector<BodyCase>& bodyCases() {
    static const std::vector<BodyCase> cases{
        VELMORA_BODY_CASE(10, hello, "VLHello"),
        VELMORA_BODY_CASE(11, hello_ack, "VLHelloAck"),
        VELMORA_BODY_CASE(12, ping, "VLPing"),
        VELMORA_BODY_CASE(13, pong, "VLPong"),
        VELMORA_BODY_CASE(14, error, "VLErrorReply"),
        VELMORA_BODY_CASE(15, bye, "VLBye"),
        VELMORA_BODY_CASE(16, clock_sync_request, "VLClockSyncRequest"),
        VELMORA_BODY_CASE(17, clock_sync_reply, "VLClockSyncReply"),
        VELMORA_BODY_CASE(18, feature_resync, "VLFeatureResync"),
        VELMORA_BODY_CASE(19, bulk_attach, "VLBulkAttach"),
        VELMORA_BODY_CASE(20, pair_proof, "VLPairProof"),
        VELMORA_BODY_CASE(21, pair_commit, "VLPairCommit"),
        VELMORA_BODY_CASE(22, pair_nonce, "VLPairNonce"),
        VELMORA_BODY_CASE(23, pair_reveal, "VLPairReveal"),
        VELMORA_BODY_CASE(24, pair_confirm, "VLPairConfirm"),
        VELMORA_BODY_CASE(25, unpair, "VLUnpair"),
        VELMORA_BODY_CASE(26, busy, "VLBusy"),
        VELMORA_BODY_CASE(27, switch_request, "VLSwitchRequest"),
        VELMORA_BODY_CASE(40, link_open, "VLLinkOpen"),
        VELMORA_BODY_CASE(41, link_open_ack, "VLLinkOpenAck"),
        VELMORA_BODY_CASE(100, notification_posted, "VLNotificationPosted"),
        VELMORA_BODY_CASE(101, notification_removed, "VLNotificationRemoved"),
        VELMORA_BODY_CASE(102, notification_snapshot, "VLNotificationSnapshot"),
        VELMORA_BODY_CASE(103, app_icon, "VLAppIcon"),
        VELMORA_BODY_CASE(104, notification_action, "VLNotificationAction"),
        VELMORA_BODY_CASE(105, notification_action_result, "VLNotificationActionResult"),
        VELMORA_BODY_CASE(106, notification_filter_update, "VLNotificationFilterUpdate"),
        VELMORA_BODY_CASE(107, app_icon_request, "VLAppIconRequest"),
        VELMORA_BODY_CASE(200, clip_push, "VLClipPush"),
        VELMORA_BODY_CASE(201, clip_ack, "VLClipAck"),
        VELMORA_BODY_CASE(202, clip_state, "VLClipState"),
        VELMORA_BODY_CASE(300, mirror_start, "VLMirrorStart"),
        VELMORA_BODY_CASE(301, mirror_started, "VLMirrorStarted"),
        VELMORA_BODY_CASE(302, mirror_stop, "VLMirrorStop"),
        VELMORA_BODY_CASE(303, mirror_stopped, "VLMirrorStopped"),
        VELMORA_BODY_CASE(304, mirror_pause, "VLMirrorPause"),
        VELMORA_BODY_CASE(305, mirror_resume, "VLMirrorResume"),
        VELMORA_BODY_CASE(306, mirror_config_changed, "VLMirrorConfigChanged"),
        VELMORA_BODY_CASE(307, control_state, "VLControlState"),
        VELMORA_BODY_CASE(308, phone_screen_state, "VLPhoneScreenState"),
        VELMORA_BODY_CASE(400, list_dir, "VLListDir"),
        VELMORA_BODY_CASE(401, list_dir_reply, "VLListDirReply"),
        VELMORA_BODY_CASE(402, stat, "VLStat"),
        VELMORA_BODY_CASE(403, stat_reply, "VLStatReply"),
        VELMORA_BODY_CASE(404, changes, "VLChanges"),
        VELMORA_BODY_CASE(405, changes_reply, "VLChangesReply"),
        VELMORA_BODY_CASE(406, files_changed, "VLFilesChanged"),
        VELMORA_BODY_CASE(407, read_request, "VLReadRequest"),
        VELMORA_BODY_CASE(408, transfer_started, "VLTransferStarted"),
        VELMORA_BODY_CASE(409, upload_begin, "VLUploadBegin"),
        VELMORA_BODY_CASE(410, upload_commit, "VLUploadCommit"),
        VELMORA_BODY_CASE(411, mkdir, "VLMkdir"),
        VELMORA_BODY_CASE(412, rename, "VLRename"),
        VELMORA_BODY_CASE(413, move, "VLMove"),
        VELMORA_BODY_CASE(414, delete_, "VLDelete"),
        VELMORA_BODY_CASE(415, thumbnail_request, "VLThumbnailRequest"),
        VELMORA_BODY_CASE(416, file_op_reply, "VLFileOpReply"),
        VELMORA_BODY_CASE(417, roots_changed, "VLRootsChanged"),
        VELMORA_BODY_CASE(418, cancel_transfer, "VLCancelTransfer"),
        VELMORA_BODY_CASE(419, list_roots, "VLListRoots"),
        VELMORA_BODY_CASE(420, list_roots_reply, "VLListRootsReply"),
        VELMORA_BODY_CASE(421, lookup, "VLLookup"),
        VELMORA_BODY_CASE(500, camera_start, "VLCameraStart"),
        VELMORA_BODY_CASE(501, camera_started, "VLCameraStarted"),
        VELMORA_BODY_CASE(502, camera_control, "VLCameraControl"),
        VELMORA_BODY_CASE(503, camera_stop, "VLCameraStop"),
        VELMORA_BODY_CASE(504, camera_stopped, "VLCameraStopped"),
        VELMORA_BODY_CASE(600, mic_start, "VLMicStart"),
        VELMORA_BODY_CASE(601, mic_started, "VLMicStarted"),
        VELMORA_BODY_CASE(602, mic_control, "VLMicControl"),
        VELMORA_BODY_CASE(603, mic_stop, "VLMicStop"),
        VELMORA_BODY_CASE(604, mic_stopped, "VLMicStopped"),
        VELMORA_BODY_CASE(605, mic_paused, "VLMicPaused"),
        VELMORA_BODY_CASE(606, mic_resumed, "VLMicResumed"),
        VELMORA_BODY_CASE(700, system_status_request, "VLSystemStatusRequest"),
        VELMORA_BODY_CASE(701, system_status, "VLSystemStatus"),
    };
    return cases;
}

#undef VELMORA_BODY_CASE

// The key of a length-delimited field as a varint.
Bytes lengthDelimitedKey(int number) {
    Bytes out;
    // The low three bits hold wire type 2 and the rest the field number. Field 10 gives 82, the
    // single byte 52. Numbers up to 15 fit in one byte; from 16 on the key is 130 or more and
    // needs a second.
    auto key = static_cast<std::uint32_t>(number) << 3 | 2;
    while (key >= 0x80) {
        // Bit 7 says that more bytes follow. Setting it loses nothing, since the shift below
        // leaves the key's own bit 7 for the next byte. Field 302 gives 2418, written as F2 12.
        out.push_back(static_cast<std::uint8_t>(key | 0x80));
        key >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(key));
    return out;
}

TEST(EnvelopeBody, SeventySixCasesEachWithItsNumberAndMessageTypeWrittenEvenWhenEmpty) {
    std::set<int> numbers;
    for (const auto& c : bodyCases()) {
        SCOPED_TRACE(c.messageType);
        numbers.insert(c.number);
        VLEnvelope envelope;
        // Asking for the mutable body is enough to select the case, although no field in it is
        // set.
        c.select(envelope);
        EXPECT_EQ(static_cast<int>(envelope.body_case()), c.number);
        EXPECT_EQ(c.describeCase(envelope), c.messageType);

        auto expected = lengthDelimitedKey(c.number);
        // A length of zero. An empty body is still written, because which case is selected is
        // itself information the peer needs.
        expected.push_back(0x00);
        EXPECT_EQ(encodeEnvelope(envelope), expected);

        // Decodes the bytes built by hand, not the encoder's output, so each direction is checked
        // on its own.
        const auto decoded = decodeEnvelope(expected);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(static_cast<int>(decoded->body_case()), c.number);
        // Had the number been missing from the schema, decoding would still succeed and the field
        // would turn up here.
        EXPECT_EQ(unknownFields(*decoded), "");
        EXPECT_EQ(*decoded, envelope);
    }
    // The set drops duplicates, so this also proves that no two rows share a number.
    EXPECT_EQ(numbers.size(), 76u);
}

TEST(EnvelopeBody, NumbersOutsideTheBlocksAreNotEnvelopeFields) {
    // Mostly the neighbours of each block of numbers, such as 99 and 108 around 100 to 107, so a
    // block that grows by one at either end is noticed.
    for (const int number :
         {3, 9, 28, 39, 42, 99, 108, 199, 203, 299, 309, 399, 422, 499, 505, 599, 607, 699, 702}) {
        SCOPED_TRACE(number);
        auto bytes = lengthDelimitedKey(number);
        bytes.push_back(0x00);
        const auto decoded = decodeEnvelope(bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->body_case(), VLEnvelope::BODY_NOT_SET);
        EXPECT_EQ(unknownFields(*decoded), std::string(asText(bytes)));
        // An unknown field is carried along and written back byte for byte, so decoding and
        // encoding again does not lose what a peer with a larger schema sent.
        EXPECT_EQ(encodeEnvelope(*decoded), bytes);
    }
}

// The envelope comes from a function, so it is built inside the running test and not while the
// parameters are being registered. The bytes are hex text, in which spaces may separate the pairs.
struct EnvelopeVector {
    const char* name;
    std::function<VLEnvelope()> build;
    const char* bytes;
};

class EnvelopeVectors : public ::testing::TestWithParam<EnvelopeVector> {};

TEST_P(EnvelopeVectors, EncodeDecodeAndEncodeAgain) {
    const auto& v = GetParam();
    const auto envelope = v.build();
    EXPECT_EQ(encodedHex(envelope), vectorHex(v.bytes));
    // Reads the listed bytes and not the encoder's result, so a vector fails if either direction
    // departs from it.
    const auto decoded = decodeEnvelope(hexBytes(v.bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, envelope);
}

INSTANTIATE_TEST_SUITE_P(Vectors, EnvelopeVectors,
                         ::testing::Values(EnvelopeVector{"Default", [] { return VLEnvelope{}; }, ""},
                                           EnvelopeVector{"HelloWithId1",
                                                          [] {
                                                              // 08 01 is field 1, the id, as a varint; 52 00 is
                                                              // field 10 with an empty body.
                                                              VLEnvelope e;
                                                              e.set_id(1);
                                                              e.mutable_hello();
                                                              return e;
                                                          },
                                                          "08 01 52 00"},
                                           EnvelopeVector{"PongAnsweringId3",
                                                          [] {
                                                              VLEnvelope e;
                                                              e.set_id(5);
                                                              e.set_reply_to(3);
                                                              // Zero is the default and is not written, so the
                                                              // body is empty, yet the pong itself still appears
                                                              // as 6A 00. The two fields before it are id 5 (08
                                                              // 05) and reply_to 3 (10 03).
                                                              e.mutable_pong()->set_t_us(0);
                                                              return e;
                                                          },
                                                          "08 05 10 03 6A 00"},
                                           EnvelopeVector{"Id300",
                                                          [] {
                                                              VLEnvelope e;
                                                              // 300 is 2 * 128 + 44. The low seven bits come first
                                                              // with the continuation bit set, giving AC, and then
                                                              // 02.
                                                              e.set_id(300);
                                                              return e;
                                                          },
                                                          "08 AC 02"},
                                           EnvelopeVector{"SystemStatusTakesTwoKeyBytes",
                                                          [] {
                                                              VLEnvelope e;
                                                              // Field 701 has the key 701 * 8 + 2 = 5610, which is
                                                              // 43 * 128 + 106. That gives 6A with the
                                                              // continuation bit, EA, and then 2B.
                                                              e.mutable_system_status();
                                                              return e;
                                                          },
                                                          "EA 2B 00"},
                                           EnvelopeVector{"LinkOpen",
                                                          [] {
                                                              VLEnvelope e;
                                                              // Field 40 has the key 322, or 2 * 128 + 66, written
                                                              // as C2 02.
                                                              e.mutable_link_open();
                                                              return e;
                                                          },
                                                          "C2 02 00"},
                                           EnvelopeVector{"EmptyMirrorStopWithId5",
                                                          [] {
                                                              VLEnvelope e;
                                                              e.set_id(5);
                                                              e.mutable_mirror_stop();
                                                              return e;
                                                          },
                                                          "08 05 F2 12 00"},
                                           EnvelopeVector{"ByeWithUnnamedReason9",
                                                          [] {
                                                              VLEnvelope e;
                                                              // Number 9 has to pass through encoding and decoding
                                                              // unchanged. The body is the two bytes 08 09, which
                                                              // is the 02 after the key 7A.
                                                              e.mutable_bye()->set_reason(
                                                                  fromRawValue<VLBye::Reason>(9));
                                                              return e;
                                                          },
                                                          "7A 02 08 09"}),
                         [](const auto& entry) { return std::string(entry.param.name); });

TEST(EnvelopeDecoding, LaterBodyCaseReplacesAndTheSameCaseMerges) {
    // A ping with t_us 1, followed by an empty pong. The body holds one case at a time, so the
    // later one wins and the ping's value is gone, not merely hidden.
    const auto replaced = decodeEnvelope(hexBytes("62 02 08 01 6A 00"));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->body_case(), VLEnvelope::kPong);
    EXPECT_EQ(replaced->ping().t_us(), 0u);

    // The same ping twice, the second one empty. Repeats of one case are merged field by field, so
    // the missing t_us in the second does not reset the 1 from the first.
    const auto merged = decodeEnvelope(hexBytes("62 02 08 01 62 00"));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->body_case(), VLEnvelope::kPing);
    EXPECT_EQ(merged->ping().t_us(), 1u);

    // A plain number has nothing to merge, so the last value stands.
    const auto repeatedId = decodeEnvelope(hexBytes("08 01 08 02"));
    ASSERT_TRUE(repeatedId.has_value());
    EXPECT_EQ(repeatedId->id(), 2u);
}

TEST(EnvelopeDecoding, UnknownFieldBeforeTheBodyIsWrittenBackAfterIt) {
    // 0x48 is field 9 as a varint, a number the envelope does not define, placed ahead of an empty
    // ping.
    const auto decoded = decodeEnvelope(hexBytes("48 01 62 00"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(unknownFields(*decoded), std::string("\x48\x01", 2));
    // Unknown fields are kept apart from the known ones and written last. Encoding a decoded
    // envelope can therefore change the order of its bytes, so do not rely on getting the received
    // bytes back.
    EXPECT_EQ(encodedHex(*decoded), vectorHex("62 00 48 01"));
}

TEST(EnvelopeDecoding, BodyNumberWithAnotherWireTypeLeavesTheBodyAsItWas) {
    // 0x50 is field 10, the number of hello, but as a varint where a message is expected. The
    // field is neither an error nor a hello: it is kept with the unknown fields.
    const auto unset = decodeEnvelope(hexBytes("50 01"));
    ASSERT_TRUE(unset.has_value());
    EXPECT_EQ(unset->body_case(), VLEnvelope::BODY_NOT_SET);
    EXPECT_EQ(unknownFields(*unset), std::string("\x50\x01", 2));

    // The same mismatched field after a real ping. It must not clear the body, since a field that
    // could not be read as a body case selects nothing.
    const auto kept = decodeEnvelope(hexBytes("62 02 08 01 50 01"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->body_case(), VLEnvelope::kPing);
    EXPECT_EQ(kept->ping().t_us(), 1u);
}

TEST(EnvelopeAccessors, ReadingAnotherCaseGivesDefaultsAndWritingReplaces) {
    VLEnvelope envelope;
    envelope.mutable_ping()->set_t_us(7);
    // Reading a case that is not selected gives a default message and must not select it, which
    // the next check confirms through the ping still being current.
    EXPECT_EQ(envelope.hello_ack(), VLHelloAck{});
    EXPECT_EQ(envelope.body_case(), VLEnvelope::kPing);

    VLHelloAck ack;
    // The message is filled on its own and then assigned through the mutable accessor. That
    // accessor does the switching: it drops the ping before the assignment stores the new content.
    ack.set_rt_port(40000);
    *envelope.mutable_hello_ack() = ack;
    EXPECT_EQ(envelope.body_case(), VLEnvelope::kHelloAck);
    EXPECT_EQ(envelope.ping().t_us(), 0u);
    EXPECT_EQ(envelope.hello_ack(), ack);

    envelope.clear_body();
    EXPECT_EQ(envelope.body_case(), VLEnvelope::BODY_NOT_SET);
    // The id and reply_to were never set, so with the body cleared there is nothing left to write.
    EXPECT_EQ(encodedHex(envelope), "");
}

TEST(EnvelopeAccessors, ChangingOneFieldInPlaceSelectsThatCase) {
    VLEnvelope envelope;
    envelope.mutable_bye();
    // Setting a field inside another case replaces the bye as a whole. The bytes checked below
    // hold a ping alone, with no 7A key left from the bye.
    envelope.mutable_ping()->set_t_us(1);
    EXPECT_EQ(envelope.body_case(), VLEnvelope::kPing);
    EXPECT_EQ(encodedHex(envelope), vectorHex("62 02 08 01"));
}

TEST(EnvelopeEquality, AnExtraUnknownFieldMakesEnvelopesUnequal) {
    VLEnvelope plain;
    plain.set_id(4);
    plain.set_reply_to(2);
    plain.mutable_pong()->set_t_us(9);
    auto extra = plain;
    EXPECT_EQ(plain, extra);
    // Equal envelopes must hash equally. The hashes of unequal ones are not compared, because
    // different values may share a hash.
    EXPECT_EQ(wireHash(plain), wireHash(extra));
    setUnknownFields(extra, hexBytes("48 01"));
    EXPECT_NE(plain, extra);

    auto inBody = plain;
    // Here the extra field sits inside the pong and not in the envelope, so equality has to look
    // into the unknown fields of nested messages too.
    setUnknownFields(*inBody.mutable_pong(), hexBytes("48 01"));
    EXPECT_NE(plain, inBody);
}

TEST(EnvelopeValues, CopiesShareNothing) {
    VLEnvelope original;
    original.mutable_error()->set_detail("first");
    // The copy must own its body as well as its plain fields. If the two shared the error message,
    // the new detail would show up in the original.
    auto copy = original;
    copy.mutable_error()->set_detail("second");
    copy.set_id(8);
    EXPECT_EQ(original.error().detail(), "first");
    EXPECT_EQ(original.id(), 0u);
}

TEST(BulkChunkDecoding, DecodesOnItsOwnAndFailsOnTruncation) {
    // The bytes 80 80 40 are a varint of three groups, the last being 64 << 14, or 1,048,576. It
    // stands once for the offset (key 10) and once for the length (key 18).
    const auto chunk = decodeBulkChunk(hexBytes("08 07 10 80 80 40 18 80 80 40"));
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->transfer_id(), 7u);
    EXPECT_EQ(chunk->offset(), 1'048'576u);
    EXPECT_EQ(chunk->length(), 1'048'576u);
    // 2A announces field 5 with 0x20, or 32, bytes, but one byte follows. The valid transfer id
    // before it does not save the chunk: decoding gives an error and no partial result.
    const auto truncated = decodeBulkChunk(hexBytes("08 07 2A 20 00"));
    // Stops the test here if decoding succeeded, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().reason(), "the bytes are not a valid VLBulkChunk");
}

} // namespace
} // namespace velmora
