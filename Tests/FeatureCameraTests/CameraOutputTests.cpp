/*
 * Checks what the virtual camera puts out and what it counts. The pacer chooses between a new
 * picture, a repeat and a placeholder, whose texts are pinned here too; demand decides whether the
 * picture is wanted, and the delivery statistics sum up records of the same three kinds of output.
 * Times are passed in as plain numbers, so the boundaries are exact and no test waits. The
 * identifiers and property codes are pinned as literal values.
 */
#include "FeatureCamera/CameraDeliveryStats.h"
#include "FeatureCamera/CameraDemand.h"
#include "FeatureCamera/CameraPacer.h"
#include "FeatureCamera/CameraPlaceholder.h"
#include "FeatureCamera/VelmoraCameraIDs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Output = PacerOutput<int>;

// The rows follow the declaration order, since the loop pairs them with allCameraPlaceholders by
// index. A new placeholder therefore needs its row at the matching place.
TEST(CameraPlaceholder, TextsAndRawValues) {
    struct Case {
        CameraPlaceholder placeholder;
        const char* raw;
        const char* headline;
        const char* advice;
    };
    const Case cases[] = {
        {CameraPlaceholder::notConnected, "notConnected", "Phone not connected",
         "Open Velmora on your Mac and connect your phone."},
        {CameraPlaceholder::waitingForApproval, "waitingForApproval", "Waiting for your phone",
         "Tap the notification on your phone to start the camera."},
        {CameraPlaceholder::reconnecting, "reconnecting", "Reconnecting\xE2\x80\xA6",
         "Your phone's video will be back in a moment."},
        {CameraPlaceholder::stoppedOnPhone, "stoppedOnPhone", "Camera stopped on the phone",
         "Start it again from Velmora on your Mac."},
        {CameraPlaceholder::cameraInUse, "cameraInUse", "Phone camera is busy",
         "Another app or a call is using the phone's camera."},
        {CameraPlaceholder::permissionNeeded, "permissionNeeded", "Camera access needed",
         "Allow Velmora to use the camera on your phone."},
        {CameraPlaceholder::starting, "starting", "Starting your phone's camera\xE2\x80\xA6",
         "The picture will appear in a moment."},
        {CameraPlaceholder::phoneUpdateNeeded, "phoneUpdateNeeded", "Update Velmora on your phone",
         "This version of the phone app can't be a webcam yet."},
    };
    // Stops the test on a mismatch, because the loop runs to the size of allCameraPlaceholders and
    // would otherwise read past the end of the table.
    ASSERT_EQ(std::size(cases), allCameraPlaceholders.size());
    for (std::size_t i = 0; i < allCameraPlaceholders.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allCameraPlaceholders[i], c.placeholder); // declaration order
        EXPECT_EQ(rawValue(c.placeholder), c.raw);
        EXPECT_EQ(cameraPlaceholderFromRaw(c.raw), c.placeholder);
        EXPECT_EQ(headline(c.placeholder), c.headline);
        EXPECT_EQ(advice(c.placeholder), c.advice);
    }
    // The lookup is an exact match: a different case, a trailing space or an empty text finds
    // nothing instead of falling back to a default.
    for (const char* unknown : {"Starting", "STARTING", "starting ", "", "idle"})
        EXPECT_EQ(cameraPlaceholderFromRaw(unknown), std::nullopt) << unknown;
}

// A picture may be shown up to and including 50 after its stamp. Its first showing is a frame and
// later ones are repeats; past the limit, or before the first push, the pacer answers with its
// current reason.
TEST(CameraPacer, ShowsTheNewestPictureOnceThenRepeatsItUntilStale) {
    CameraPacer<int> pacer(50);
    EXPECT_EQ(pacer.next(0), Output::placeholder(CameraPlaceholder::notConnected));
    EXPECT_EQ(pacer.next(1000), Output::placeholder(CameraPlaceholder::notConnected));
    pacer.reason = CameraPlaceholder::starting;
    EXPECT_EQ(pacer.next(1000), Output::placeholder(CameraPlaceholder::starting));

    struct Step {
        std::optional<std::uint64_t> pushAt; // a push of picture `picture` before the call
        int picture;
        std::uint64_t now;
        Output expected;
    };
    // The steps share one pacer, so their order matters. Picture 1, stamped 100, is still fresh at
    // 150 and stale at 151. Picture 5 is stamped 200 but asked for at 199, where an unsigned age
    // would wrap to a huge number; the placeholder given then does not use up its first showing,
    // so 200 still yields a frame.
    const std::vector<Step> steps{
        {100, 1, 150, Output::frame(1)},
        {std::nullopt, 0, 150, Output::repeated(1)}, // the boundary belongs to the fresh picture
        {std::nullopt, 0, 151, Output::placeholder(CameraPlaceholder::starting)},
        {std::nullopt, 0, 152, Output::placeholder(CameraPlaceholder::starting)},
        {160, 2, 160, Output::frame(2)},
        {std::nullopt, 0, 170, Output::repeated(2)},
        {170, 3, 175, Output::frame(3)},
        {180, 4, 180, Output::frame(4)},
        {200, 5, 199, Output::placeholder(CameraPlaceholder::starting)}, // stamped later than now
        {std::nullopt, 0, 200, Output::frame(5)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].pushAt) pacer.push(steps[i].picture, *steps[i].pushAt);
        EXPECT_EQ(pacer.next(steps[i].now), steps[i].expected);
    }
}

// Shared pointers make ownership visible: a use count of 1 means that the test holds the last
// reference to the first picture.
TEST(CameraPacer, PushingTwiceKeepsOnlyTheSecondPicture) {
    CameraPacer<std::shared_ptr<std::string>> pacer(10);
    auto first = std::make_shared<std::string>("first");
    pacer.push(first, 5);
    pacer.push(std::make_shared<std::string>("second"), 6);
    EXPECT_EQ(first.use_count(), 1); // nothing queued: the pacer let go of the first picture
    const auto shown = pacer.next(6);
    const auto* frame = std::get_if<PacerOutput<std::shared_ptr<std::string>>::Frame>(&shown.value);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(*frame->picture, "second");
    // A new reason does not displace a picture that is still fresh. Stamped 6 with a limit of 10,
    // it repeats at 16 and gives way to the reason at 17.
    pacer.reason = CameraPlaceholder::reconnecting;
    EXPECT_TRUE(
        (std::holds_alternative<PacerOutput<std::shared_ptr<std::string>>::Repeated>(pacer.next(16).value)));
    const auto stale = pacer.next(17);
    EXPECT_EQ(std::get<PacerOutput<std::shared_ptr<std::string>>::Placeholder>(stale.value).reason,
              CameraPlaceholder::reconnecting);
}

// Consumers or a preview make the camera wanted and restart the grace of 5; calls without either
// leave its start alone.
TEST(CameraDemand, WantedWhileConsumedAndForTheGraceAfter) {
    CameraDemand demand(5);
    struct Step {
        int consumers;
        bool preview;
        std::uint64_t now;
        bool wanted;
    };
    // The first row is within 5 of time zero yet not wanted, so a demand that was never raised
    // must differ from one raised at 0. The -1 row is wanted merely by the grace from 20: had it
    // counted as a consumer, the grace would run from 25 and 26 would be wanted too.
    const Step steps[] = {
        {0, false, 3, false},
        {0, true, 10, true},
        {0, false, 15, true},
        {0, false, 16, false},
        {0, false, 12, true}, // within the grace of 10 again: only the difference
                              // counts
        {2, false, 20, true},
        {-1, false, 25, true},
        {0, false, 26, false},
        {0, false, 100, false},
        {1, true, 200, true},
    };
    for (const auto& step : steps)
        EXPECT_EQ(demand.update(step.consumers, step.preview, step.now), step.wanted) << step.now;
    EXPECT_EQ(demand.lastWanted(), 200u);

    // The elapsed time is an unsigned difference, which stays right across the wrap: from
    // UINT64_MAX - 1 to 2 is 4, within the grace, and to 4 is 6, beyond it.
    CameraDemand wrapping(5);
    EXPECT_TRUE(wrapping.update(1, false, UINT64_MAX - 1));
    EXPECT_TRUE(wrapping.update(0, false, 2)); // 4 later, across the wrap
    EXPECT_FALSE(wrapping.update(0, false, 4));
}

// The first record opens a window, and the first one at least a window length later closes it and
// returns the summary. The closing record counts towards the next window.
TEST(CameraDeliveryStats, SummariesPerWindow) {
    using Kind = CameraDeliveryStats::Kind;
    using Summary = CameraDeliveryStats::Summary;
    constexpr std::uint64_t second = 1'000'000'000;

    CameraDeliveryStats stats(second);
    EXPECT_EQ(stats.record(Kind::newPicture, 0), std::nullopt);
    EXPECT_EQ(stats.record(Kind::repeated, second / 10), std::nullopt);
    EXPECT_EQ(stats.record(Kind::repeated, second / 2), std::nullopt);
    EXPECT_EQ(stats.current().longestGapMs, 400.0);
    // Three records over one second give 3.0 fps. The longest gap is the 400 ms from 0.1 s to 0.5
    // s; the 500 ms up to the closing record belongs to neither window.
    EXPECT_EQ(stats.record(Kind::placeholder, second), (Summary{3, 1, 2, 0, 3.0, 400.0}));
    // The closing record opened the next window.
    EXPECT_EQ(stats.current(), (Summary{1, 0, 0, 1, 0, 0}));
    // The rate uses the time that really passed, not the nominal window: one record over 1.5 s.
    EXPECT_EQ(stats.record(Kind::newPicture, 2 * second + second / 2), (Summary{1, 0, 0, 1, 1 / 1.5, 0}));

    CameraDeliveryStats kinds(second);
    for (const auto& [kind, at] : {std::pair{Kind::newPicture, 0ull},
                                   {Kind::repeated, 10ull},
                                   {Kind::repeated, 20ull},
                                   {Kind::placeholder, 30ull}})
        EXPECT_EQ(kinds.record(kind, at), std::nullopt);
    const auto summary = kinds.record(Kind::newPicture, 2 * second);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->frames, 4);
    EXPECT_EQ(summary->newPictures, 1);
    EXPECT_EQ(summary->repeated, 2);
    EXPECT_EQ(summary->placeholders, 1);
    EXPECT_EQ(summary->fps, 2.0);

    // With a window of zero the first record still just opens one, and each later record closes it
    // at once.
    CameraDeliveryStats everyRecord(0);
    EXPECT_EQ(everyRecord.record(Kind::newPicture, 5), std::nullopt);
    for (std::uint64_t at : {6ull, 8ull, 1000ull})
        EXPECT_TRUE(everyRecord.record(Kind::repeated, at).has_value()) << at;

    // Times wrap modulo 2^64: a window that starts just before the wrap closes a second later.
    CameraDeliveryStats wrapping(second);
    // From here to 0 is half a second plus one nanosecond, because the step from UINT64_MAX to 0
    // counts as well; hence the 500.000001 ms.
    EXPECT_EQ(wrapping.record(Kind::newPicture, UINT64_MAX - second / 2), std::nullopt);
    EXPECT_EQ(wrapping.record(Kind::newPicture, 0), std::nullopt);
    EXPECT_DOUBLE_EQ(wrapping.current().longestGapMs, 500.000001);
    EXPECT_TRUE(wrapping.record(Kind::newPicture, second / 2).has_value());
}

TEST(VelmoraCameraIDs, Identities) {
    namespace ids = VelmoraCameraIDs;
    EXPECT_EQ(ids::device.text(), "6A1C7E10-3D2B-4C5E-9E0A-44D2A2C0CA01");
    EXPECT_EQ(ids::source.text(), "6A1C7E10-3D2B-4C5E-9E0A-44D2A2C0CA02");
    EXPECT_EQ(ids::sink.text(), "6A1C7E10-3D2B-4C5E-9E0A-44D2A2C0CA03");
    EXPECT_EQ(ids::device.bytes[0], 0x6A);
    // Takes its argument by value, so clearing the last byte leaves the constants untouched. The
    // comparison then shows that the device and sink ids differ in that byte alone.
    auto lastByteAside = [](ids::UUID uuid) {
        uuid.bytes[15] = 0;
        return uuid;
    };
    EXPECT_EQ(lastByteAside(ids::device), lastByteAside(ids::sink));
    EXPECT_EQ(ids::UUID::parse("6a1c7e10-3d2b-4c5e-9e0a-44d2a2c0ca01"), ids::device);
    EXPECT_EQ(ids::width, 1920);
    EXPECT_EQ(ids::height, 1080);
    EXPECT_EQ(ids::fps, 30);
    EXPECT_FALSE(ids::extensionBundleID.empty());

    // The code is placed between a fixed prefix and suffix without being checked, so empty or
    // overlong codes go through as well.
    EXPECT_EQ(ids::extensionProperty(ids::consumersProperty), "4cc_vlcn_glob_0000");
    EXPECT_EQ(ids::extensionProperty(ids::placeholderProperty), "4cc_vlph_glob_0000");
    EXPECT_EQ(ids::extensionProperty(""), "4cc__glob_0000");
    EXPECT_EQ(ids::extensionProperty("not a code"), "4cc_not a code_glob_0000");

    // A selector packs the bytes of the code into 32 bits, the first one highest. Shorter codes
    // are not padded at the end, so "a" is 0x61, and in longer ones the leading bytes fall out, so
    // "xvlcn" equals "vlcn".
    const std::pair<const char*, std::uint32_t> selectors[] = {
        {"vlcn", 0x766C636E},
        {"vlph", 0x766C7068},
        {"", 0},
        {"a", 0x61},
        {"xvlcn", 0x766C636E},
        {"\xC3\xA9t\xC3\xA9", 0xA974C3A9}, // é t é: the last four UTF-8 bytes
    };
    for (const auto& [code, value] : selectors)
        EXPECT_EQ(ids::selector(code), value) << code;
}

} // namespace
} // namespace velmora
