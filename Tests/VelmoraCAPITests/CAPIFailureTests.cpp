// Calls that fail say so and leave nothing behind, and expected refusals are logged as refusals: a
// start or an enable that destruction overtakes, a connect to a phone that is not paired, a mount
// without a session.

#include "CAPICallsRig.h"
#include "CameraStandIns.h"
#include "MemoryHost.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr auto hangGuard = std::chrono::seconds(60);

// Starts the destruction of `handle` on another thread and returns once it has begun; the future
// ends with it.
std::future<void> beginDestroy(velmora_client* handle, const std::shared_ptr<CClient>& object) {
    auto destroyed = std::async(std::launch::async, [handle] { velmora_client_destroy(handle); });
    EXPECT_TRUE(eventually([&] { return object->closing(); }, hangGuard));
    return destroyed;
}

// The device is opened, then the handle's destruction begins before the desktop client takes it:
// the enable answers -1 and the device it opened is closed again.
TEST(CAPIFailedEnable, DestructionOvertakingAnEnableLeavesNoDeviceOpen) {
    struct Case {
        const char* name;
        std::function<int32_t(velmora_client*)> enable;
    };
    const Case cases[] = {
        {"webcam", [](velmora_client* h) { return velmora_webcam_enable(h, nullptr, 1); }},
        {"microphone", [](velmora_client* h) { return velmora_mic_enable(h); }},
    };
    for (const auto& c : cases) {
        velmora::testing::MemoryHost host;
        auto* handle = velmora_client_create("computer", nullptr, &host.record());
        ASSERT_NE(handle, nullptr);
        auto object = CClient::acquire(handle);
        auto webcam = std::make_shared<velmora::testing::StandInWebcam>();
        auto microphone = std::make_shared<velmora::testing::StandInMicrophone>();
        std::future<void> destroyed;
        {
            std::lock_guard guard(object->lock);
            object->devices.webcam = [&](const char*, PicturePresented) -> std::shared_ptr<WebcamOutput> {
                destroyed = beginDestroy(handle, object);
                return webcam;
            };
            object->devices.microphone = [&]() -> std::shared_ptr<MicrophoneOutput> {
                destroyed = beginDestroy(handle, object);
                return microphone;
            };
        }
        EXPECT_EQ(c.enable(handle), -1) << c.name;
        ASSERT_EQ(destroyed.wait_for(hangGuard), std::future_status::ready) << c.name;
        EXPECT_TRUE(webcam->closed.load() || microphone->closed.load()) << c.name;
        std::lock_guard guard(object->lock);
        EXPECT_EQ(object->webcam, nullptr) << c.name;
        EXPECT_EQ(object->microphone, nullptr) << c.name;
        EXPECT_FALSE(object->webcamWatch.has_value()) << c.name;
        EXPECT_FALSE(object->microphoneWatch.has_value()) << c.name;
    }
}

struct CAPIFailure : ::testing::Test, CAPIRig {};

// The connection check passes, the device opens, and then destruction begins: nothing can be
// started any more, and the call says so.
TEST_F(CAPIFailure, ACameraStartThatDestructionOvertakesAnswersMinusOne) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    auto self = object();
    std::future<void> destroyed;
    auto* target = std::exchange(handle, nullptr); // the rig must not destroy it again
    {
        std::lock_guard guard(self->lock);
        self->devices.sink = [&](const char*, PicturePresented) -> std::shared_ptr<FramePresenting> {
            destroyed = beginDestroy(target, self);
            return std::make_shared<velmora::testing::StandInWebcam>();
        };
    }
    EXPECT_EQ(velmora_camera_start(target, 1, 0, nullptr), -1);
    ASSERT_EQ(destroyed.wait_for(hangGuard), std::future_status::ready);
}

TEST_F(CAPIFailure, ExpectedRefusalsAreLoggedWithTheirReason) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    EXPECT_EQ(velmora_connect(handle, "not-a-paired-phone"), -1);
    EXPECT_EQ(velmora_mount_files(handle, "/tmp"), -1);
    EXPECT_TRUE(logged("connect_refused reason=notPaired"));
    EXPECT_TRUE(logged("mount_files_refused reason=notConnected"));
    EXPECT_FALSE(logged("error=unexpected"));
}

} // namespace
