// The camera, webcam and microphone functions over a handle with no phone connected: argument
// checks, the camera command queue as the desktop client sees it, the placeholder pictures, and the
// virtual devices through stand-ins that record what the library does with them.

#include "CameraStandIns.h"
#include "MemoryHost.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/velmora.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::MemoryHost;
using testing::StandInMicrophone;
using testing::StandInWebcam;

constexpr auto hangGuard = std::chrono::seconds(60);

// A handle with no phone, its settings in memory; devices are opened from the lists below, in turn
// (none left: no device).
class CAPICamera : public ::testing::Test {
protected:
    // The openers are swapped under the handle's own lock. They capture `this`, so the handle must
    // not outlive the fixture.
    void SetUp() override {
        handle = velmora_client_create("computer", nullptr, &host.record());
        ASSERT_NE(handle, nullptr);
        auto self = CClient::acquire(handle);
        std::lock_guard guard(self->lock);
        // The path is noted before the list is looked at, so an attempt that finds no device is
        // recorded too.
        self->devices.webcam = [this](const char* path, PicturePresented) -> std::shared_ptr<WebcamOutput> {
            std::lock_guard lock(mutex);
            paths.push_back(path ? path : "");
            if (webcams.empty()) return nullptr;
            auto next = webcams.front();
            webcams.erase(webcams.begin());
            return next;
        };
        self->devices.microphone = [this]() -> std::shared_ptr<MicrophoneOutput> {
            std::lock_guard lock(mutex);
            if (microphones.empty()) return nullptr;
            auto next = microphones.front();
            microphones.erase(microphones.begin());
            return next;
        };
    }
    // Runs while the host, the lists and the mutex still exist, which the openers refer to.
    void TearDown() override { velmora_client_destroy(handle); }

    // Waits until every camera command queued so far has run.
    void drainCameraQueue() {
        // Works by putting a marker at the end of the queue: commands run in call order, so once
        // the marker has run, those queued before it have run or failed.
        std::promise<void> reached;
        // The `co_return` is what makes this lambda a coroutine, the form in which the queue takes
        // its commands.
        auto marker = [&reached]() -> Awaitable<void> {
            reached.set_value();
            co_return;
        };
        CClient::acquire(handle)->camera(std::move(marker));
        ASSERT_EQ(reached.get_future().wait_for(hangGuard), std::future_status::ready);
    }

    // The text is parsed into a separate value before it is freed. A null text is reported with
    // EXPECT, since the fatal ASSERT forms cannot be used in a function that returns a value; the
    // caller then gets a null JSON value.
    nlohmann::json panel() {
        char* text = velmora_camera_panel(handle);
        EXPECT_NE(text, nullptr);
        if (!text) return {};
        auto json = nlohmann::json::parse(text);
        velmora_free(text);
        return json;
    }

    // Keeps the order of arrival, so tests can compare the whole list and catch an extra or
    // misplaced event.
    std::vector<std::string> eventsOf(std::uint32_t kind) {
        std::vector<std::string> texts;
        for (const auto& [k, text] : host.events())
            if (k == kind) texts.push_back(text);
        return texts;
    }

    // Waits (bounded) until `kind` has had `count` events.
    bool waitForEventsOf(std::uint32_t kind, std::size_t count) {
        // One deadline for the whole loop, so events of other kinds do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        while (eventsOf(kind).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The host's list mixes the kinds, so this waits for one more event in total; the loop
            // then counts its own kind again.
            host.waitForEvents(static_cast<int>(host.events().size()) + 1);
        }
        return true;
    }

    // The level is ignored: a matching line counts whatever its severity.
    bool logged(std::string_view fragment) {
        for (const auto& [level, line] : host.lines())
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }

    MemoryHost host;
    velmora_client* handle = nullptr;
    std::mutex mutex;
    // Handed out from the front and removed, so the order in the list is the order of opening.
    std::vector<std::shared_ptr<StandInWebcam>> webcams;
    std::vector<std::shared_ptr<StandInMicrophone>> microphones;
    // One entry for each webcam opening tried, with an empty string for a null path.
    std::vector<std::string> paths;
};

TEST_F(CAPICamera, CommandsReachTheDesktopClientInCallOrderAndAFailureDoesNotHoldUpTheNext) {
    velmora_camera_zoom(handle, 2.0);
    velmora_camera_torch(handle, 1);
    // A command that fails in the middle of the queue.
    CClient::acquire(handle)->camera([]() -> Awaitable<void> {
        // Never gets past the throw, but the `co_return` below it keeps this a coroutine, so the
        // exception belongs to the queued command and not to the code queuing it.
        throw std::runtime_error("refused");
        co_return;
    });
    // The steps run from 1.1 up to 4.0. The select after them sets 1.5, so a panel zoom of 1.5
    // shows that it ran after the last step.
    for (int step = 1; step <= 30; ++step)
        velmora_camera_zoom(handle, 1.0 + step / 10.0);
    velmora_camera_stabilization(handle, 7); // any non-zero value is true
    velmora_camera_select(handle, "2", 1.5);
    velmora_camera_focus(handle, 0.25, 0.75);
    velmora_camera_mirror(handle, 1);
    velmora_camera_rotate(handle);
    drainCameraQueue();

    const auto json = panel();
    EXPECT_EQ(json["controls"]["zoom"], 1.5);
    EXPECT_EQ(json["controls"]["lensID"], "2");
    EXPECT_EQ(json["controls"]["torch"], true);
    EXPECT_EQ(json["controls"]["stabilization"], true);
    EXPECT_TRUE(json["controls"].contains("focus"));
    EXPECT_EQ(json["orientation"]["rotation"], 90);
    EXPECT_EQ(json["orientation"]["mirrored"], true);

    // Going back to automatic focus removes the key from the panel instead of giving it another
    // value.
    velmora_camera_auto_focus(handle);
    drainCameraQueue();
    EXPECT_FALSE(panel()["controls"].contains("focus"));
}

TEST_F(CAPICamera, NonFiniteZoomsAndFocusPointsAreDroppedBeforeTheDesktopClient) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    velmora_camera_select(handle, "1", 3.0);
    drainCameraQueue();
    // Taken after a valid select has run, so a single changed control would show in the comparison
    // below.
    const auto before = panel()["controls"];

    for (double bad : {nan, inf, -inf}) {
        velmora_camera_zoom(handle, bad);
        // A bad zoom drops the whole select: the lens must stay "1" and not become "other".
        velmora_camera_select(handle, "other", bad);
        velmora_camera_focus(handle, bad, 0.5);
        velmora_camera_focus(handle, 0.5, bad);
    }
    // The zoom is fine here; the missing lens name alone is enough to drop the call.
    velmora_camera_select(handle, nullptr, 2.0);
    drainCameraQueue();
    EXPECT_EQ(panel()["controls"], before);
    // Nothing reached the desktop client, which would have refused and logged it.
    EXPECT_FALSE(logged("refused"));

    // A finite point outside the picture is held to its edge.
    velmora_camera_focus(handle, 4.0, -2.0);
    drainCameraQueue();
    const auto focus = panel()["controls"]["focus"];
    EXPECT_EQ(focus["x"], 1.0);
    EXPECT_EQ(focus["y"], 0.0);
}

TEST_F(CAPICamera, CameraStartWithoutAPhoneOpensNoDevice) {
    // Tells the refusals apart: the answer must be -1 because no phone is connected, given before
    // the opener is tried at all.
    bool opened = false;
    {
        auto self = CClient::acquire(handle);
        std::lock_guard guard(self->lock);
        self->devices.sink = [&opened](const char*, PicturePresented) -> std::shared_ptr<FramePresenting> {
            opened = true;
            return nullptr;
        };
    }
    EXPECT_EQ(velmora_camera_start(handle, 1, 0, nullptr), -1);
    EXPECT_EQ(velmora_camera_start(handle, 2, 1, "/dev/video9"), -1);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(eventsOf(VELMORA_EVENT_WEBCAM).empty());
    velmora_camera_stop(handle); // nothing running: returns
}

TEST_F(CAPICamera, PlaceholderPicturesAreCheckedCopiedAndGivenToEveryWebcam) {
    // Large enough for the longest stride accepted below, 8192 bytes a row. The odd last byte
    // shows whether a copy reaches the very end.
    std::vector<std::uint8_t> picture(8192u * 1080u, 0x11);
    picture.back() = 0x7f;
    struct Case {
        const char* what;
        int32_t kind;
        const std::uint8_t* bytes;
        int32_t width, height, stride;
        int32_t expected;
    };
    // A row of 1920 RGBA pixels takes 1920 × 4 = 7680 bytes, so 7679 is one short. Each refused
    // case spoils one argument of an otherwise accepted call.
    const Case cases[] = {
        {"no bytes", 1, nullptr, 1920, 1080, 7680, -1},
        {"kind 0", 0, picture.data(), 1920, 1080, 7680, -1},
        {"kind 3", 3, picture.data(), 1920, 1080, 7680, -1},
        {"width 1280", 1, picture.data(), 1280, 1080, 7680, -1},
        {"height 720", 1, picture.data(), 1920, 720, 7680, -1},
        {"short stride", 1, picture.data(), 1920, 1080, 7679, -1},
        {"negative stride", 1, picture.data(), 1920, 1080, -7680, -1},
        {"long stride", 1, picture.data(), 1920, 1080, 8192, 0},
        {"exact stride", 2, picture.data(), 1920, 1080, 7680, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora_webcam_placeholder(handle, c.kind, c.bytes, c.width, c.height, c.stride),
                  c.expected)
            << c.what;
    {
        auto self = CClient::acquire(handle);
        std::lock_guard guard(self->lock);
        // Two pictures, one for each accepted kind: the refused calls left nothing behind.
        ASSERT_EQ(self->placeholderImages.size(), 2u);
        // Rows are kept at the host's stride, padding included: 8192 × 1080 bytes here, against
        // 7680 × 1080 for kind 2.
        EXPECT_EQ(self->placeholderImages.at(1).size(), 8192u * 1080u);
        EXPECT_EQ(self->placeholderImages.at(1).back(), 0x7f);
        EXPECT_EQ(self->placeholderImages.at(2).size(), 7680u * 1080u);
    }
    // With the buffer zeroed, a 0x7f seen by the webcam can only come from the library's copy.
    picture.assign(picture.size(), 0); // the host's buffer is its own again

    auto webcam = std::make_shared<StandInWebcam>();
    webcams = {webcam};
    ASSERT_EQ(velmora_webcam_enable(handle, "/dev/video7", 1), 0);
    {
        std::lock_guard lock(webcam->mutex);
        // Enabling hands over the pictures stored before there was a webcam, kind 1 ahead of kind
        // 2.
        ASSERT_EQ(webcam->pictures.size(), 2u);
        EXPECT_EQ(webcam->pictures[0].kind, CameraPlaceholder::starting);
        EXPECT_EQ(webcam->pictures[0].stride, 8192);
        EXPECT_EQ(webcam->pictures[0].bytes, 8192u * 1080u);
        EXPECT_EQ(webcam->pictures[0].last, 0x7f);
        EXPECT_EQ(webcam->pictures[1].kind, CameraPlaceholder::notConnected);
        EXPECT_EQ(webcam->pictures[1].stride, 7680);
    }
    // Given at once to the open webcam as well.
    EXPECT_EQ(velmora_webcam_placeholder(handle, 2, picture.data(), 1920, 1080, 7680), 0);
    std::lock_guard lock(webcam->mutex);
    ASSERT_EQ(webcam->pictures.size(), 3u);
    EXPECT_EQ(webcam->pictures[2].kind, CameraPlaceholder::notConnected);
    // Zero is the new content of the buffer, so this is the fresh picture and not the stored one
    // again.
    EXPECT_EQ(webcam->pictures[2].last, 0);
}

TEST_F(CAPICamera, AHugeStrideIsRefusedWithoutReadingPastTheRows) {
    // Rows this long are not a picture: the byte count would leave 32 bits behind, and a short
    // buffer would be read far past its end.
    std::vector<std::uint8_t> picture(7680u * 1080u, 0);
    // The call is not told the buffer's length, so the stride must be refused by its own value. A
    // stride of 1 << 24 would mean 18,119,393,280 bytes, past the 4,294,967,296 that 32 bits can
    // count, while the buffer holds 8,294,400.
    for (int32_t stride : {65 * 1024, 1 << 24, std::numeric_limits<int32_t>::max()})
        EXPECT_EQ(velmora_webcam_placeholder(handle, 1, picture.data(), 1920, 1080, stride), -1) << stride;
    auto self = CClient::acquire(handle);
    std::lock_guard guard(self->lock);
    EXPECT_TRUE(self->placeholderImages.empty());
}

TEST_F(CAPICamera, WebcamWithoutADeviceSaysSoAndDisableWithoutOneSaysNothing) {
    velmora_webcam_disable(handle);
    EXPECT_TRUE(eventsOf(VELMORA_EVENT_WEBCAM).empty());
    EXPECT_EQ(velmora_webcam_enable(handle, "/dev/nothing", 2), -2);
    EXPECT_EQ(velmora_webcam_enable(handle, nullptr, 2), -2);
    // Sent on this thread, inside the calls.
    EXPECT_EQ(eventsOf(VELMORA_EVENT_WEBCAM), (std::vector<std::string>{"no_device", "no_device"}));
    // Both attempts reached the opener, the null path included.
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/nothing", ""}));
}

TEST_F(CAPICamera, WebcamReadersBecomeEventsAndASecondEnableClosesTheFirst) {
    auto first = std::make_shared<StandInWebcam>();
    auto second = std::make_shared<StandInWebcam>();
    webcams = {first, second};
    ASSERT_EQ(velmora_webcam_enable(handle, nullptr, 0), 0);
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_WEBCAM, 1));
    first->readers.push(2);
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_WEBCAM, 2));
    EXPECT_EQ(eventsOf(VELMORA_EVENT_WEBCAM), (std::vector<std::string>{"ready", "in_use 2"}));

    ASSERT_EQ(velmora_webcam_enable(handle, nullptr, 1), 0);
    EXPECT_TRUE(first->closed);
    // Read without waiting: the first device's "off" is sent before the second enable returns, and
    // so comes ahead of the second "ready".
    EXPECT_EQ(eventsOf(VELMORA_EVENT_WEBCAM)[2], "off");
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_WEBCAM, 4));
    EXPECT_EQ(eventsOf(VELMORA_EVENT_WEBCAM)[3], "ready");
    // The first device's watcher has ended: its readers no longer reach the host.
    first->readers.push(5);
    // Had the first watcher still been running, its "in_use 5" would appear in the full list
    // compared below.
    second->readers.push(1);
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_WEBCAM, 5));

    velmora_webcam_disable(handle);
    EXPECT_TRUE(second->closed);
    EXPECT_EQ(eventsOf(VELMORA_EVENT_WEBCAM),
              (std::vector<std::string>{"ready", "in_use 2", "off", "ready", "in_use 1", "off"}));
    // Nothing is open any more, so no second "off" is sent.
    velmora_webcam_disable(handle);
    EXPECT_EQ(eventsOf(VELMORA_EVENT_WEBCAM).size(), 6u);
}

TEST_F(CAPICamera, MicrophoneLifecycleAndTheMissingPipeWireWord) {
    // The list is still empty, so the opener returns null, which gives -2 and the event.
    EXPECT_EQ(velmora_mic_enable(handle), -2);
    EXPECT_EQ(eventsOf(VELMORA_EVENT_MICROPHONE), (std::vector<std::string>{"no_pipewire"}));

    auto first = std::make_shared<StandInMicrophone>();
    auto second = std::make_shared<StandInMicrophone>();
    microphones = {first, second};
    ASSERT_EQ(velmora_mic_enable(handle), 0);
    // The counts include the earlier "no_pipewire", so the second event is "ready".
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_MICROPHONE, 2));
    first->reading.push(true);
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_MICROPHONE, 3));
    ASSERT_EQ(velmora_mic_enable(handle), 0);
    EXPECT_TRUE(first->closed);
    // Waits for both the first device's "off" and the second's "ready", so that the disable below
    // cannot overtake that "ready".
    ASSERT_TRUE(waitForEventsOf(VELMORA_EVENT_MICROPHONE, 5));
    velmora_mic_disable(handle);
    velmora_mic_disable(handle);
    EXPECT_TRUE(second->closed);
    EXPECT_EQ(eventsOf(VELMORA_EVENT_MICROPHONE),
              (std::vector<std::string>{"no_pipewire", "ready", "in_use", "off", "ready", "off"}));

    char* text = velmora_mic_panel(handle);
    ASSERT_NE(text, nullptr);
    const auto json = nlohmann::json::parse(text);
    velmora_free(text);
    for (const char* key : {"live", "codec", "inputs", "settings", "level", "cameraLive"})
        EXPECT_TRUE(json.contains(key)) << key;
}

TEST_F(CAPICamera, PanelHasEveryKeyAndTakeOversWithoutAPhoneDoNothing) {
    velmora_webcam_take_over(handle);
    velmora_mic_take_over(handle);
    velmora_camera_preview(handle, 1);
    velmora_camera_preview(handle, 0);
    // Lets queued work finish first, so that anything it changed would show in the panel.
    drainCameraQueue();
    const auto json = panel();
    for (const char* key : {"live", "width", "height", "lenses", "controls", "orientation", "shown"})
        EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_EQ(json["live"], false);
}

} // namespace
} // namespace velmora
