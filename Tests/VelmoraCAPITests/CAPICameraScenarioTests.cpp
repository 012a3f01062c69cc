// The camera and webcam functions as a host uses them, over the desktop client connected to the
// simulated phone: the phone sees the starts, the controls in call order and the stops.

#include "CameraStandIns.h"
#include "DesktopScenarioRig.h"
#include "MemoryHost.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/velmora.h"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using testing::MemoryHost;
using testing::StandInWebcam;

// A handle over the scenario's desktop client, as velmora_client_create would make it, with its
// devices opened from the test.
struct CameraHandle {
    explicit CameraHandle(DesktopScenario& scenario) : rig(scenario) {
        auto object = std::make_shared<CClient>(rig.client, std::make_shared<HostGate>(host.record()),
                                                RedactingLogger::none());
        object->devices.sink = [this](const char*,
                                      PicturePresented presented) -> std::shared_ptr<FramePresenting> {
            std::lock_guard lock(mutex);
            if (!sinkAvailable) return nullptr;
            sink = std::make_shared<NumberReader>(std::move(presented));
            return sink;
        };
        object->devices.webcam = [this](const char*, PicturePresented) -> std::shared_ptr<WebcamOutput> {
            return webcam;
        };
        handle = CClient::open(object);
    }
    ~CameraHandle() {
        velmora_client_destroy(handle);
        rig.client.reset(); // closed with the handle
    }
    std::vector<std::string> webcamEvents() {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : host.events())
            if (kind == VELMORA_EVENT_WEBCAM) texts.push_back(text);
        return texts;
    }

    DesktopScenario& rig;
    MemoryHost host;
    velmora_client* handle = nullptr;
    std::mutex mutex;
    bool sinkAvailable = true;
    std::shared_ptr<NumberReader> sink;
    std::shared_ptr<StandInWebcam> webcam = std::make_shared<StandInWebcam>();
};

TEST(CAPICameraScenario, StartSteerAndStopThePhoneCamera) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    CameraHandle c(rig);
    EXPECT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_BACK, 0, nullptr), -1); // not connected
    EXPECT_EQ(c.sink, nullptr);
    ASSERT_TRUE(rig.connect(phone->deviceID));

    {
        std::lock_guard lock(c.mutex);
        c.sinkAvailable = false;
    }
    EXPECT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_BACK, 0, "/dev/video3"), -2);
    EXPECT_TRUE(c.webcamEvents().empty());
    {
        std::lock_guard lock(c.mutex);
        c.sinkAvailable = true;
    }

    ASSERT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_FRONT, 1, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return rig.camera.starts().size() == 1; }));
    EXPECT_TRUE(rig.camera.starts().back().take_over());
    ASSERT_TRUE(c.sink->waitForFrames(3));

    // Controls reach the phone in call order: the last zoom wins.
    velmora_camera_zoom(c.handle, 2.0);
    velmora_camera_torch(c.handle, 1);
    velmora_camera_zoom(c.handle, std::numeric_limits<double>::quiet_NaN()); // dropped
    velmora_camera_zoom(c.handle, 2.5);
    ASSERT_TRUE(eventually([&] {
        const auto settings = rig.camera.settings();
        return settings.zoom_milli() == 2'500u && settings.torch();
    }));
    char* panel = velmora_camera_panel(c.handle);
    ASSERT_NE(panel, nullptr);
    EXPECT_NE(std::string(panel).find(R"("live":true)"), std::string::npos);
    velmora_free(panel);

    velmora_camera_stop(c.handle);
    EXPECT_TRUE(eventually([&] { return rig.camera.stopsReceived() >= 1; }));
}

TEST(CAPICameraScenario, TheWebcamRunsThePhoneCameraWhileItIsReadUntilDisabled) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    CameraHandle c(rig);
    ASSERT_TRUE(rig.connect(phone->deviceID));

    ASSERT_EQ(velmora_webcam_enable(c.handle, nullptr, 7), 0); // any other facing: the front lens
    c.webcam->readers.push(1);
    ASSERT_TRUE(eventually([&] { return rig.camera.starts().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return rig.camera.settings().lens_id() == "1"; }));
    ASSERT_TRUE(eventually([&] { return c.webcamEvents().size() >= 2; }));

    const auto stops = rig.camera.stopsReceived();
    velmora_webcam_disable(c.handle);
    EXPECT_TRUE(c.webcam->closed);
    ASSERT_TRUE(eventually([&] { return rig.camera.stopsReceived() > stops; }));
    EXPECT_EQ(c.webcamEvents(), (std::vector<std::string>{"ready", "in_use 1", "off"}));
}

} // namespace
} // namespace velmora::test
