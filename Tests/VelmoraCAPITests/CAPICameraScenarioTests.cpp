// The camera and webcam functions as a host uses them, over the desktop client connected to the
// simulated phone: the phone sees the starts, the controls in call order and the stops; and the
// library's own webcam openers over loopback nodes in memory (the loopback module cannot be loaded
// everywhere), from finding the device to the pictures it is given.

#include "CameraStandIns.h"
#include "DesktopScenarioRig.h"
#include "FakeLoopbackNode.h"
#include "MemoryHost.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/velmora.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraDesktop/YUYV.h"
#include "VelmoraWebcam/WebcamDevice.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace velmora::test {
namespace {

using testing::MemoryHost;
using testing::StandInWebcam;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library's webcam openers pointed at a folder laid out as sysfs, listing one loopback device
// labelled as the virtual camera, and at nodes in memory: every node opened is kept with its script.
struct LoopbackDevices {
    LoopbackDevices() {
        std::string pattern = (fs::temp_directory_path() / "velmora-loopback-XXXXXX").string();
        if (::mkdtemp(pattern.data())) folder = pattern;
        fs::create_directories(folder / "sysfs" / "video3");
        std::ofstream(folder / "sysfs" / "video3" / "name") << "Velmora Camera\n";
    }
    ~LoopbackDevices() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    LoopbackPlaces places() {
        return LoopbackPlaces{
            .sysfs = folder / "sysfs",
            .openNode = [this](const std::string& path, int& error) -> std::unique_ptr<LoopbackNode> {
                std::lock_guard lock(mutex);
                paths.push_back(path);
                if (path != "/dev/video3") {
                    error = ENOENT;
                    return nullptr;
                }
                auto script = std::make_shared<FakeLoopbackNode::Script>();
                script->refusedFormat = refusedFormat;
                script->keptWrites = 2;
                scripts.push_back(script);
                return std::make_unique<FakeLoopbackNode>(script);
            },
            .clock = clock,
        };
    }
    std::shared_ptr<FakeLoopbackNode::Script> node(std::size_t index) {
        std::lock_guard lock(mutex);
        return index < scripts.size() ? scripts[index] : nullptr;
    }
    std::vector<std::string> openedPaths() {
        std::lock_guard lock(mutex);
        return paths;
    }

    fs::path folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    std::mutex mutex;
    std::string refusedFormat; // given to every node opened after it is set
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<FakeLoopbackNode::Script>> scripts;
};

// A handle over the scenario's desktop client, as velmora_client_create would make it, with its
// devices opened from the test, or by the library's own openers over `loopback`.
struct CameraHandle {
    explicit CameraHandle(DesktopScenario& scenario, LoopbackDevices* loopback = nullptr) : rig(scenario) {
        auto object = std::make_shared<CClient>(rig.client, std::make_shared<HostGate>(host.record()),
                                                RedactingLogger(logSink, "core.capi"));
        if (loopback) {
            openLoopbackDevices(object->devices, loopback->places(), object->log);
            handle = CClient::open(object);
            return;
        }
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
    std::size_t linesWith(std::string_view fragment) const {
        const auto lines = logSink->lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
    }

    DesktopScenario& rig;
    MemoryHost host;
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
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

// --- The library's own openers over loopback nodes in memory -------------------------------------

constexpr std::size_t webcamPictureBytes = 1920u * 1080u * 2u;
// Bounds every wait below: a hang guard, long enough for the sanitizers' pace.
constexpr auto hangGuard = 60s;

std::vector<std::uint8_t> solidRGBA(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgba(7680u * 1080u);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

std::vector<std::uint8_t> yuyvOf(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> yuyv(webcamPictureBytes);
    YUYV::fromRGBA(1920, 1080, rgba, 7680, yuyv);
    return yuyv;
}

// The frame number the simulated phone drew into its 320 × 180 picture, read from the 1920 × 1080
// YUYV picture the device was given (the phone's picture scaled six times, which has the same shape).
std::optional<std::uint32_t> phoneNumberIn(const std::vector<std::uint8_t>& yuyv) {
    constexpr int width = 320, height = 180, scale = 1920 / width;
    if (yuyv.size() != webcamPictureBytes) return std::nullopt;
    std::vector<std::uint8_t> luma(std::size_t{width} * height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            luma[std::size_t(r) * width + c] =
                yuyv[2 * (std::size_t(r * scale + scale / 2) * 1920 + std::size_t(c * scale + scale / 2))];
    return TestVideoEncoder::readNumber(luma.data(), width, width, height);
}

void queueReaders(FakeLoopbackNode::Script& node, long count) {
    std::lock_guard lock(node.mutex);
    node.events.push_back(count);
}

// The C handle's device openers over the fake loopback devices, beside the simulated phone.
struct CAPIWebcamLoopback : ::testing::Test {
    DesktopScenario rig;
    LoopbackDevices loopback;
    std::unique_ptr<CameraHandle> handle = std::make_unique<CameraHandle>(rig, &loopback);
    CameraHandle& c = *handle;

    // Pairs with the simulated phone by code and connects to it.
    void connectPhone() {
        const auto phone = rig.pairByCode();
        ASSERT_TRUE(phone);
        ASSERT_TRUE(rig.connect(phone->deviceID));
    }
};

TEST_F(CAPIWebcamLoopback, PlaceholdersWhileNoPhonePictureThenPhonePicturesUntilTheDeviceVanishes) {
    connectPhone();

    const auto starting = solidRGBA(200, 30, 30);
    const auto connectPhone = solidRGBA(30, 30, 200);
    ASSERT_EQ(
        velmora_webcam_placeholder(c.handle, VELMORA_PLACEHOLDER_STARTING, starting.data(), 1920, 1080, 7680),
        0);
    ASSERT_EQ(velmora_webcam_placeholder(c.handle, VELMORA_PLACEHOLDER_CONNECT_PHONE, connectPhone.data(),
                                         1920, 1080, 7680),
              0);
    const auto isHostPlaceholder = [shown = std::vector{yuyvOf(starting), yuyvOf(connectPhone)}](
                                       const std::vector<std::uint8_t>& bytes) {
        return std::find(shown.begin(), shown.end(), bytes) != shown.end();
    };
    rig.camera.refuseWith(VLErrorCode::BUSY, "Other Desk"); // no phone picture for now

    // No path: the device labelled as the virtual camera, prepared as the webcam. The back lens,
    // whose pictures are shown unmirrored.
    ASSERT_EQ(velmora_webcam_enable(c.handle, nullptr, VELMORA_FACING_BACK), 0);
    EXPECT_EQ(loopback.openedPaths(), std::vector<std::string>{"/dev/video3"});
    const auto node = loopback.node(0);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->requestLog(), (std::vector<std::string>{"format 1920x1080", "on", "subscribe"}));
    ASSERT_TRUE(node->awaitWaits(1));
    EXPECT_EQ(node->writeCount(), 1u); // the dark grey picture of opening

    // A reader attaches: the host's placeholder at once, and again on each pass while the phone
    // sends nothing.
    queueReaders(*node, 1);
    ASSERT_TRUE(node->pass('e'));
    EXPECT_EQ(node->writeCount(), 2u);
    EXPECT_TRUE(isHostPlaceholder(node->lastWrite()));
    ASSERT_TRUE(eventually([&] { return rig.camera.starts().size() == 1; }, hangGuard)); // refused
    loopback.clock->advance(200ms);
    ASSERT_TRUE(node->pass('t'));
    EXPECT_EQ(node->writeCount(), 3u);
    EXPECT_TRUE(isHostPlaceholder(node->lastWrite()));

    // The phone takes the next start, made on the next change of readers: its pictures reach the
    // device as 1920 × 1080 YUYV.
    rig.camera.refuseWith(std::nullopt);
    queueReaders(*node, 2);
    ASSERT_TRUE(node->pass('e'));
    ASSERT_TRUE(eventually([&] { return phoneNumberIn(node->lastWrite()).has_value(); }, hangGuard));
    {
        std::lock_guard lock(node->mutex);
        for (const auto size : node->writeSizes)
            ASSERT_EQ(size, webcamPictureBytes);
    }

    // The device goes away (its module unloaded, say): no readers are left, the reader thread ends
    // with one line, and the webcam stays open until the host disables it.
    const auto waits = node->waits();
    node->send('g');
    ASSERT_TRUE(eventually(
        [&] { return c.webcamEvents().size() >= 4 && c.linesWith("webcam.device_gone") > 0; }, hangGuard));
    velmora_webcam_disable(c.handle);
    EXPECT_EQ(c.linesWith("webcam.device_gone"), 1u);
    EXPECT_EQ(c.webcamEvents(), (std::vector<std::string>{"ready", "in_use 1", "in_use 2", "ready", "off"}));
    {
        std::lock_guard lock(node->mutex);
        EXPECT_TRUE(node->destroyed);
    }
    EXPECT_EQ(node->waits(), waits); // no wait after the device was gone
}

TEST_F(CAPIWebcamLoopback, CameraStartRunsIntoTheDeviceOrThePlainSinkAndStoppingReleasesIt) {
    connectPhone();

    // No path: the labelled device as a webcam, which takes pictures without any reader.
    ASSERT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_BACK, 0, nullptr), 0);
    const auto node = loopback.node(0);
    ASSERT_TRUE(node);
    ASSERT_TRUE(eventually([&] { return phoneNumberIn(node->lastWrite()).has_value(); }, hangGuard));
    // The stream owned the device: once it stops, the device is closed and its node released.
    velmora_camera_stop(c.handle);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(node->mutex);
            return node->destroyed;
        },
        hangGuard));

    // The host's path, which is no loopback device (a regular file): the plain sink writes each
    // picture there at its own size.
    const auto file = loopback.folder / "pictures.yuyv";
    std::ofstream(file).close();
    const auto stops = rig.camera.stopsReceived();
    ASSERT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_BACK, 0, file.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return fs::file_size(file) >= 3u * 320u * 180u * 2u; }, hangGuard));
    velmora_camera_stop(c.handle);
    ASSERT_TRUE(eventually([&] { return rig.camera.stopsReceived() > stops; }, hangGuard));
    EXPECT_TRUE(eventually([&] { return fs::file_size(file) % (320u * 180u * 2u) == 0; }, hangGuard));
    EXPECT_EQ(loopback.openedPaths(), (std::vector<std::string>{"/dev/video3", file.string()}));
    EXPECT_EQ(c.linesWith("webcam.cannot_open"), 1u);
    EXPECT_TRUE(c.webcamEvents().empty());
}

TEST_F(CAPIWebcamLoopback, DestroyingTheHandleClosesItsWebcam) {
    ASSERT_EQ(velmora_webcam_enable(c.handle, nullptr, VELMORA_FACING_FRONT), 0);
    const auto node = loopback.node(0);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->awaitWaits(1));
    handle.reset();
    std::lock_guard lock(node->mutex);
    EXPECT_TRUE(node->destroyed);
}

TEST_F(CAPIWebcamLoopback, WithoutAUsableDeviceTheAnswersSaySo) {
    connectPhone();

    // A path nothing can open; the labelled device refusing the webcam's format; no device labelled
    // as the virtual camera.
    EXPECT_EQ(velmora_webcam_enable(c.handle, "/nonexistent/video9", VELMORA_FACING_FRONT), -2);
    EXPECT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_BACK, 0, "/nonexistent/video9"), -2);
    {
        std::lock_guard lock(loopback.mutex);
        loopback.refusedFormat = "1920x1080";
    }
    EXPECT_EQ(velmora_webcam_enable(c.handle, nullptr, VELMORA_FACING_FRONT), -2);
    EXPECT_EQ(c.linesWith("webcam.not_a_video_device"), 1u);
    {
        const auto node = loopback.node(0);
        ASSERT_TRUE(node);
        std::lock_guard lock(node->mutex);
        EXPECT_TRUE(node->destroyed);
    }
    fs::remove(loopback.folder / "sysfs" / "video3" / "name");
    const auto opened = loopback.openedPaths().size();
    EXPECT_EQ(velmora_webcam_enable(c.handle, nullptr, VELMORA_FACING_FRONT), -2);
    EXPECT_EQ(velmora_camera_start(c.handle, VELMORA_FACING_BACK, 0, nullptr), -2);
    EXPECT_EQ(loopback.openedPaths().size(), opened);

    EXPECT_EQ(c.webcamEvents(), (std::vector<std::string>{"no_device", "no_device", "no_device"}));
    EXPECT_EQ(c.linesWith("webcam.sink_cannot_open"), 1u);
}

} // namespace
} // namespace velmora::test
