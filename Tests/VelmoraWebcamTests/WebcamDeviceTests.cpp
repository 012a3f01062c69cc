// The virtual webcam over a node in memory: what opening writes, the reader thread (reader counts,
// vanished devices, the wake at close), placeholder timing on the manual clock, format changes with
// and without readers, turning, registered placeholder pictures and closing.

#include "VelmoraWebcam/WebcamDevice.h"

#include "FakeLoopbackNode.h"
#include "WebcamTesting.h"

#include "Support/AsyncTesting.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraDesktop/YUYV.h"
#include "VelmoraDesktop/YUYVPicture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

CameraOrientation turned(int rotation, bool mirrored = false) {
    CameraOrientation o;
    o.rotation = rotation;
    o.mirrored = mirrored;
    return o;
}

// Every byte pair of `bytes` is (luma, chroma).
bool allPairs(const std::vector<std::uint8_t>& bytes, std::uint8_t luma, std::uint8_t chroma) {
    if (bytes.empty()) return false;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        if (bytes[i] != luma || bytes[i + 1] != chroma) return false;
    return true;
}

// Rows [first, last] of a `width`-wide YUYV picture are all (luma, chroma) pairs.
bool rowsAre(const std::vector<std::uint8_t>& bytes, int width, int first, int last, std::uint8_t luma,
             std::uint8_t chroma) {
    const auto begin = bytes.begin() + std::ptrdiff_t(first) * width * 2;
    const auto end = bytes.begin() + std::ptrdiff_t(last + 1) * width * 2;
    return allPairs(std::vector<std::uint8_t>(begin, end), luma, chroma);
}

struct Rig {
    std::shared_ptr<FakeLoopbackNode::Script> script = std::make_shared<FakeLoopbackNode::Script>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
    std::mutex presentedMutex;
    std::vector<std::uint32_t> presented;
    std::shared_ptr<WebcamDevice> device;

    AsyncHarness harness;
    std::mutex seenMutex;
    std::vector<int> seen;
    bool streamEnded = false;

    Rig() {
        WebcamDevice::Dependencies dependencies{.clock = clock, .log = RedactingLogger(logSink, "test")};
        device = WebcamDevice::open(
            std::make_unique<FakeLoopbackNode>(script),
            [this](std::uint32_t id, std::uint64_t) {
                std::lock_guard guard(presentedMutex);
                presented.push_back(id);
            },
            dependencies);
        harness.start([this, stream = device->readerUpdates()]() mutable -> Awaitable<void> {
            for (;;) {
                auto value = co_await stream.next();
                std::lock_guard guard(seenMutex);
                if (!value) {
                    streamEnded = true;
                    co_return;
                }
                seen.push_back(*value);
            }
        });
        // The reader thread is in its first wait.
        EXPECT_TRUE(script->awaitWaits(1));
    }
    ~Rig() {
        if (device) device->close();
        harness.stopAll();
    }

    std::vector<int> readersSeen() {
        std::lock_guard guard(seenMutex);
        return seen;
    }
    // Runs the harness until the stream has shown `last` as its latest value.
    bool readersReach(int last) {
        return harness.pumpUntil(
            [&] {
                std::lock_guard guard(seenMutex);
                return !seen.empty() && seen.back() == last;
            },
            20s);
    }
    // The device reports `counts` as pending events, in one pass of the reader loop.
    bool report(std::vector<long> counts) {
        {
            std::lock_guard guard(script->mutex);
            script->events.insert(script->events.end(), counts.begin(), counts.end());
        }
        return script->pass('e');
    }
    std::size_t presentedCount() {
        std::lock_guard guard(presentedMutex);
        return presented.size();
    }
    long lastTimeout() {
        std::lock_guard guard(script->mutex);
        return script->waitTimeouts.back();
    }
};

} // namespace

TEST(WebcamDeviceTest, OpeningPreparesTheDeviceAndWritesOneDarkGreyPicture) {
    Rig rig;
    EXPECT_EQ(rig.script->requestLog(), (std::vector<std::string>{"format 1920x1080", "on", "subscribe"}));
    ASSERT_EQ(rig.script->writeCount(), 1u);
    const auto first = rig.script->lastWrite();
    EXPECT_EQ(first.size(), WebcamDevice::frameBytes);
    EXPECT_TRUE(allPairs(first, 0x28, 0x80));
    // Nobody reads yet: the reader thread waits without a time-out.
    EXPECT_EQ(rig.lastTimeout(), -1);
    EXPECT_TRUE(rig.readersReach(0));
}

TEST(WebcamDeviceTest, ARefusedStepOfOpeningIsNotAVideoDeviceAndReleasesTheNode) {
    auto script = std::make_shared<FakeLoopbackNode::Script>();
    script->refuseSubscribe = -ENOTTY;
    try {
        auto device =
            WebcamDevice::open(std::make_unique<FakeLoopbackNode>(script), {}, deviceDependencies());
        FAIL() << "opened";
    } catch (const WebcamDevice::OpenError& error) {
        EXPECT_EQ(error.kind(), WebcamDevice::OpenError::Kind::notAVideoDevice);
        EXPECT_EQ(error.error(), ENOTTY);
    }
    std::lock_guard guard(script->mutex);
    EXPECT_TRUE(script->destroyed);
    EXPECT_TRUE(script->writes.empty());
}

TEST(WebcamDeviceTest, ReaderCountsArePublishedAndTheLastOfSeveralPendingEventsWins) {
    Rig rig;
    // Two events pending at once: only the last count is published.
    ASSERT_TRUE(rig.report({1, 2}));
    ASSERT_TRUE(rig.readersReach(2));
    EXPECT_EQ(rig.readersSeen(), (std::vector<int>{0, 2}));
    // While readers are attached the thread waits at most 200 ms a pass.
    EXPECT_EQ(rig.lastTimeout(), 200);
    // A repeated count is published again.
    ASSERT_TRUE(rig.report({2}));
    ASSERT_TRUE(rig.harness.pumpUntil([&] { return rig.readersSeen().size() == 3; }, 20s));
    // A failing event request leaves the count as it was and the thread goes on waiting.
    ASSERT_TRUE(rig.report({-EIO}));
    ASSERT_TRUE(rig.report({0}));
    ASSERT_TRUE(rig.readersReach(0));
    EXPECT_EQ(rig.readersSeen(), (std::vector<int>{0, 2, 2, 0}));
    EXPECT_EQ(rig.lastTimeout(), -1);
}

TEST(WebcamDeviceTest, PlaceholdersFollowTheTimeSinceTheLastPhonePictureWhileReadersAreAttached) {
    Rig rig;
    // The first reader, before any phone picture: a placeholder at once, however young the
    // monotonic clock still is.
    ASSERT_TRUE(rig.report({1}));
    EXPECT_EQ(rig.script->writeCount(), 2u);
    // Every pass without phone pictures writes another.
    ASSERT_TRUE(rig.script->pass('t'));
    EXPECT_EQ(rig.script->writeCount(), 3u);

    rig.device->submit(frameOf(pictureOf(1920, 1080)));
    ASSERT_EQ(rig.script->writeCount(), 4u);
    // Exactly 500 ms after the phone picture: nothing yet; a nanosecond later: the placeholder.
    rig.clock->advance(500ms);
    ASSERT_TRUE(rig.script->pass('t'));
    EXPECT_EQ(rig.script->writeCount(), 4u);
    rig.clock->advance(1ns);
    ASSERT_TRUE(rig.script->pass('t'));
    EXPECT_EQ(rig.script->writeCount(), 5u);
    EXPECT_TRUE(allPairs(rig.script->lastWrite(), 0x28, 0x80));

    // The last reader leaves: no placeholder any more, and the thread waits without a time-out.
    ASSERT_TRUE(rig.report({0}));
    rig.clock->advance(10s);
    ASSERT_TRUE(rig.script->pass('t'));
    EXPECT_EQ(rig.script->writeCount(), 5u);
    EXPECT_EQ(rig.lastTimeout(), -1);
}

TEST(WebcamDeviceTest, RegisteredPlaceholderPicturesReplaceTheDarkGreyOne) {
    Rig rig;
    std::vector<std::uint8_t> white(std::size_t{1920} * 1080 * 4, 255);
    EXPECT_FALSE(rig.device->setPlaceholderImage(CameraPlaceholder::starting, white, 1280, 720, 1280 * 4));
    EXPECT_FALSE(rig.device->setPlaceholderImage(CameraPlaceholder::starting, std::span(white).first(100),
                                                 1920, 1080, 1920 * 4));
    ASSERT_TRUE(rig.device->setPlaceholderImage(CameraPlaceholder::starting, white, 1920, 1080, 1920 * 4));
    rig.clock->advance(10s);

    // Registered for another placeholder than the current one: still dark grey.
    ASSERT_TRUE(rig.report({1}));
    EXPECT_TRUE(allPairs(rig.script->lastWrite(), 0x28, 0x80));
    rig.device->setPlaceholder(CameraPlaceholder::starting);
    ASSERT_TRUE(rig.script->pass('t'));
    EXPECT_TRUE(allPairs(rig.script->lastWrite(), 235, 128));
}

TEST(WebcamDeviceTest, TheFormatFollowsThePicturesShapeOnlyWhileNobodyReads) {
    struct Case {
        const char* name;
        int width, height;
        CameraOrientation orientation;
        int readers;
        std::string refusedFormat;
        bool refuseStreamOff;
        std::vector<std::string> requests; // after opening
        int outWidth, outHeight;           // the size the picture is written at
    } const cases[] = {
        {"portrait, nobody reading",
         1080,
         1920,
         {},
         0,
         "",
         false,
         {"off", "format 1080x1920", "on"},
         1080,
         1920},
        {"portrait under a reader", 1080, 1920, {}, 1, "", false, {}, 1920, 1080},
        {"landscape turned, nobody reading",
         1920,
         1080,
         turned(90),
         0,
         "",
         false,
         {"off", "format 1080x1920", "on"},
         1080,
         1920},
        {"landscape turned twice", 1920, 1080, turned(180), 0, "", false, {}, 1920, 1080},
        {"a square counts as landscape", 720, 720, {}, 0, "", false, {}, 1920, 1080},
        {"refused portrait format",
         1080,
         1920,
         {},
         0,
         "1080x1920",
         false,
         {"off", "format 1080x1920", "format 1920x1080", "on"},
         1920,
         1080},
        {"refused stream off", 1080, 1920, {}, 0, "", true, {"off"}, 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        {
            std::lock_guard guard(rig.script->mutex);
            rig.script->refusedFormat = c.refusedFormat;
            rig.script->refuseStreamOff = c.refuseStreamOff;
            rig.script->requests.clear();
        }
        if (c.readers > 0) {
            ASSERT_TRUE(rig.report({c.readers}));
        }
        rig.device->setOrientation(c.orientation);
        const auto picture = pictureOf(c.width, c.height);
        ASSERT_TRUE(picture);
        const auto writesBefore = rig.script->writeCount();
        rig.device->submit(frameOf(picture));
        EXPECT_EQ(rig.script->requestLog(), c.requests);
        ASSERT_EQ(rig.script->writeCount(), writesBefore + 1);
        std::vector<std::uint8_t> expected(WebcamDevice::frameBytes);
        ASSERT_TRUE(PictureYUYV::write(*picture, c.orientation, expected, c.outWidth, c.outHeight));
        EXPECT_TRUE(rig.script->lastWrite() == expected);
    }
}

TEST(WebcamDeviceTest, APortraitPictureAtItsOwnSizeIsWrittenUnscaledAndOrientationTurnsLaterOnes) {
    Rig rig;
    const auto portrait = pictureOf(1080, 1920);
    rig.device->submit(frameOf(portrait));
    std::vector<std::uint8_t> plain(WebcamDevice::frameBytes);
    const auto planes = portrait->planes();
    YUYV::fromI420(1080, 1920, std::span(planes[0].base, std::size_t(planes[0].stride) * 1920),
                   planes[0].stride, std::span(planes[1].base, std::size_t(planes[1].stride) * 960),
                   planes[1].stride, std::span(planes[2].base, std::size_t(planes[2].stride) * 960),
                   planes[2].stride, plain);
    EXPECT_TRUE(rig.script->lastWrite() == plain);

    // Mirrored from now on, turned by an out-of-range amount that the device brings to 90 degrees:
    // a landscape picture then becomes portrait and stays in the portrait format.
    rig.device->setOrientation(turned(450, true));
    const auto landscape = pictureOf(1920, 1080, true);
    rig.device->submit(frameOf(landscape));
    std::vector<std::uint8_t> expected(WebcamDevice::frameBytes);
    ASSERT_TRUE(PictureYUYV::write(*landscape, turned(90, true), expected, 1080, 1920));
    EXPECT_TRUE(rig.script->lastWrite() == expected);
    EXPECT_EQ(rig.script->requestLog(), (std::vector<std::string>{"format 1920x1080", "on", "subscribe",
                                                                  "off", "format 1080x1920", "on"}));
}

TEST(WebcamDeviceTest, APlaceholderOnAPortraitDeviceIsFittedBetweenBarsAboveAndBelow) {
    Rig rig;
    rig.device->submit(frameOf(pictureOf(1080, 1920)));
    rig.clock->advance(10s);
    ASSERT_TRUE(rig.report({1}));
    const auto written = rig.script->lastWrite();
    ASSERT_EQ(written.size(), WebcamDevice::frameBytes);
    // 1920 × 1080 into 1080 × 1920: 1080 × 607 at row 656.
    EXPECT_TRUE(rowsAre(written, 1080, 0, 655, YUYV::blackLuma, YUYV::blackChroma));
    EXPECT_TRUE(rowsAre(written, 1080, 656, 1262, 0x28, 0x80));
    EXPECT_TRUE(rowsAre(written, 1080, 1263, 1919, YUYV::blackLuma, YUYV::blackChroma));
}

TEST(WebcamDeviceTest, OnlyPresentableDecodedPicturesAreWrittenAndPresentedIsCalledAfterClose) {
    Rig rig;
    const auto picture = pictureOf(64, 36);
    rig.device->submit(frameOf(nullptr));
    rig.device->submit(frameOf(picture, 7, false));
    EXPECT_EQ(rig.script->writeCount(), 1u);
    EXPECT_EQ(rig.presentedCount(), 0u);

    rig.device->submit(frameOf(picture, 8));
    EXPECT_EQ(rig.script->writeCount(), 2u);
    EXPECT_EQ(rig.presentedCount(), 1u);

    rig.device->close();
    rig.device->close(); // the second call returns at once
    {
        std::lock_guard guard(rig.script->mutex);
        EXPECT_TRUE(rig.script->destroyed);
    }
    rig.device->submit(frameOf(picture, 9));
    rig.device->setPlaceholder(CameraPlaceholder::starting);
    rig.device->setOrientation(turned(90));
    EXPECT_EQ(rig.script->writeCount(), 2u);
    std::lock_guard guard(rig.presentedMutex);
    EXPECT_EQ(rig.presented, (std::vector<std::uint32_t>{8, 9}));
}

TEST(WebcamDeviceTest, AVanishedDeviceEndsTheReaderThreadWithNoReadersLeft) {
    struct Case {
        const char* name;
        char pass; // how the reader thread learns of it
        std::vector<long> events;
    } const cases[] = {
        {"the wait reports an error or hang-up", 'g', {}},
        {"the event request finds no device", 'e', {-ENODEV}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clock->advance(10s);
        ASSERT_TRUE(rig.report({1}));
        ASSERT_TRUE(rig.readersReach(1));
        const auto waits = rig.script->waits();
        {
            std::lock_guard guard(rig.script->mutex);
            rig.script->events.insert(rig.script->events.end(), c.events.begin(), c.events.end());
        }
        rig.script->send(c.pass);
        ASSERT_TRUE(rig.readersReach(0));
        // The thread has left its loop: more wake-ups find nobody waiting, and no wait is entered
        // again however long the test lets it run.
        rig.script->send('t');
        rig.script->send('e');
        EXPECT_FALSE(rig.harness.pumpUntil([&] { return rig.script->waits() > waits; }, 100ms));
        const auto lines = rig.logSink->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("webcam.device_gone") != std::string::npos;
                                }),
                  1);
        // Pictures still go to the node, and closing returns.
        rig.device->submit(frameOf(pictureOf(64, 36)));
        EXPECT_EQ(rig.presentedCount(), 1u);
        rig.device->close();
    }
}

TEST(WebcamDeviceTest, DroppingTheDeviceEndsItsReaderThread) {
    auto script = std::make_shared<FakeLoopbackNode::Script>();
    auto device = WebcamDevice::open(std::make_unique<FakeLoopbackNode>(script), {}, deviceDependencies());
    ASSERT_TRUE(script->awaitWaits(1));
    device.reset();
    std::lock_guard guard(script->mutex);
    EXPECT_TRUE(script->destroyed);
}
