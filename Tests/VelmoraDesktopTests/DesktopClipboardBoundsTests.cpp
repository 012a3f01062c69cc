// What a phone can make the computer wait for or hold through the clipboard, against the simulated
// phone over TLS: a phone that never answers a push holds up no later call, a front end that stops
// reading the phone's texts holds the stream's bounds on the heap, and clips of many large
// representations leave the process where it started.

#include "DesktopScenarioRig.h"
#include "Support/HeapUsage.h"
#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraDesktop/ClipboardWiring.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace velmora::test {
namespace {

bool logged(const RecordingLogSink& log, std::string_view part) {
    return std::ranges::any_of(log.lines(),
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

bool phoneHolds(SimulatedPhoneClipboard& phone, std::string_view text) {
    const Bytes wanted(text.begin(), text.end());
    return phone.state().waitUntil([&] {
        const auto& pushes = phone.pushesReceivedLocked();
        return std::ranges::any_of(pushes, [&](const auto& push) {
            return push.first.reps.size() == 1 && push.first.reps[0].second == wanted;
        });
    });
}

// Setting the clipboard returns once the push is queued: with a phone that takes pushes and never
// answers them, neither the first call nor a later one waits for the answer, and the push that went
// unanswered is told on the failure stream once its request gives up.
TEST(DesktopClipboardBounds, APhoneThatNeverAnswersAPushHoldsUpNoLaterCall) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    rig.phoneClipboard->setAcknowledgePushes(false);
    auto failures = rig.watch(rig.client->clipboardSendFailures());

    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("first"); }));
    // Returned before the push had its outcome (a time-out, seconds away).
    EXPECT_FALSE(logged(*rig.log, "clip.sent"));
    ASSERT_TRUE(phoneHolds(*rig.phoneClipboard, "first"));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("second"); }));
    EXPECT_EQ(rig.client->clipboardText(), "second");
    EXPECT_FALSE(logged(*rig.log, "clip.sent"));

    const auto failure = failures->waitForAny(
        [](ClipSendOutcome o) { return o == ClipSendOutcome::notDelivered; }, std::chrono::seconds(30));
    EXPECT_EQ(failure, ClipSendOutcome::notDelivered);
    // The text set while the first push waited goes out after it.
    EXPECT_TRUE(phoneHolds(*rig.phoneClipboard, "second"));
}

// A front end that took the phone's texts and stopped reading them: a flood of 1 MiB texts leaves
// no more than the stream's backlog held, not every text.
TEST(DesktopClipboardBounds, AFrontEndThatStopsReadingThePhonesTextsHoldsTheStreamsBounds) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    constexpr int texts = 120;
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto unread = rig.client->phoneClipboardUpdates();
    const auto before = heapInUse();
    for (int i = 0; i < texts; ++i) {
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        reps.emplace_back(VLClipRepresentation::PLAIN_TEXT,
                          Bytes(mib, static_cast<std::uint8_t>('a' + i % 26)));
        rig.phone([&]() -> Awaitable<void> { co_await rig.phoneClipboard->copy(std::move(reps), i + 1); });
    }
    rig.log->clear(); // the rig's own record of the log lines
    const auto after = heapInUse();
    // The backlog, the pasteboard's text and the phone's own copy in this process, and some slack.
    EXPECT_LE(after - std::min(before, after), ClipboardWiring::textBacklogBytes + 2 * mib + 8 * mib)
        << (after - before) / mib << " MiB held for " << texts << " MiB sent";
    EXPECT_TRUE(rig.phoneClipboard->current().has_value());
}

// Clips too large to apply, each of ten large images: the phone sends every blob before its push,
// so the computer holds them for nobody (up to the phone's early budget) until the push says they
// will not be taken. The flood may peak at that budget and the clips in flight, not at what was
// sent; once it is over the process gives those pages back. The phone makes each frame as it sends
// it, so what is measured is the computer's.
TEST(DesktopClipboardBounds, ClipsOfManyLargeImagesLeaveTheProcessWhereItStarted) {
    if (underSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps pages of its own";
    constexpr std::size_t mb = 1'000'000;
    constexpr std::size_t clips = 3;
    constexpr std::size_t images = 10;
    constexpr std::size_t imageBytes = 8 * mb;
    mapLargeBuffersApart(); // as the program places its buffers
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(rig.bulk.endpoints().waitFor(VLBulkAttach::CLIPBOARD)) << "no clipboard bulk channel";
    const auto before = residentBytes();
    resetResidentPeak();
    std::size_t applied = 0;
    for (std::size_t c = 0; c < clips; ++c) {
        std::vector<SimulatedPhoneClipboard::FilledRep> reps;
        for (std::size_t i = 0; i < images; ++i)
            reps.push_back(
                {VLClipRepresentation::PNG, imageBytes, static_cast<std::uint8_t>(c * images + i)});
        rig.phone(
            [&]() -> Awaitable<void> {
                auto ack = co_await rig.phoneClipboard->copyFilled(std::move(reps),
                                                                   static_cast<std::int64_t>(c + 1));
                EXPECT_TRUE(ack.has_value()) << "clip " << c << " was not answered";
                if (ack && ack->applied()) ++applied;
            },
            std::chrono::seconds(60));
        rig.log->clear(); // the rig's own record of the log lines
    }
    EXPECT_EQ(applied, 0u) << "each clip is larger than one clip may be";
    const auto sent = clips * images * imageBytes;
    const auto peak = peakResidentBytes() - std::min(before, peakResidentBytes());
    EXPECT_LE(peak, std::min<std::size_t>(2 * sent, 300 * mb)) << peak / mb << " MB at the peak";
    // What the last clip held is let go of after its answer, and the pages after that: given a
    // moment, not a deadline.
    constexpr std::size_t settled = 50 * mb;
    for (int i = 0; i < 100 && residentBytes() > before + settled; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto after = residentBytes();
    EXPECT_LE(after, before + settled)
        << (after - std::min(before, after)) / mb << " MB kept after " << sent / mb << " MB sent";
}

} // namespace
} // namespace velmora::test
