// What a phone can make the computer wait for or hold through the clipboard, against the simulated
// phone over TLS: a phone that never answers a push holds up no later call, and a front end that
// stops reading the phone's texts holds the stream's bounds on the heap.

#include "DesktopScenarioRig.h"
#include "Support/HeapUsage.h"
#include "VelmoraDesktop/ClipboardWiring.h"

#include <algorithm>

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

} // namespace
} // namespace velmora::test
