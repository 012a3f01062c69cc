// The phone's camera and microphone shared between the host's own uses and the virtual devices,
// against the simulated phone over real TLS on 127.0.0.1: a stream already running into one sink
// moves into the fan-out (or the virtual microphone) when the virtual device is enabled, and the
// host's camera preview runs the camera on its own and stops it when cleared.

#include "DesktopScenarioRig.h"

#include <atomic>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

/// A host preview that counts the pictures it is given.
class CountingPreview final : public FramePresenting {
public:
    void submit(DecodedFrame) override { ++frames_; }
    std::size_t frames() const { return frames_.load(); }

private:
    std::atomic<std::size_t> frames_{0};
};

/// Waits until `presenter` has been given `more` pictures beyond those it had.
bool getsFrames(const CountingPreview& presenter, std::size_t more = 5) {
    const auto before = presenter.frames();
    return eventually([&] { return presenter.frames() >= before + more; }, 20s);
}

bool isLive(const CameraStreamState& state) {
    return std::holds_alternative<CameraStreamState::Live>(state.value);
}

} // namespace

TEST(DesktopDeviceSharing, ThePreviewAloneRunsTheCameraAndClearingItStopsTheCamera) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto states = rig.watch(rig.client->cameraUpdates());

    auto preview = std::make_shared<CountingPreview>();
    ASSERT_TRUE(rig.run([c = rig.client, preview]() { return c->setCameraPreview(preview); }, 20s));
    ASSERT_TRUE(states->waitForAny(isLive));
    EXPECT_TRUE(getsFrames(*preview));
    EXPECT_EQ(rig.camera.starts().size(), 1u);

    // Set again while it runs: nothing starts twice.
    ASSERT_TRUE(rig.run([c = rig.client, preview]() { return c->setCameraPreview(preview); }));
    EXPECT_EQ(rig.camera.starts().size(), 1u);

    const auto stops = rig.camera.stopsReceived();
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setCameraPreview(nullptr); }));
    EXPECT_TRUE(eventually([&] { return rig.camera.stopsReceived() > stops; }));
    EXPECT_TRUE(states->waitFor([](const CameraStreamState& s) { return !isLive(s); }));
}

TEST(DesktopDeviceSharing, EnablingTheWebcamWhileThePreviewRunsFeedsBothFromOneCamera) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto states = rig.watch(rig.client->cameraUpdates());

    auto preview = std::make_shared<CountingPreview>();
    ASSERT_TRUE(rig.run([c = rig.client, preview]() { return c->setCameraPreview(preview); }, 20s));
    ASSERT_TRUE(states->waitForAny(isLive));
    ASSERT_TRUE(getsFrames(*preview));

    // The camera ran into the preview alone: it is stopped and started again into the fan-out, so
    // the webcam gets the phone's pictures, not only its placeholder, and the preview keeps them.
    auto webcam = std::make_shared<FakeVirtualCamera>();
    ASSERT_TRUE(rig.run(
        [c = rig.client, webcam]() { return c->enableWebcam(webcam, CameraLensInfo::Facing::back); }, 20s));
    EXPECT_TRUE(webcam->waitForFrames(5));
    EXPECT_TRUE(getsFrames(*preview));
    EXPECT_EQ(rig.camera.starts().size(), 2u);

    // The preview leaves; an application reading the webcam keeps the camera running into it.
    webcam->setReaders(1);
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setCameraPreview(nullptr); }));
    const auto frames = webcam->frames();
    EXPECT_TRUE(webcam->waitForFrames(frames + 5));
    EXPECT_EQ(rig.camera.starts().size(), 2u);

    // Disabling the webcam stops the camera at once.
    const auto stops = rig.camera.stopsReceived();
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disableWebcam(); }));
    EXPECT_TRUE(eventually([&] { return rig.camera.stopsReceived() > stops; }));
}

TEST(DesktopDeviceSharing, EnablingTheVirtualMicrophoneMovesAStreamRunningIntoAnotherOutput) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto states = rig.watch(rig.client->microphoneUpdates());
    const auto isMicLive = [](const MicStreamState& s) {
        return std::holds_alternative<MicStreamState::Live>(s.value());
    };

    // The host plays the phone's microphone into an output of its own.
    auto other = std::make_shared<RingMicrophone>();
    other->setReading(true);
    ASSERT_TRUE(rig.run(
        [c = rig.client, output = other->output()]() { return c->startMicrophone(output, false); }, 20s));
    ASSERT_TRUE(states->waitForAny(isMicLive));
    std::size_t samples = 0;
    ASSERT_TRUE(eventually([&] {
        samples += other->read(4800).size();
        return samples >= 4800;
    }));

    // Enabling the virtual microphone stops that stream, and an application recording from the virtual
    // microphone starts it again into the virtual one.
    auto virtualMicrophone = std::make_shared<RingMicrophone>();
    ASSERT_TRUE(
        rig.run([c = rig.client, virtualMicrophone]() { return c->enableMicrophone(virtualMicrophone); }));
    EXPECT_TRUE(eventually([&] { return rig.microphone.stopsReceived() >= 1; }));
    virtualMicrophone->setReading(true);
    samples = 0;
    EXPECT_TRUE(eventually(
        [&] {
            samples += virtualMicrophone->read(4800).size();
            return samples >= 4800;
        },
        20s));

    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disableMicrophone(); }));
    EXPECT_TRUE(eventually([&] { return rig.microphone.stopsReceived() >= 2; }));
}
