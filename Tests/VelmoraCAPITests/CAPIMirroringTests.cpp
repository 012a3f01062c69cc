// Mirroring frames and remote control through the C functions.

#include "CAPICallsRig.h"

#include "FeatureControl/PCShortcutMap.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <cstddef>

using namespace velmora;
using namespace velmora::test;

namespace {

// Pins the memory layout that a separately built host relies on, for 8-byte pointers. Three 4-byte
// fields end at 12, so the pointers are padded up to 16. Three pointers then end at 40, three
// 4-byte strides at 52 and frame_id at 56, where the 8-byte capture_us needs no padding.
// Reordering or widening a field breaks hosts built against the old layout.
TEST(CAPIFrames, RecordLayout) {
    EXPECT_EQ(offsetof(velmora_frame, format), 0u);
    EXPECT_EQ(offsetof(velmora_frame, width), 4u);
    EXPECT_EQ(offsetof(velmora_frame, height), 8u);
    EXPECT_EQ(offsetof(velmora_frame, planes), 16u);
    EXPECT_EQ(offsetof(velmora_frame, strides), 40u);
    EXPECT_EQ(offsetof(velmora_frame, frame_id), 52u);
    EXPECT_EQ(offsetof(velmora_frame, capture_us), 56u);
    EXPECT_EQ(sizeof(velmora_frame), 64u);
}

// An FFmpeg picture of 64 by 48 pixels; `missing` empties one plane's data pointer.
std::shared_ptr<const FFmpegPicture> picture(AVPixelFormat format, int missing = -1) {
    // Format, width and height have to be set before av_frame_get_buffer, which works out the
    // plane sizes from them.
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = 64;
    frame->height = 48;
    // Alignment 0 lets FFmpeg choose, so a row may be longer than its 64 pixels. That is why the
    // tests compare strides with linesize and not with the width.
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    // Only the data pointer is cleared. The memory belongs to the frame's buffer references, so it
    // is still released with the frame.
    if (missing >= 0) frame->data[missing] = nullptr;
    return std::make_shared<const FFmpegPicture>(frame);
}

// The fixed frame id 7 and capture time 123456 are what the tests look for in the record that
// reaches the host.
DecodedFrame decoded(std::shared_ptr<const FFmpegPicture> picture, bool presentable = true) {
    return DecodedFrame{std::move(picture), 7, 123456, presentable};
}

// Keeps a copy of each record it is handed, but the plane pointers inside still point into the
// picture, so the picture has to outlive any check on them. The record holds this object's
// address, so the object must stay where it was built.
struct FrameHost {
    FrameHost() {
        record.context = this;
        // A lambda without captures converts to a plain C function pointer; the object comes back
        // through the context argument.
        record.frame = [](void* context, const velmora_frame* frame) {
            static_cast<FrameHost*>(context)->frames.push_back(*frame);
        };
        record.camera_frame = [](void* context, const velmora_frame* frame) {
            static_cast<FrameHost*>(context)->cameraFrames.push_back(*frame);
        };
    }
    // Value-initialised, so every callback that the constructor does not set is null.
    velmora_host record{};
    // There is no lock here: the tests read these right after submit, which therefore has to call
    // back on the same thread before it returns.
    std::vector<velmora_frame> frames, cameraFrames;
};

TEST(CAPIFrames, PlanesFollowTheFormat) {
    FrameHost host;
    // The last argument picks the callback served: false is frame, true is camera_frame.
    auto frames = makeFrames(std::make_shared<HostGate>(host.record), false);
    // Held in a variable so that the planes are still alive when their addresses are compared
    // below.
    const auto nv12 = picture(AV_PIX_FMT_NV12);
    frames->submit(decoded(nv12));
    const auto i420 = picture(AV_PIX_FMT_YUV420P);
    frames->submit(decoded(i420));
    ASSERT_EQ(host.frames.size(), 2u);
    EXPECT_TRUE(host.cameraFrames.empty());

    const auto& first = host.frames[0];
    EXPECT_EQ(first.format, VELMORA_FRAME_NV12);
    EXPECT_EQ(first.width, 64);
    EXPECT_EQ(first.height, 48);
    // Comparing addresses, not pixels, shows that the host is given the picture's own memory and
    // no copy.
    EXPECT_EQ(first.planes[0], nv12->frame()->data[0]);
    EXPECT_EQ(first.planes[1], nv12->frame()->data[1]);
    // NV12 has two planes, luma and interleaved chroma, so the third slot must read as null with
    // stride 0.
    EXPECT_EQ(first.planes[2], nullptr);
    EXPECT_EQ(first.strides[0], nv12->frame()->linesize[0]);
    EXPECT_EQ(first.strides[1], nv12->frame()->linesize[1]);
    EXPECT_EQ(first.strides[2], 0);
    EXPECT_EQ(first.frame_id, 7u);
    EXPECT_EQ(first.capture_us, 123456u);

    const auto& second = host.frames[1];
    EXPECT_EQ(second.format, VELMORA_FRAME_I420);
    for (int plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(second.planes[plane], i420->frame()->data[plane]) << plane;
        EXPECT_EQ(second.strides[plane], i420->frame()->linesize[plane]) << plane;
    }
}

TEST(CAPIFrames, PicturesNotToShowAreDropped) {
    FrameHost host;
    auto frames = makeFrames(std::make_shared<HostGate>(host.record), false);
    // A missing plane would move the later ones down: Cr would arrive as Cb, luma alone as NV12.
    frames->submit(decoded(picture(AV_PIX_FMT_NV12, 1)));
    frames->submit(decoded(picture(AV_PIX_FMT_YUV420P, 1)));
    frames->submit(decoded(picture(AV_PIX_FMT_YUV420P, 2)));
    frames->submit(decoded(picture(AV_PIX_FMT_YUV420P, 0)));
    frames->submit(decoded(picture(AV_PIX_FMT_NV12), false));
    frames->submit(DecodedFrame{nullptr, 1, 1, true});
    // One check covers all six submissions above: four with a missing plane, one marked not
    // presentable and one without a picture.
    EXPECT_TRUE(host.frames.empty());

    // Without the callback that the presenter serves, nothing is called.
    FrameHost mirrorOnly;
    // Cleared before the gate is made from the record. The frame callback stays set, so the empty
    // list below also shows that a camera picture does not fall back to it.
    mirrorOnly.record.camera_frame = nullptr;
    makeFrames(std::make_shared<HostGate>(mirrorOnly.record), true)
        ->submit(decoded(picture(AV_PIX_FMT_NV12)));
    EXPECT_TRUE(mirrorOnly.frames.empty());

    // The camera presenter serves camera_frame alone.
    makeFrames(std::make_shared<HostGate>(host.record), true)->submit(decoded(picture(AV_PIX_FMT_NV12)));
    EXPECT_TRUE(host.frames.empty());
    // Exactly one, since everything submitted for this host earlier went through the presenter for
    // frame.
    EXPECT_EQ(host.cameraFrames.size(), 1u);
}

TEST(CAPIKeys, CodesAndModifiers) {
    struct Case {
        std::uint32_t code;
        std::optional<PCKey> key;
    };
    // The cases sit on both sides of each edge: 1 and 13 are keys while 0 and 14 are not, 65 and
    // 90 are letters while 64 and 91 are not. In 65536 + 3 the low 16 bits are 3, so plain
    // truncation would press enter.
    const Case cases[] = {
        {65, PCKey::letter("A")},
        {90, PCKey::letter("Z")},
        {1, PCKey::named(VelmoraKey::backspace)},
        {3, PCKey::named(VelmoraKey::enter)},
        {13, PCKey::named(VelmoraKey::pageDown)},
        {0, std::nullopt},
        {14, std::nullopt}, // paste, copy, cut and select all are no keys
        {17, std::nullopt},
        {64, std::nullopt},
        {91, std::nullopt},
        {97, std::nullopt},        // lower case
        {48, std::nullopt},        // digits
        {65536 + 3, std::nullopt}, // saturated, not truncated to enter
        {65536 + 65, std::nullopt},
        {UINT32_MAX, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pcKey(c.code), c.key) << c.code;

    EXPECT_EQ(narrowModifiers(0).rawValue, 0);
    EXPECT_EQ(narrowModifiers(1 | 2 | 4 | 8).rawValue, 15);
    // 65535 is the largest value that passes unchanged; anything above is clamped to it. 65537 is
    // 0x10001, which truncation would turn into 1.
    EXPECT_EQ(narrowModifiers(65535).rawValue, 65535);
    EXPECT_EQ(narrowModifiers(65537).rawValue, 65535); // not shift alone
    EXPECT_EQ(narrowModifiers(UINT32_MAX).rawValue, 65535);
}

// Records the drafts a desktop input hands to its control.
class DraftRecorder final : public InputControl {
public:
    // Appends and never clears, so the list is the whole history since the recorder was attached.
    void submit(std::vector<InputDraft> drafts) override {
        std::lock_guard lock(mutex_);
        drafts_.insert(drafts_.end(), drafts.begin(), drafts.end());
    }
    std::vector<InputDraft> drafts() const {
        // Returns a copy made under the lock, so a comparison cannot race with a later submit.
        std::lock_guard lock(mutex_);
        return drafts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<InputDraft> drafts_;
};

struct CAPIControl : ::testing::Test, CAPIRig {};

// Each C call hands the client's input front end what the matching call of a second front end,
// made by hand, hands its control.
TEST_F(CAPIControl, CallsReachTheInputFrontEndAsTranslated) {
    auto viaC = std::make_shared<DraftRecorder>();
    auto expected = std::make_shared<DraftRecorder>();
    client->input().setControl(viaC);
    client->input().setVideoSize(1080, 2400);
    DesktopInput oracle;
    // The second front end gets the same shortcuts and video size as the client's, so a difference
    // in drafts can only come from the C call's translation.
    oracle.setShortcuts(client->pcShortcuts());
    oracle.setVideoSize(1080, 2400);
    oracle.setControl(expected);

    using Action = DesktopInput::PointerAction;
    std::string longText;
    // Each round adds four bytes, the last two being one character, so 125 rounds give exactly 500
    // bytes. Cutting at an arbitrary byte could split that character.
    while (longText.size() < 500)
        longText += "ab\xC3\xA9";
    struct Step {
        const char* name;
        std::function<void()> viaC;
        std::function<void(DesktopInput&)> expected;
    };
    // Both front ends keep their state from step to step, so the order counts: the view size comes
    // first, and each move or up follows the down before it. Several steps pass values outside the
    // named ones: kind 7 counts as a move, button 0 as primary, and a precise flag of 9 as true.
    const std::vector<Step> steps = {
        {"view", [&] { velmora_control_view(handle, 540, 1200); },
         [](DesktopInput& i) { i.setView(540, 1200); }},
        {"down secondary", [&] { velmora_control_pointer(handle, VELMORA_POINTER_DOWN, 10, 20, 2); },
         [](DesktopInput& i) { i.pointer(Action::down, 10, 20, PointerButton::secondary); }},
        {"7 moves", [&] { velmora_control_pointer(handle, 7, 30, 40, 2); },
         [](DesktopInput& i) { i.pointer(Action::move, 30, 40, PointerButton::secondary); }},
        {"up", [&] { velmora_control_pointer(handle, VELMORA_POINTER_UP, 30, 40, 2); },
         [](DesktopInput& i) { i.pointer(Action::up, 30, 40, PointerButton::secondary); }},
        {"button 0 is primary", [&] { velmora_control_pointer(handle, VELMORA_POINTER_DOWN, 1, 2, 0); },
         [](DesktopInput& i) { i.pointer(Action::down, 1, 2, PointerButton::primary); }},
        {"middle", [&] { velmora_control_pointer(handle, VELMORA_POINTER_UP, 1, 2, 3); },
         [](DesktopInput& i) { i.pointer(Action::up, 1, 2, PointerButton::middle); }},
        {"precise scroll", [&] { velmora_control_scroll(handle, 5, 6, 1.5, -2, 9); },
         [](DesktopInput& i) { i.scroll(5, 6, 1.5, -2, true); }},
        {"wheel scroll", [&] { velmora_control_scroll(handle, 5, 6, 0, 1, 0); },
         [](DesktopInput& i) { i.scroll(5, 6, 0, 1, false); }},
        {"letter with every modifier", [&] { velmora_control_key(handle, 65, 65537, 1); },
         [](DesktopInput& i) { i.key(PCKey::letter("A"), KeyModifiers{0xFFFF}, true); }},
        {"enter up", [&] { velmora_control_key(handle, 3, 2, 0); },
         [](DesktopInput& i) { i.key(PCKey::named(VelmoraKey::enter), KeyModifiers::control, false); }},
        {"no keys",
         [&] {
             for (const std::uint32_t code : {97u, 48u, 14u, 65536u + 3u})
                 velmora_control_key(handle, code, 0, 1);
         },
         [](DesktopInput&) {}},
        {"text", [&] { velmora_control_text(handle, longText.c_str()); },
         [&](DesktopInput& i) { i.text(longText); }},
        {"ill-formed text", [&] { velmora_control_text(handle, "a\xff"); },
         [](DesktopInput& i) { i.text("a\xEF\xBF\xBD"); }},
        {"no text", [&] { velmora_control_text(handle, nullptr); }, [](DesktopInput&) {}},
        {"screenshot", [&] { velmora_control_action(handle, VELMORA_ACTION_SCREENSHOT); },
         [](DesktopInput& i) { i.action(GlobalAction::screenshot); }},
        {"no actions",
         [&] {
             // 256 + 2 has 2 as its low byte, so narrowing to eight bits would turn it into a
             // valid action.
             for (const std::uint32_t action : {0u, 9u, 256u, 256u + 2u})
                 velmora_control_action(handle, action);
         },
         [](DesktopInput&) {}},
    };
    for (const auto& step : steps) {
        step.viaC();
        step.expected(oracle);
        // Compares the full history after each step, so the name printed is that of the first step
        // that differs. Where the expected side does nothing, the C call must have added no draft.
        ASSERT_EQ(viaC->drafts(), expected->drafts()) << step.name;
    }
    // Without a minimum, two lists that both stayed empty would pass as equal.
    EXPECT_GE(expected->drafts().size(), 12u); // the text alone is split in three
    client->input().setControl(nullptr);
}

TEST_F(CAPIControl, ShortcutBindingsAndReset) {
    struct Case {
        std::uint32_t action;
        std::uint32_t key;
        std::uint32_t modifiers;
        int32_t result;
    };
    // The result is 0 for a stored binding and -1 for a refused one. Modifier 1 is shift and 2 is
    // control; 65537 saturates to 65535, which includes control, so the letter 83 is accepted.
    const Case cases[] = {
        {VELMORA_ACTION_HOME, 65, 0, -1}, // a letter needs control, alt or meta
        {VELMORA_ACTION_HOME, 3, 0, 0},   // enter alone is fine
        {VELMORA_ACTION_HOME, 97, 2, -1}, // no key
        {VELMORA_ACTION_HOME, 14, 2, -1}, // no key
        {0, 3, 0, -1},                    // no action
        {9, 3, 0, -1},
        {256 + 2, 3, 0, -1},              // saturated, not truncated to home
        {VELMORA_ACTION_HOME, 86, 2, -1}, // control V pastes
        {VELMORA_ACTION_BACK, 66, 2 | 1, 0},
        {VELMORA_ACTION_SCREENSHOT, 83, 65537, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora_shortcut_set(handle, c.action, c.key, c.modifiers), c.result)
            << c.action << " " << c.key << " " << c.modifiers;

    auto stored = client->pcShortcuts();
    // Shows that the accepted bindings changed the map; otherwise the comparison after the reset
    // would prove nothing.
    EXPECT_NE(stored, PCShortcutMap::defaultMap());
    // What is stored is also in force.
    EXPECT_EQ(client->input().translator().pcShortcutMap, stored);
    velmora_shortcuts_reset(handle);
    EXPECT_EQ(client->pcShortcuts(), PCShortcutMap::defaultMap());
}

struct CAPIMirror : ::testing::Test, CAPIRig {};

TEST_F(CAPIMirror, FramesOfThePhoneVideoReachTheHost) {
    EXPECT_EQ(velmora_mirror_start(handle, 0), -1); // no connection
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    // Watching starts before the connect call, so a session that becomes ready quickly is not
    // missed.
    auto ready = watch(client->sessionReadyUpdates());
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    ASSERT_TRUE(ready->waitForAny([](bool up) { return up; }));

    // As a host does: read every plane to its last byte inside the callback, then report the
    // picture shown.
    std::atomic<std::uint64_t> sum{0};
    host.onFrame = [this, &sum](const velmora_frame& frame) {
        const bool nv12 = frame.format == VELMORA_FRAME_NV12;
        // Chroma has half the rows, rounded up: 48 rows give 24, and 47 also give 24.
        const int chromaRows = (frame.height + 1) / 2;
        // NV12 stores Cb and Cr side by side in one plane, so a 64-pixel row takes 64 bytes; in
        // I420 each has its own plane and takes 32.
        const int chromaBytes = nv12 ? frame.width : (frame.width + 1) / 2;
        struct Plane {
            int rows, bytes;
        };
        const Plane planes[3] = {
            {frame.height, frame.width}, {chromaRows, chromaBytes}, {chromaRows, chromaBytes}};
        std::uint64_t total = 0;
        for (int i = 0; i < (nv12 ? 2 : 3); ++i) {
            EXPECT_GE(frame.strides[i], planes[i].bytes);
            // The last row starts rows - 1 strides in. Adding a full stride more would pass the
            // end, as the final row need not be padded.
            const auto* last =
                frame.planes[i] + static_cast<std::ptrdiff_t>(frame.strides[i]) * (planes[i].rows - 1);
            total += last[0] + last[planes[i].bytes - 1];
        }
        if (nv12) {
            EXPECT_EQ(frame.planes[2], nullptr);
            EXPECT_EQ(frame.strides[2], 0);
        }
        sum += total;
        // Called from inside the callback, so this must not wait for the callback to return. It
        // echoes the id and capture time of the frame just read.
        velmora_mirror_presented(handle, frame.frame_id, frame.capture_us);
    };
    auto mirror = watch(client->mirrorUpdates());
    ASSERT_EQ(velmora_mirror_start(handle, 0), 0);
    ASSERT_TRUE(host.waitForFrames(5));
    ASSERT_TRUE(mirror->waitForAny([](const MirrorState& s) { return s.kind == MirrorState::Kind::live; }));
    for (const auto& frame : host.frames()) {
        EXPECT_TRUE(frame.format == VELMORA_FRAME_NV12 || frame.format == VELMORA_FRAME_I420);
        EXPECT_EQ(frame.width, static_cast<int32_t>(video.config().width()));
        EXPECT_EQ(frame.height, static_cast<int32_t>(video.config().height()));
    }
    velmora_mirror_stop(handle);
    // The stop has to reach the phone's side as a message, not just end the frames locally.
    ASSERT_TRUE(server.waitForEnvelope(VLEnvelope::kMirrorStop));
    velmora_mirror_presented(handle, 1, 1); // nothing is mirrored: the report goes nowhere
}

} // namespace

namespace {

// A host that starts mirroring as soon as it hears "connected", from inside that event.
TEST_F(CAPIMirror, AStartOnTheConnectedEventGoesLive) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    // -2 means the start has not been called yet; the calls checked in these tests return 0 or -1.
    std::atomic<int> started{-2};
    // Installed before connecting, so the connected event cannot come before the handler.
    host.onEvent = [this, &started](const velmora_event& event) {
        if (event.kind == VELMORA_EVENT_STATUS && std::string_view(event.text).starts_with("connected"))
            started = velmora_mirror_start(handle, 0);
    };
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    // Also accepts "stopped", so a refused start ends the wait at once and the checks below report
    // it, instead of a timeout.
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_MIRROR, [](const RecordedEvent& e) {
        return e.text.starts_with("live") || e.text.starts_with("stopped");
    }));
    // The mirror can go live on another thread before the start has returned and its result is
    // stored, so the value is waited for.
    ASSERT_TRUE(eventually([&] { return started.load() != -2; }));
    EXPECT_EQ(started.load(), 0);
    std::vector<std::string> words;
    for (const auto& event : host.events(VELMORA_EVENT_MIRROR))
        words.push_back(event.text);
    // Only the starting "idle", then the start itself: no refusal on the way.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words.front(), "idle");
    EXPECT_TRUE(std::find(words.begin(), words.end(), "stopped unavailable") == words.end())
        << ::testing::PrintToString(words);
    // The wait above may have ended on "stopped"; this one insists on "live".
    EXPECT_TRUE(host.waitFor(VELMORA_EVENT_MIRROR,
                             [](const RecordedEvent& e) { return e.text.starts_with("live"); }));
    velmora_mirror_stop(handle);
}

} // namespace
