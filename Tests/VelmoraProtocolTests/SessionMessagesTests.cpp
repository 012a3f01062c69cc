// The session and link messages: their known encodings, the Hello the computer builds, and how it
// reads the phone's capabilities, services, ports and Bye.

#include "WireTestSupport.h"

#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraProtocol/SessionVocabulary.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

using testing::encodedHex;
using testing::hexBytes;
using testing::repeated;
using testing::vectorHex;

// Type-erased so that one parameterised suite can hold vectors of different message types: the two
// functions hide which message they build, and only hex text and raw bytes pass through the test
// body.
struct MessageVector {
    const char* name;
    std::function<std::string()> encode; // hex of the built message
    // Gives true only when the bytes decode and the result equals a freshly built message, so it
    // also catches a field that is read into the wrong place.
    std::function<bool(ByteView)> decodesBackEqual;
    const char* bytes;
};

// M has to be named at each call, because a lambda does not let the compiler deduce M from
// std::function<M()>. Both returned closures hold their own copy of build and call it anew, so the
// vector does not depend on this function's locals once it has returned.
template <WireMessage M>
MessageVector vector(const char* name, std::function<M()> build, const char* bytes) {
    return {name, [build] { return encodedHex(build()); },
            [build](ByteView in) {
                // A failed decode makes the check false; the has_value test must come first
                // because the result is dereferenced next.
                const auto decoded = decodeMessage<M>(in);
                return decoded.has_value() && *decoded == build();
            },
            bytes};
}

class SessionMessageVectors : public ::testing::TestWithParam<MessageVector> {};

TEST_P(SessionMessageVectors, EncodeAndDecodeBack) {
    const auto& v = GetParam();
    EXPECT_EQ(v.encode(), vectorHex(v.bytes));
    EXPECT_TRUE(v.decodesBackEqual(hexBytes(v.bytes)));
}

// Thirty-two distinct bytes, A0 up to BF, so a digest that is cut short or reordered shows in the
// expected hex. A repeated byte would hide a reordering.
std::string digest32() {
    std::string d;
    for (int i = 0; i < 32; ++i)
        d.push_back(static_cast<char>(0xA0 + i));
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, SessionMessageVectors,
    ::testing::Values(
        vector<VLHello>(
            "HelloVersionsAndRole",
            [] {
                // A tag byte is the field number times eight plus the wire type. Role is field 6
                // sent as a varint, so its tag is 6 * 8 + 0 = 0x30, followed by 01 for PRIMARY.
                VLHello h;
                h.set_protocol_min(1);
                h.set_protocol_max(1);
                h.set_role(VLHello::PRIMARY);
                return h;
            },
            "08 01 10 01 30 01"),
        vector<VLDeviceInfo>(
            "DesktopDevice", [] { return desktopDeviceInfo("PC"); },
            "12 02 50 43 1A 08 43 6F 6D 70 75 74 65 72 30 03 38 04"),
        vector<VLBulkAttach>(
            "BulkAttachFilesOnly",
            [] {
                VLBulkAttach a;
                a.set_purpose(VLBulkAttach::FILES);
                return a;
            },
            "10 01"),
        vector<VLClockSyncReply>(
            "ClockSyncReply",
            [] {
                VLClockSyncRequest request;
                // The request's t0 of 5 has to come back as field 1 of the reply, ahead of the two
                // times passed in: 08 05, then 10 07 and 18 09.
                request.set_t0_us(5);
                return makeClockSyncReply(request, 7, 9);
            },
            "08 05 10 07 18 09"),
        vector<VLErrorReply>(
            "ErrorReplyBusyWithHolder",
            [] {
                VLErrorReply e;
                e.set_code(v1::BUSY);
                e.set_holder_name("Desk");
                return e;
            },
            "08 03 2A 04 44 65 73 6B"),
        vector<VLFeatureResync>(
            "ResyncWantsSnapshot",
            [] {
                VLFeatureResync r;
                r.set_want_notification_snapshot(true);
                return r;
            },
            "08 01"),
        vector<VLFeatureResync>(
            "ResyncWithEmptyClipState",
            [] {
                VLFeatureResync r;
                // Calling the mutable accessor is enough to make the field present. It is then
                // written as tag 12 with length 00, which a receiver can tell apart from the
                // vector below, where nothing is set and nothing is written.
                r.mutable_mac_clip_state();
                return r;
            },
            "12 00"),
        vector<VLFeatureResync>(
            "ResyncWithNothing", [] { return VLFeatureResync{}; }, ""),
        vector<VLHelloAck>(
            "HelloAckRealtimePort",
            [] {
                VLHelloAck a;
                // 40000 needs three varint bytes, lowest seven bits first: 0x40 + 0x38 * 128 + 2 *
                // 16384 = 64 + 7168 + 32768. The first two carry the continuation bit and so
                // appear as C0 B8.
                a.set_rt_port(40000);
                return a;
            },
            "38 C0 B8 02"),
        vector<VLBulkChunk>(
            "BulkChunkOfOneMebibyte",
            [] {
                VLBulkChunk c;
                c.set_transfer_id(7);
                // One mebibyte is 2 to the 20th, which is 64 shifted left by 14 bits, so two empty
                // groups (80 80) come before 40.
                c.set_offset(1'048'576);
                c.set_length(1'048'576);
                return c;
            },
            "08 07 10 80 80 40 18 80 80 40"),
        vector<VLBulkChunk>(
            "FinalBulkChunkWithDigest",
            [] {
                VLBulkChunk c;
                c.set_transfer_id(1);
                // The offset is left at zero, so field 2 is missing from the expected bytes and 18
                // 03 follows 08 01 directly.
                c.set_length(3);
                c.set_final(true);
                c.set_sha256(digest32());
                return c;
            },
            "08 01 18 03 20 01 2A 20 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B1 B2 B3 B4 "
            "B5 B6 B7 B8 B9 BA BB BC BD BE BF"),
        vector<VLLinkOpen>(
            "LinkOpenOverUsb",
            [] {
                VLLinkOpen l;
                l.set_stream_id(std::string(16, '\xAA'));
                // 300 is 44 + 2 * 128, giving AC 02. Field 3 is left unset, which is why the tags
                // go from 10 straight to 20.
                l.set_received(300);
                l.set_link(v1::USB);
                return l;
            },
            "0A 10 AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA 10 AC 02 20 02"),
        vector<VLBye>(
            "ByeSwitched",
            [] {
                VLBye b;
                b.set_reason(VLBye::SWITCHED);
                return b;
            },
            "08 03")),
    [](const auto& entry) { return std::string(entry.param.name); });

// Pins the whole Hello byte for byte, including what makeHello adds by itself: versions 1 to 1,
// the two default capabilities, the primary role and the clipboard service. The device description
// is 18 bytes long, hence 1A 12. A new default in makeHello changes these bytes and needs a new
// expectation here.
TEST(HelloBuilder, DesktopHelloInFieldOrder) {
    HelloOptions options;
    options.device = desktopDeviceInfo("PC");
    options.sessionNonce = repeated(0x11, 32);
    const auto hello = makeHello(options);
    std::string nonceHex;
    for (int i = 0; i < 32; ++i)
        nonceHex += " 11";
    const std::string expected = "08 01 10 01"
                                 " 1A 12 12 02 50 43 1A 08 43 6F 6D 70 75 74 65 72 30 03 38 04"
                                 " 22 0B 70 65 65 72 73 2E 6D 75 6C 74 69"
                                 " 22 0A 63 6C 69 70 2E 6F 72 64 65 72"
                                 " 2A 20" +
                                 nonceHex + " 30 01 3A 09 63 6C 69 70 62 6F 61 72 64";
    EXPECT_EQ(encodedHex(hello), vectorHex(expected));
    EXPECT_TRUE(hello.has_device());
}

// Configured capabilities keep their place at the front, and the built-in ones follow only if they
// are not already listed. With x.custom and clip.order configured, only peers.multi is appended.
// link.resume is added only when the options offer it.
TEST(HelloBuilder, CapabilitiesAfterTheConfiguredOnesWithoutRepeats) {
    struct Case {
        std::vector<std::string> configured;
        bool linkResume;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases{
        {{}, false, {"peers.multi", "clip.order"}},
        {{"x.custom", "clip.order"}, false, {"x.custom", "clip.order", "peers.multi"}},
        {{"peers.multi", "clip.order"}, false, {"peers.multi", "clip.order"}},
        {{}, true, {"peers.multi", "clip.order", "link.resume"}},
    };
    for (const auto& c : cases) {
        HelloOptions options;
        options.capabilities = c.configured;
        options.offersLinkResume = c.linkResume;
        const auto hello = makeHello(options);
        EXPECT_EQ(std::vector<std::string>(hello.capabilities().begin(), hello.capabilities().end()), c.sent);
        ASSERT_EQ(hello.serves_size(), 1);
        EXPECT_EQ(hello.serves(0), PeerServices::clipboard);
        EXPECT_EQ(hello.role(), VLHello::PRIMARY);
    }
}

TEST(HelloBuilder, OnlyAnUnspecifiedKindOrPlatformIsReplaced) {
    VLDeviceInfo phone;
    phone.set_kind(VLDeviceInfo::PHONE);
    // The named platforms end at LINUX, so 9 is a value without a name. It must survive, since
    // only the unspecified value counts as missing; replacing unnamed values too would lose what a
    // caller deliberately set.
    phone.set_platform(fromRawValue<VLDeviceInfo::Platform>(9));
    const auto kept = localDeviceInfo(phone);
    EXPECT_EQ(kept.kind(), VLDeviceInfo::PHONE);
    EXPECT_EQ(rawValue(kept.platform()), 9);

    const auto filled = localDeviceInfo(VLDeviceInfo{});
    EXPECT_EQ(filled.kind(), VLDeviceInfo::COMPUTER);
    EXPECT_EQ(filled.platform(), VLDeviceInfo::LINUX);
}

TEST(HelloAckReading, ServicesAndCapabilities) {
    VLHelloAck all;
    // An acknowledgement that lists no services counts as serving whatever is asked for, even an
    // empty name. Once one service is listed, the list becomes exact and case-sensitive, as the
    // next checks show.
    for (const auto name : {"clipboard", "camera", "", "anything"})
        EXPECT_TRUE(serves(all, name)) << name;

    VLHelloAck clipboardOnly;
    clipboardOnly.add_serves("clipboard");
    EXPECT_TRUE(serves(clipboardOnly, "clipboard"));
    EXPECT_FALSE(serves(clipboardOnly, "camera"));
    EXPECT_FALSE(serves(clipboardOnly, "Clipboard"));

    VLHelloAck camera;
    camera.add_capabilities("camera.v1");
    camera.add_serves("camera");
    EXPECT_TRUE(hasCapability(camera, Capabilities::camera));
    EXPECT_FALSE(hasCapability(camera, "camera"));
    EXPECT_FALSE(hasCapability(VLHelloAck{}, Capabilities::camera));
    // A feature needs both its capability and its service. The camera acknowledgement has the
    // pair, while clipboardOnly lacks both.
    EXPECT_TRUE(offersFeature(camera, Capabilities::camera, PeerServices::camera));
    EXPECT_FALSE(offersFeature(camera, Capabilities::mic, PeerServices::mic));
    EXPECT_FALSE(offersFeature(clipboardOnly, Capabilities::camera, PeerServices::camera));

    // Announcing mic.v1 is not enough here: the copied list of services is not empty and names
    // only the camera, so the rule that an empty list serves everything does not apply.
    VLHelloAck micWithoutService = camera;
    micWithoutService.add_capabilities("mic.v1");
    EXPECT_FALSE(offersFeature(micWithoutService, Capabilities::mic, PeerServices::mic));
}

TEST(HelloAckReading, UnsetDeviceReadsEmpty) {
    const auto ack = testing::decodedOrFail<VLHelloAck>("38 C0 B8 02");
    EXPECT_FALSE(ack.has_device());
    // Reading through an unset message field gives a default instance, so callers get empty
    // strings without testing has_device first.
    EXPECT_EQ(ack.device().display_name(), "");
    EXPECT_EQ(ack.device().os_version(), "");
}

// The wire field has 32 bits but a port has 16. Narrowing without a range check would turn 70000
// into 4464 and 65536 into 0, so values above 65535 must give no port. Zero gives none either, as
// it is also what an unset field reads as.
TEST(HelloAckReading, PortsAboveTheRangeNameNoPort) {
    struct Case {
        std::uint32_t wire;
        std::optional<std::uint16_t> offered;
    };
    for (const auto& c :
         {Case{0, std::nullopt}, Case{1, 1}, Case{40000, 40000}, Case{65535, 65535},
          Case{65536, std::nullopt}, Case{70000, std::nullopt}, Case{0xFFFFFFFF, std::nullopt}})
        EXPECT_EQ(offeredPort(c.wire), c.offered) << c.wire;
}

TEST(BulkAttach, FirstEnvelopeOfABulkConnection) {
    const auto token = repeated(0x01, 16);
    const auto nonce = repeated(0x02, 32);
    const auto envelope = makeBulkAttachEnvelope(token, VLBulkAttach::CLIPBOARD, nonce);
    EXPECT_EQ(envelope.id(), 1u);
    EXPECT_EQ(envelope.reply_to(), 0u);
    // Has to be an assertion that stops the test: with another body set, bulk_attach() would read
    // as a default message and the later failures would mislead.
    ASSERT_EQ(envelope.body_case(), VLEnvelope::kBulkAttach);
    EXPECT_EQ(envelope.bulk_attach().session_token(), std::string(16, '\x01'));
    EXPECT_EQ(envelope.bulk_attach().purpose(), VLBulkAttach::CLIPBOARD);
    EXPECT_EQ(envelope.bulk_attach().session_nonce(), std::string(32, '\x02'));
    // Empty token and nonce are left out, leaving a two-byte body. The body's tag takes two bytes:
    // 9A 01 is 26 + 128 = 154, which is field 19 with wire type 2.
    EXPECT_EQ(encodedHex(makeBulkAttachEnvelope({}, VLBulkAttach::FILES, {})),
              vectorHex("08 01 9A 01 02 10 01"));
}

// Only reason 3 counts. Being unpaired (4), a user's disconnect (1), a missing reason and the
// unnamed value 9 must all read as not switched.
TEST(ByeReading, OnlySwitchedMeansSwitchedAway) {
    struct Case {
        const char* bytes;
        bool switched;
    };
    for (const auto& c : {Case{"08 03", true}, Case{"08 04", false}, Case{"", false}, Case{"08 09", false},
                          Case{"08 01", false}}) {
        const auto bye = testing::decodedOrFail<VLBye>(c.bytes);
        EXPECT_EQ(byeMeansSwitchedAway(bye), c.switched) << c.bytes;
    }
}

TEST(FeatureResync, PresenceOfItsMessageFields) {
    VLFeatureResync resync;
    EXPECT_FALSE(resync.has_mac_clip_state());
    EXPECT_FALSE(resync.has_files_anchor());
    resync.mutable_files_anchor()->set_seq(3);
    EXPECT_TRUE(resync.has_files_anchor());
    // The anchor is field 3 (1A) holding two bytes, and seq is its field 2 (10 03).
    EXPECT_EQ(encodedHex(resync), vectorHex("1A 02 10 03"));
    resync.clear_files_anchor();
    EXPECT_FALSE(resync.has_files_anchor());
    // Reading the cleared anchor gives zero and does not bring the field back, so the encoding
    // checked next is empty.
    EXPECT_EQ(resync.files_anchor().seq(), 0u);
    EXPECT_EQ(encodedHex(resync), "");
}

TEST(SessionEnums, NamedCasesInOrder) {
    EXPECT_EQ(allCases<VLLinkKind>(),
              (std::vector<VLLinkKind>{v1::LINK_KIND_UNSPECIFIED, v1::WIFI, v1::USB}));
    // The count includes the unspecified zero case, so four kinds means three real ones.
    EXPECT_EQ(allCases<VLDeviceInfo::Kind>().size(), 4u);
    EXPECT_EQ(allCases<VLDeviceInfo::Platform>().back(), VLDeviceInfo::LINUX);
    EXPECT_EQ(allCases<VLHello::Role>().size(), 3u);
    EXPECT_EQ(allCases<VLBulkAttach::Purpose>().back(), VLBulkAttach::ICONS);
    EXPECT_EQ(protoValueName(VLBulkAttach::ICONS), "ICONS");
    EXPECT_EQ(protoValueName(VLHello::SECONDARY_FILES), "SECONDARY_FILES");
}

} // namespace
} // namespace velmora
