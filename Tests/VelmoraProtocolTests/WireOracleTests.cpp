// The bytes our code writes for the envelope, session, link, pairing, notification and status messages,
// read back by an independent decoder: protoc itself, once with the project's schemas (field names) and
// once without any schema (field numbers and wire forms only).

#include "ProtocOracle.h"
#include "WireTestSupport.h"

#include "VelmoraProtocol/NotificationMessages.h"
#include "VelmoraProtocol/PairingMessages.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraProtocol/StatusMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

using testing::hexBytes;

// One row of the table: how to produce the bytes, which message type protoc should read them as,
// and the two texts it must print. The encoder is stored as a callable, so the message is built
// when its test runs and not while the table is initialised.
struct OracleSample {
    const char* name;
    // Must name the message that encode serialises: the BulkChunk row names its own type because
    // its bytes have no envelope around them.
    const char* fullName;
    const char* protoFile;
    std::function<Bytes()> encode;
    // Both texts are compared with protoc's output character for character, so indentation, field
    // order and the final newline count.
    const char* schemaText;
    const char* rawText;
};

// Sets only the device, the nonce and the id. The protocol range, capabilities, role and serves in
// the expected text come from the defaults of the helpers, so changing a default fails this
// sample.
VLEnvelope helloEnvelope() {
    HelloOptions options;
    options.device = desktopDeviceInfo("Desk");
    // Unprintable bytes, which protoc prints as octal escapes: 01 becomes \001.
    options.sessionNonce = hexBytes("01 02 03 04");
    VLEnvelope envelope;
    envelope.set_id(1);
    *envelope.mutable_hello() = makeHello(options);
    return envelope;
}

// Leaves id unset, so the output starts at reply_to. Repeated fields keep the order in which they
// were added, so camera.v1 has to stay ahead of status.v1.
VLEnvelope helloAckEnvelope() {
    VLEnvelope envelope;
    envelope.set_reply_to(1);
    auto& ack = *envelope.mutable_hello_ack();
    ack.set_protocol(1);
    ack.mutable_device()->set_display_name("Pixel");
    ack.mutable_device()->set_kind(VLDeviceInfo::PHONE);
    ack.mutable_device()->set_platform(VLDeviceInfo::ANDROID);
    ack.add_capabilities("camera.v1");
    ack.add_capabilities("status.v1");
    ack.set_session_token("tok");
    ack.set_rt_port(40000);
    ack.set_bulk_port(40001);
    ack.add_addresses("192.168.1.20");
    ack.set_control_port(40002);
    ack.add_serves("camera");
    return envelope;
}

VLEnvelope errorEnvelope() {
    VLEnvelope envelope;
    envelope.set_reply_to(9);
    envelope.mutable_error()->set_code(v1::BUSY);
    envelope.mutable_error()->set_holder_name("Desk");
    return envelope;
}

// Shows that fields and enum numbers the schema lacks survive decoding and encoding. 48 01 is
// field 9 with value 1; 7A 04 opens field 15 with four bytes, holding 08 09 (field 1 = 9) and 50
// 02 (field 10 = 2). Reason 9 has no name and prints as a number. Field 9 came first in the input
// but is written after bye, because unknown fields follow the known ones.
VLEnvelope byeWithUnknowns() {
    auto envelope = *decodeEnvelope(hexBytes("48 01 7A 04 08 09 50 02"));
    return envelope;
}

VLEnvelope resyncEnvelope() {
    VLEnvelope envelope;
    // Calling the mutable accessor is enough to make the submessage present. It is written with
    // length zero, which the schemaless decoder shows as 2: "" since it cannot tell an empty
    // message from an empty string.
    envelope.mutable_feature_resync()->mutable_mac_clip_state();
    return envelope;
}

VLEnvelope clockSyncEnvelope() {
    VLEnvelope envelope;
    envelope.set_id(3);
    envelope.set_reply_to(2);
    VLClockSyncRequest request;
    request.set_t0_us(5);
    *envelope.mutable_clock_sync_reply() = makeClockSyncReply(request, 7, 9);
    return envelope;
}

VLEnvelope linkOpenEnvelope() {
    VLEnvelope envelope;
    auto& open = *envelope.mutable_link_open();
    open.set_stream_id("s");
    // 300 does not fit the seven bits of one varint byte, so this covers a two-byte value (AC 02).
    open.set_received(300);
    open.set_activate(true);
    open.set_link(v1::WIFI);
    return envelope;
}

// Encoded without an envelope. Field 2 is never set and so is missing from the raw text, which
// goes from 1 to 3.
VLBulkChunk finalChunk() {
    VLBulkChunk chunk;
    chunk.set_transfer_id(1);
    chunk.set_length(3);
    chunk.set_final(true);
    chunk.set_sha256("ab");
    return chunk;
}

VLEnvelope pairProofEnvelope() {
    VLEnvelope envelope;
    envelope.set_id(1);
    auto& proof = *envelope.mutable_pair_proof();
    proof.set_role(VLPairProof::MAC);
    proof.set_sid("sid");
    proof.set_proof("p");
    return envelope;
}

// Both sides accept here: true is passed for this side and the phone's message has accepted set.
// The reply carries the two names passed in, and the phone's message has none.
VLEnvelope pairConfirmEnvelope() {
    VLEnvelope envelope;
    envelope.set_id(2);
    envelope.set_reply_to(4);
    VLPairConfirm phone;
    phone.set_accepted(true);
    *envelope.mutable_pair_confirm() = makePairConfirmReply(true, phone, "Desk", "Computer");
    return envelope;
}

VLEnvelope notificationEnvelope() {
    VLEnvelope envelope;
    auto& payload = *envelope.mutable_notification_posted()->mutable_notification();
    payload.set_key("k1");
    payload.set_package("com.chat");
    payload.set_title("Ana");
    // Larger than 32 bits can hold, so a truncated timestamp would show.
    payload.set_post_time_ms(1700000000000);
    auto& action = *payload.add_actions();
    action.set_index(1);
    action.set_title("Reply");
    // An empty remote_input still counts as present, and reaches the wire as field 4 with length
    // zero.
    action.mutable_remote_input();
    payload.set_has_content_intent(true);
    return envelope;
}

// Action index 0 must be written, not dropped as a default: the raw text expects 3: 0, which keeps
// the first action distinct from no index at all.
VLEnvelope actionEnvelope() {
    VLEnvelope envelope;
    envelope.set_id(12);
    *envelope.mutable_notification_action() = notificationActionChosen("k1", 0);
    return envelope;
}

// The filters are given with com.b first but expected with com.a first, so the encoded order
// follows the package name and not the order of the caller.
VLEnvelope filterEnvelope() {
    VLEnvelope envelope;
    *envelope.mutable_notification_filter_update() =
        makeNotificationFilterUpdate({{"com.b", VLAppFilter::OFF}, {"com.a", VLAppFilter::SILENT}}, true);
    return envelope;
}

VLEnvelope statusEnvelope() {
    VLEnvelope envelope;
    envelope.set_reply_to(5);
    auto& status = *envelope.mutable_system_status();
    status.mutable_battery()->set_level_percent(85);
    // Negative values here use zigzag encoding, where n below zero becomes -2n - 1: -50 appears as
    // 99 in the raw text, and the -67 of rssi_dbm as 133. A plain signed varint would take ten
    // bytes and print a huge number.
    status.mutable_battery()->set_temperature_decicelsius(-50);
    status.mutable_wifi()->set_rssi_dbm(-67);
    status.mutable_cellular();
    status.set_bluetooth(VLSystemStatus::ON);
    status.set_uptime_ms(3600000);
    return envelope;
}

// Turns an envelope builder into an encoder for the table. The builder is captured by copy, so the
// result stays valid after this call returns.
std::function<Bytes()> encoded(std::function<VLEnvelope()> build) {
    return [build] { return encodeEnvelope(build()); };
}

// In the raw texts enums and booleans are plain numbers, so link: WIFI and activate: true both
// read as 1.
const OracleSample samples[] = {
    {"Hello", "velmora.v1.Envelope", "envelope.proto", encoded(helloEnvelope),
     R"(id: 1
hello {
  protocol_min: 1
  protocol_max: 1
  device {
    display_name: "Desk"
    model: "Computer"
    kind: COMPUTER
    platform: LINUX
  }
  capabilities: "peers.multi"
  capabilities: "clip.order"
  session_nonce: "\001\002\003\004"
  role: PRIMARY
  serves: "clipboard"
}
)",
     R"(1: 1
10 {
  1: 1
  2: 1
  3 {
    2: "Desk"
    3: "Computer"
    6: 3
    7: 4
  }
  4: "peers.multi"
  4: "clip.order"
  5: "\001\002\003\004"
  6: 1
  7: "clipboard"
}
)"},
    {"HelloAck", "velmora.v1.Envelope", "envelope.proto", encoded(helloAckEnvelope),
     R"(reply_to: 1
hello_ack {
  protocol: 1
  device {
    display_name: "Pixel"
    kind: PHONE
    platform: ANDROID
  }
  capabilities: "camera.v1"
  capabilities: "status.v1"
  session_token: "tok"
  rt_port: 40000
  bulk_port: 40001
  addresses: "192.168.1.20"
  control_port: 40002
  serves: "camera"
}
)",
     R"(2: 1
11 {
  1: 1
  2 {
    2: "Pixel"
    6: 1
    7: 1
  }
  3: "camera.v1"
  3: "status.v1"
  5: "tok"
  7: 40000
  8: 40001
  9: "192.168.1.20"
  10: 40002
  11: "camera"
}
)"},
    {"ErrorReply", "velmora.v1.Envelope", "envelope.proto", encoded(errorEnvelope),
     R"(reply_to: 9
error {
  code: BUSY
  holder_name: "Desk"
}
)",
     R"(2: 9
14 {
  1: 3
  5: "Desk"
}
)"},
    {"ByeWithUnknowns", "velmora.v1.Envelope", "envelope.proto", encoded(byeWithUnknowns),
     R"(bye {
  reason: 9
  10: 2
}
9: 1
)",
     R"(15 {
  1: 9
  10: 2
}
9: 1
)"},
    {"FeatureResync", "velmora.v1.Envelope", "envelope.proto", encoded(resyncEnvelope),
     R"(feature_resync {
  mac_clip_state {
  }
}
)",
     R"(18 {
  2: ""
}
)"},
    {"ClockSyncReply", "velmora.v1.Envelope", "envelope.proto", encoded(clockSyncEnvelope),
     R"(id: 3
reply_to: 2
clock_sync_reply {
  t0_us: 5
  t1_us: 7
  t2_us: 9
}
)",
     R"(1: 3
2: 2
17 {
  1: 5
  2: 7
  3: 9
}
)"},
    {"BulkAttach", "velmora.v1.Envelope", "envelope.proto",
     [] { return encodeEnvelope(makeBulkAttachEnvelope(asBytes("tok"), VLBulkAttach::FILES, asBytes("n"))); },
     R"(id: 1
bulk_attach {
  session_token: "tok"
  purpose: FILES
  session_nonce: "n"
}
)",
     R"(1: 1
19 {
  1: "tok"
  2: 1
  3: "n"
}
)"},
    {"LinkOpen", "velmora.v1.Envelope", "envelope.proto", encoded(linkOpenEnvelope),
     R"(link_open {
  stream_id: "s"
  received: 300
  activate: true
  link: WIFI
}
)",
     R"(40 {
  1: "s"
  2: 300
  3: 1
  4: 1
}
)"},
    {"BulkChunk", "velmora.v1.BulkChunk", "envelope.proto", [] { return encodeMessage(finalChunk()); },
     R"(transfer_id: 1
length: 3
final: true
sha256: "ab"
)",
     R"(1: 1
3: 3
4: 1
5: "ab"
)"},
    {"PairProof", "velmora.v1.Envelope", "envelope.proto", encoded(pairProofEnvelope),
     R"(id: 1
pair_proof {
  role: MAC
  sid: "sid"
  proof: "p"
}
)",
     R"(1: 1
20 {
  1: 1
  2: "sid"
  3: "p"
}
)"},
    {"PairConfirm", "velmora.v1.Envelope", "envelope.proto", encoded(pairConfirmEnvelope),
     R"(id: 2
reply_to: 4
pair_confirm {
  accepted: true
  display_name: "Desk"
  model: "Computer"
}
)",
     R"(1: 2
2: 4
24 {
  1: 1
  2: "Desk"
  3: "Computer"
}
)"},
    {"NotificationPosted", "velmora.v1.Envelope", "envelope.proto", encoded(notificationEnvelope),
     R"(notification_posted {
  notification {
    key: "k1"
    package: "com.chat"
    title: "Ana"
    post_time_ms: 1700000000000
    actions {
      index: 1
      title: "Reply"
      remote_input {
      }
    }
    has_content_intent: true
  }
}
)",
     R"(100 {
  1 {
    1: "k1"
    2: "com.chat"
    5: "Ana"
    13: 1700000000000
    17 {
      1: 1
      2: "Reply"
      4: ""
    }
    19: 1
  }
}
)"},
    {"NotificationAction", "velmora.v1.Envelope", "envelope.proto", encoded(actionEnvelope),
     R"(id: 12
notification_action {
  key: "k1"
  action_index: 0
}
)",
     R"(1: 12
104 {
  1: "k1"
  3: 0
}
)"},
    {"NotificationFilterUpdate", "velmora.v1.Envelope", "envelope.proto", encoded(filterEnvelope),
     R"(notification_filter_update {
  filters {
    package: "com.a"
    mode: SILENT
  }
  filters {
    package: "com.b"
    mode: OFF
  }
  follow_phone_dnd: true
}
)",
     R"(106 {
  1 {
    1: "com.a"
    2: 2
  }
  1 {
    1: "com.b"
    2: 3
  }
  2: 1
}
)"},
    {"SystemStatus", "velmora.v1.Envelope", "envelope.proto", encoded(statusEnvelope),
     R"(reply_to: 5
system_status {
  battery {
    level_percent: 85
    temperature_decicelsius: -50
  }
  wifi {
    rssi_dbm: -67
  }
  cellular {
  }
  bluetooth: ON
  uptime_ms: 3600000
}
)",
     R"(2: 5
701 {
  1 {
    1: 85
    4: 99
  }
  2 {
    3: 133
  }
  3: ""
  4: 2
  10: 3600000
}
)"},
    {"SystemStatusRequest", "velmora.v1.Envelope", "envelope.proto",
     [] { return encodeEnvelope(makeSystemStatusRequestEnvelope()); },
     R"(system_status_request {
}
)",
     R"(700: ""
)"},
};

class WireOracle : public ::testing::TestWithParam<OracleSample> {};

// The two checks cover different mistakes. If a field were renumbered in the schema, encoder and
// schema-aware decoder would change together and the first text would still match; only the raw
// text pins the numbers and wire forms that a peer relies on.
TEST_P(WireOracle, ProtocReadsOurBytesAsExpected) {
    const auto& s = GetParam();
    // Encoded once, so that both decoders read the same bytes; a mismatch in the first check does
    // not stop the second, and each prints the bytes as hex.
    const auto bytes = s.encode();
    EXPECT_EQ(velmora::testing::protocDecode(s.fullName, s.protoFile, bytes), s.schemaText) << hex(bytes);
    EXPECT_EQ(velmora::testing::protocDecodeRaw(bytes), s.rawText) << hex(bytes);
}

// The sample's name becomes the last part of the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Samples, WireOracle, ::testing::ValuesIn(samples),
                         [](const auto& entry) { return std::string(entry.param.name); });

} // namespace
} // namespace velmora
