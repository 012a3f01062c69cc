// The feature messages our code builds, decoded by the protoc command: with the project's schemas the
// text names each field, and without any schema it shows the bare field numbers and wire forms. Both
// are independent of the generated code and of the helpers that fill the messages.

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraProtocol/CameraMessages.h"
#include "VelmoraProtocol/ClipboardMessages.h"
#include "VelmoraProtocol/FilesMessages.h"
#include "VelmoraProtocol/MicMessages.h"
#include "VelmoraProtocol/MirroringMessages.h"

#include "ProtocOracle.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

using testing::protocDecode;
using testing::protocDecodeRaw;

// One row of the schema-decode table. fullName and protoFile tell protoc which message to decode
// the bytes as, text is its whole expected output compared character for character, and name only
// labels a failure.
struct OracleCase {
    const char* name;
    const char* fullName;
    const char* protoFile;
    Bytes bytes;
    std::string text;
};

// Each message is encoded while the table is built, then printed by protoc through the schema.
// Zero and false scalars leave no line in the text, so the options passed here are mostly
// non-default values whose loss or swap would show.
TEST(FeatureMessagesOracle, SchemaDecodeOfWhatWeBuild) {
    MirrorStartOptions takeOver;
    takeOver.takeOver = true;
    VLMirrorStarted started;
    started.mutable_config()->set_codec(v1::VIDEO_CODEC_HEVC);
    started.mutable_config()->set_width(1080);
    started.mutable_config()->set_height(2400);
    VLCameraStopped stopped;
    stopped.set_reason(v1::CameraStopped::TAKEN_OVER);
    stopped.set_taken_over_by("Laptop");
    VLCameraLens lens;
    lens.set_facing(v1::CAMERA_FACING_FRONT);
    lens.add_lens_zooms_milli(500);
    lens.add_lens_zooms_milli(2000);
    // A fresh ID source gives the first representation the transfer number 1, which the expected
    // clip text relies on. The stamp {"dev", 1, 2, 3} comes out as origin_seq 1, order 2 and
    // created_at_us 3, so the text also catches a swap of the last two.
    ClipTransferIDs ids;
    auto clip = makeClipItem({"dev", 1, 2, 3}, {{VLClipRepresentation::PNG, toBytes("p")}}, ids);
    clip.push.mutable_meta()->clear_content_hash(); // its value is checked against a known digest elsewhere
    VLListDirReply page;
    auto* item = page.add_items();
    item->set_item_id("f1");
    item->set_mtime_ms(-1);
    // Touching the anchor makes it present without setting anything in it. It has to print as an
    // empty block, which is different from no anchor line at all.
    page.mutable_anchor();

    const OracleCase cases[] = {
        {"mirror start", "velmora.v1.MirrorStart", "mirroring.proto",
         encodeMessage(makeMirrorStart(takeOver)),
         "profile: MIRROR_PROFILE_ULTRA_LOW_LATENCY\ndecodable_codecs: VIDEO_CODEC_H264\n"
         "decodable_codecs: VIDEO_CODEC_HEVC\ntake_over: true\n"},
        {"mirror started", "velmora.v1.MirrorStarted", "mirroring.proto", encodeMessage(started),
         "config {\n  codec: VIDEO_CODEC_HEVC\n  width: 1080\n  height: 2400\n}\n"},
        {"camera start", "velmora.v1.CameraStart", "camera.proto", encodeMessage(makeCameraStart({}, false)),
         "settings {\n  zoom_milli: 1000\n}\nwidth: 1920\nheight: 1080\nmax_fps: 30\n"
         "decodable_codecs: VIDEO_CODEC_H264\n"},
        {"camera lens", "velmora.v1.CameraLens", "camera.proto", encodeMessage(lens),
         "facing: CAMERA_FACING_FRONT\nlens_zooms_milli: 500\nlens_zooms_milli: 2000\n"},
        {"camera stopped", "velmora.v1.CameraStopped", "camera.proto", encodeMessage(stopped),
         "reason: TAKEN_OVER\ntaken_over_by: \"Laptop\"\n"},
        {"mic start", "velmora.v1.MicStart", "mic.proto",
         encodeMessage(makeMicStart({.muted = true, .voiceIsolation = false, .inputID = "x"}, true)),
         "decodable_codecs: AUDIO_CODEC_OPUS\ndecodable_codecs: AUDIO_CODEC_PCM_S16LE\n"
         "settings {\n  muted: true\n  raw_audio: true\n  input_id: \"x\"\n}\ntake_over: true\n"},
        {"clip push", "velmora.v1.ClipPush", "clipboard.proto", encodeMessage(clip.push),
         "meta {\n  origin_device_id: \"dev\"\n  origin_seq: 1\n"
         "  created_at_us: 3\n  order: 2\n}\nrepresentations {\n  kind: PNG\n  size: 1\n  bulk_transfer_id: "
         "1\n}\n"},
        {"list dir reply", "velmora.v1.ListDirReply", "files.proto", encodeMessage(page),
         "items {\n  item_id: \"f1\"\n  mtime_ms: -1\n}\nanchor {\n}\n"},
        {"changes", "velmora.v1.Changes", "files.proto", encodeMessage(makeChanges({}, 0)), "since {\n}\n"},
        {"upload commit", "velmora.v1.UploadCommit", "files.proto",
         encodeMessage(makeUploadCommit("u1", toBytes("d"), 9)),
         "upload_id: \"u1\"\nsha256: \"d\"\nsize: 9\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(protocDecode(c.fullName, c.protoFile, c.bytes), c.text) << c.name;
}

// Without a schema only field numbers and wire types are visible, so this pins what the named
// decode hides: a renumbered field or a changed packing would still read well by name but breaks
// these texts.
TEST(FeatureMessagesOracle, RawDecodeShowsTheWireForms) {
    VLCameraLens lens;
    // Two elements are needed to tell the forms apart: unpacked they print as two lines of field
    // 5, packed they would be a single length-delimited value, as the codec list in field 4 of the
    // mirror start is.
    lens.add_lens_zooms_milli(500);
    lens.add_lens_zooms_milli(1000);
    const std::pair<Bytes, std::string> cases[] = {
        // decodable_codecs packed into one length-delimited field
        {encodeMessage(makeMirrorStart({})), "1: 1\n4: \"\\001\\002\"\n"},
        // the zoom stops one varint field per element
        {encodeMessage(lens), "5: 500\n5: 1000\n"},
        // the settings present though every field is a default
        {encodeMessage(makeMicStart({}, false)), "1: \"\\001\\002\"\n2: \"\"\n"},
        {encodeMessage(makeReadRequest("f1", 1048576, 1048576)), "1: \"f1\"\n2: 1048576\n3: 1048576\n"},
        {encodeMessage(makeDelete("a", true)), "1: \"a\"\n2: 1\n"},
    };
    // These rows carry no name, so the encoded bytes in hex identify the one that failed.
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(protocDecodeRaw(bytes), text) << hex(bytes);
}

} // namespace
} // namespace velmora
