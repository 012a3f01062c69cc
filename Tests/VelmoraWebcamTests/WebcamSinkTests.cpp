// The plain sink writing to a regular file, finding the loopback device in a folder laid out as
// sysfs, opening errors, and the V4L2 requests and the real node's waits on descriptors that are no
// video device (the loopback module cannot be loaded everywhere).

#include "VelmoraWebcam/LoopbackNode.h"
#include "VelmoraWebcam/V4L2Requests.h"
#include "VelmoraWebcam/WebcamDevice.h"
#include "VelmoraWebcam/WebcamSink.h"

#include "WebcamTesting.h"

#include "VelmoraDesktop/YUYV.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

// A folder of its own under the system's temporary folder, removed afterwards.
struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmora-webcam-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(WebcamFindTest, FindsTheFirstLabelledEntryInNameOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries; // entry, text of its "name" file
        std::optional<std::string> found;
    } const cases[] = {
        {"names sort as text",
         {{"video2", "Velmora Camera\n"}, {"video10", "Velmora Camera\n"}},
         "/dev/video10"},
        {"white space around the label",
         {{"video0", "Integrated Camera\n"}, {"video4", "  Velmora Camera  \n"}},
         "/dev/video4"},
        {"another label", {{"video0", "Velmora Camera 2\n"}, {"video1", "velmora camera\n"}}, std::nullopt},
        {"an entry without a name file", {{"video0", ""}}, std::nullopt},
        {"an empty folder", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder sysfs;
        ASSERT_FALSE(sysfs.path.empty());
        for (const auto& [entry, label] : c.entries) {
            if (label.empty())
                fs::create_directories(sysfs.path / entry);
            else
                writeText(sysfs.path / entry / "name", label);
        }
        EXPECT_EQ(WebcamSink::find(sysfs.path), c.found);
    }
    EXPECT_EQ(WebcamSink::find("/nonexistent/velmora/video4linux"), std::nullopt);
}

TEST(WebcamSinkTest, WritesEachPictureAtItsEvenWidthAndReportsItPresented) {
    TemporaryFolder folder;
    const auto path = folder.path / "device";
    writeText(path, "");
    std::vector<std::uint32_t> presented;
    auto sink =
        WebcamSink::open(path.string(), [&](std::uint32_t id, std::uint64_t) { presented.push_back(id); });

    // Frames without a presentable picture are ignored.
    sink->submit(frameOf(nullptr, 1));
    sink->submit(frameOf(pictureOf(64, 36), 2, false));
    EXPECT_TRUE(contents(path).empty());

    // 1279 × 720: 1278 × 720 × 2 bytes, packed as they are.
    const auto odd = pictureOf(1279, 720, true, 11, 22);
    sink->submit(frameOf(odd, 3));
    auto written = contents(path);
    ASSERT_EQ(written.size(), 1'840'320u);
    EXPECT_EQ(written[1], 11);
    EXPECT_EQ(written[3], 22);
    EXPECT_EQ(written[0], odd->planes()[0].base[0]);
    EXPECT_EQ(written[2], odd->planes()[0].base[1]);

    // A planar picture of another size follows, in its own size.
    sink->submit(frameOf(pictureOf(64, 36, false, 33, 44), 4));
    written = contents(path);
    ASSERT_EQ(written.size(), 1'840'320u + 64 * 36 * 2);
    EXPECT_EQ(written[1'840'320 + 1], 33);
    EXPECT_EQ(written[1'840'320 + 3], 44);
    EXPECT_EQ(presented, (std::vector<std::uint32_t>{3, 4}));
}

TEST(WebcamSinkTest, APictureTheNodeDoesNotTakeWhollyIsNotPresented) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
    int presented = 0;
    auto sink = WebcamSink::open("/dev/full", [&](std::uint32_t, std::uint64_t) { ++presented; });
    sink->submit(frameOf(pictureOf(64, 36)));
    EXPECT_EQ(presented, 0);
}

TEST(WebcamOpenTest, NodesThatCannotBeOpenedOrAreNoVideoDevicesAreRefused) {
    TemporaryFolder folder;
    const auto missing = (folder.path / "missing").string();
    try {
        WebcamSink::open(missing, {});
        FAIL() << "opened";
    } catch (const WebcamSink::OpenError& error) {
        EXPECT_EQ(error.error(), ENOENT);
    }
    try {
        WebcamDevice::open(missing, {}, deviceDependencies());
        FAIL() << "opened";
    } catch (const WebcamDevice::OpenError& error) {
        EXPECT_EQ(error.kind(), WebcamDevice::OpenError::Kind::cannotOpen);
        EXPECT_EQ(error.error(), ENOENT);
    }
    // A regular file opens but refuses the format request.
    const auto plain = folder.path / "plain";
    writeText(plain, "");
    try {
        WebcamDevice::open(plain.string(), {}, deviceDependencies());
        FAIL() << "opened";
    } catch (const WebcamDevice::OpenError& error) {
        EXPECT_EQ(error.kind(), WebcamDevice::OpenError::Kind::notAVideoDevice);
        EXPECT_EQ(error.error(), ENOTTY);
    }
    EXPECT_TRUE(contents(plain).empty());
}

TEST(V4L2RequestsTest, EachRequestReportsTheNegatedErrorOfADescriptorThatIsNoVideoDevice) {
    TemporaryFolder folder;
    const auto path = folder.path / "plain";
    writeText(path, "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned readers = 99;
    EXPECT_EQ(velmora_v4l2_set_yuyv(fd, 1920, 1080), -ENOTTY);
    EXPECT_EQ(velmora_v4l2_stream_on(fd), -ENOTTY);
    EXPECT_EQ(velmora_v4l2_stream_off(fd), -ENOTTY);
    EXPECT_EQ(velmora_v4l2_subscribe_readers(fd), -ENOTTY);
    EXPECT_EQ(velmora_v4l2_next_readers(fd, &readers), -ENOTTY);
    EXPECT_EQ(readers, 99u);
    ::close(fd);
    EXPECT_EQ(velmora_v4l2_set_yuyv(fd, 1920, 1080), -EBADF);
}

TEST(V4L2LoopbackNodeTest, AWaitTellsTheWakeAndAHungUpDescriptorApart) {
    int device[2];
    int wake[2];
    ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    V4L2LoopbackNode node(device[0]); // owns the read end

    // Nothing pending: the wait ends with its time-out and nothing set.
    auto waited = node.wait(wake[0], std::chrono::milliseconds(0));
    EXPECT_FALSE(waited.event || waited.woken || waited.gone);

    const char byte = 1;
    ASSERT_EQ(::write(wake[1], &byte, 1), 1);
    waited = node.wait(wake[0], std::nullopt);
    EXPECT_TRUE(waited.woken);
    EXPECT_FALSE(waited.gone);
    char drained = 0;
    ASSERT_EQ(::read(wake[0], &drained, 1), 1);

    // The other end goes away: the descriptor hangs up, which every later poll reports at once.
    ::close(device[1]);
    waited = node.wait(wake[0], std::nullopt);
    EXPECT_TRUE(waited.gone);
    EXPECT_FALSE(waited.event);
    ::close(wake[0]);
    ::close(wake[1]);
}
