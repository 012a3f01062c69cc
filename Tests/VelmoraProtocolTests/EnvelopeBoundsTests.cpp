// The bound on what an envelope holds decoded, read on the heap: a frame over a cap is refused
// without taking any, and what the queues weigh an accepted envelope at covers what decoding it
// really takes, for every list a peer can send and for ordinary content.

#include "Support/HeapUsage.h"
#include "Support/RepeatedFieldFloods.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/EnvelopeBounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

// Both sides of the comparison for one envelope: what the walk over the encoded bytes predicts,
// and what decoding them is measured to take.
struct Decoded {
    std::size_t weight = 0;
    std::size_t heap = 0; // what the decoded envelope holds on the heap
};

// Weighs and decodes `encoded`, measuring the heap the decoded envelope holds.
std::optional<Decoded> decodeMeasured(const Bytes& encoded) {
    // Weighing comes before the first heap reading, so nothing it might do enters the difference.
    // A refusal here and a failed decode below both give nullopt, and callers cannot tell them
    // apart.
    const auto weight = weighEnvelope(encoded);
    if (!weight) return std::nullopt;
    const auto before = heapInUse();
    // Allocated after the first reading, so that the envelope object itself is counted with its
    // contents. It has to stay alive until the second reading.
    auto envelope = std::make_unique<VLEnvelope>();
    if (!mergeMessage(*envelope, encoded)) return std::nullopt;
    const auto after = heapInUse();
    // The counts are unsigned, so a drop in heap use would wrap to a huge number; it is reported
    // as 0 instead.
    return Decoded{*weight, after > before ? after - before : 0};
}

// Ordinary nested content: each notification holds three messages and one action, whose remote
// input has two choices. Short strings such as "ok" are mixed with longer ones, since a string's
// heap cost depends on its length. With 0 notifications the body stays unset.
VLEnvelope typicalSnapshot(int notifications) {
    VLEnvelope envelope;
    for (int i = 0; i < notifications; ++i) {
        auto* n = envelope.mutable_notification_snapshot()->add_active();
        n->set_key("0|com.example.chat|" + std::to_string(1000 + i) + "|null|10123");
        n->set_package("com.example.chat");
        n->set_app_label("Chat");
        n->set_title("Someone " + std::to_string(i));
        n->set_text("See you at the station at half past six, bring the tickets");
        n->set_post_time_ms(1'700'000'000'000 + i);
        for (int m = 0; m < 3; ++m) {
            auto* line = n->add_messages();
            line->set_sender("Someone");
            line->set_text("ok");
            line->set_timestamp_ms(1'700'000'000'000 + m);
        }
        auto* reply = n->add_actions();
        reply->set_index(0);
        reply->set_title("Reply");
        reply->mutable_remote_input()->set_label("Message");
        reply->mutable_remote_input()->add_choices("Yes");
        reply->mutable_remote_input()->add_choices("On my way");
    }
    return envelope;
}

// The flat counterpart of the snapshot: each item has three strings and two numbers and no list of
// its own. The page token is set outside the loop, so even 0 items select the reply body.
VLEnvelope typicalListing(int items) {
    VLEnvelope envelope;
    for (int i = 0; i < items; ++i) {
        auto* item = envelope.mutable_list_dir_reply()->add_items();
        item->set_item_id("primary:DCIM/Camera/IMG_2024" + std::to_string(i) + ".jpg");
        item->set_parent_id("primary:DCIM/Camera");
        item->set_name("IMG_2024" + std::to_string(i) + ".jpg");
        item->set_size(3'000'000 + i);
        item->set_mtime_ms(1'700'000'000'000 + i);
    }
    envelope.mutable_list_dir_reply()->set_next_page_token("page-2");
    return envelope;
}

} // namespace

TEST(EnvelopeBoundsTests, AFrameOfCheapEntriesIsRefusedBeforeItTakesAnyHeap) {
    for (const auto& flood : repeatedFieldFloods()) {
        SCOPED_TRACE(flood.name);
        const auto encoded = encodeEnvelope(flood.withEntries(flood.entriesFillingAFrame()));
        // The frame has to fit the framing limit, so that what is refused is a frame a peer could
        // really send.
        ASSERT_LE(encoded.size(), ControlFraming::maxFrameBytes);
        // Read after encoding is finished, so that the flood's own buffers are in both readings
        // and cancel out.
        const auto before = heapInUse();
        const auto weight = weighEnvelope(encoded);
        EXPECT_EQ(heapInUse(), before) << "the walk allocates nothing";
        ASSERT_FALSE(weight);
        // These bytes are a well-formed envelope, so the refusal must name a cap and not the
        // format.
        EXPECT_NE(weight.error(), EnvelopeRefusal::notAnEnvelope);
    }
}

TEST(EnvelopeBoundsTests, TheWeightCoversWhatDecodingTakesAndFollowsIt) {
    struct Case {
        std::string name;
        Bytes encoded;
    };
    std::vector<Case> cases;
    for (const auto& flood : repeatedFieldFloods()) {
        // Takes whichever limit the list meets first: the cap on entries, or the number of entries
        // that fill a frame.
        const auto entries = std::min(EnvelopeCaps::maxListEntries, flood.entriesFillingAFrame());
        cases.push_back({flood.name + " at the cap", encodeEnvelope(flood.withEntries(entries))});
        cases.push_back({flood.name + " with 3 entries", encodeEnvelope(flood.withEntries(3))});
    }
    cases.push_back({"a snapshot of 500 ordinary notifications", encodeEnvelope(typicalSnapshot(500))});
    cases.push_back({"a listing page of 500 items", encodeEnvelope(typicalListing(500))});
    VLEnvelope icon;
    icon.mutable_app_icon()->set_app_icon_ref("ref");
    icon.mutable_app_icon()->set_png(std::string(200'000, 'p'));
    cases.push_back({"an icon", encodeEnvelope(icon)});
    // Fields of a number the schema does not know (field 1000, a varint each), kept as bytes.
    Bytes unknown;
    // The bytes 0xc0 0x3e are the varint 8000, which is 1000 << 3 with wire type 0, and 0x01 is
    // the value. The 20,000 fields make 60,000 bytes.
    for (int i = 0; i < 20'000; ++i)
        unknown.insert(unknown.end(), {0xc0, 0x3e, 0x01});
    cases.push_back({"fields the schema does not know", unknown});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeMeasured(c.encoded);
        ASSERT_TRUE(decoded) << "accepted and decoded";
        EXPECT_LE(decoded->heap, decoded->weight) << "the queues never count less than decoding takes";
        // Large envelopes only: for a few entries the fixed blocks of the envelope dominate.
        if (c.encoded.size() > 4096) {
            // The weight may be at most three times the measured heap: a weight of 30,000 needs at
            // least 10,000 bytes in use. Multiplying avoids the rounding of a division.
            EXPECT_GE(decoded->heap * 3, decoded->weight) << "nor far more";
        }
    }
}

TEST(EnvelopeBoundsTests, RefusesOnlyWhatTheDecoderRefusesWhenTheBytesBreakTheFormat) {
    // Some rows need their bytes read closely. 0x1b and 0x1c open and close a group of field 3.
    // 0x52 is field 10 with a length, and 0x50 the same field as a varint. In the five-byte tag
    // row, 6a 00 ff 7f is the fixed32 value and the last 6a 00 an empty pong. In the last row the
    // nested body is just 22 05, which leaves nothing for the five bytes it announces.
    const struct {
        const char* name;
        Bytes bytes;
        bool decodes;
    } cases[] = {
        {"empty", {}, true},
        {"a truncated varint", {0x08, 0x80}, false},
        {"a length past the end", {0x0a, 0x05, 0x01}, false},
        {"field number 0", {0x00, 0x01}, false},
        {"wire type 7", {0x0f}, false},
        {"a stray end-group tag", {0x0c}, false},
        {"an unknown group, closed", {0x1b, 0x08, 0x01, 0x1c}, true},
        // The runtime keeps the low 32 bits of a tag written in five bytes: field 536,870,907, fixed32.
        {"a five-byte tag with bits beyond 32",
         {0xdd, 0xff, 0xff, 0xff, 0x7f, 0x6a, 0x00, 0xff, 0x7f, 0x6a, 0x00},
         true},
        {"an unknown group left open", {0x1b, 0x08, 0x01}, false},
        {"a known message field with a varint (kept as unknown bytes)", {0x52, 0x00, 0x50, 0x01}, true},
        {"a nested message whose field runs past it", {0x52, 0x02, 0x22, 0x05, 0x61, 0x61, 0x61}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoder and walk are held to the same answer. A stricter walk would drop envelopes that
        // decode, and a laxer one would give a weight to bytes that cannot be decoded.
        EXPECT_EQ(decodeEnvelope(c.bytes).has_value(), c.decodes);
        EXPECT_EQ(weighEnvelope(c.bytes).has_value(), c.decodes);
    }
}
