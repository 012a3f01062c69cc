// The session's link dialer on the manual clock: the staggered Wi-Fi race (who wins, when the later
// dials start, what is cancelled and what is closed) and the cases that give no link.

#include "SessionManagerTesting.h"

#include "VelmoraSession/LinkManager.h"
#include "VelmoraSession/SessionLinkDialer.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::manager;

namespace {

const DialTarget first = DialTarget::hostPort({"10.0.0.1", 7000});
const DialTarget second = DialTarget::hostPort({"10.0.0.2", 7000});
const DialTarget third = DialTarget::hostPort({"10.0.0.3", 7000});

struct SessionLinkDialerTest : ::testing::Test {
    // Declared first and so destroyed last: `clock` points into it, and the dialer keeps a
    // reference to its clock.
    AsyncHarness h;
    std::shared_ptr<ManualClock> clock{std::shared_ptr<void>{}, &h.clock}; // not owning
    Fingerprint pin = phoneFingerprint();
    // Built with the same fingerprint that make() pins, so a scripted phone that presents no other
    // key passes the trust check.
    std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>(h.executor, h.clock, pin);
    std::vector<DialTarget> targets;
    int asked = 0;

    // Eleven minutes on the manual clock outlast the ten-minute sleep of a hanging dial, so a dial
    // that is still asleep ends while the members it uses exist. The phones stop after that, and
    // the last run lets their tasks finish.
    ~SessionLinkDialerTest() override {
        h.advance(hangTime + 1min);
        dialer->stopPhones();
        h.run();
    }

    std::shared_ptr<SessionLinkDialer> make() {
        // Reads `targets` when it is called, not when the dialer is built, and counts the calls.
        // It holds a plain pointer to the fixture.
        auto provider = [this]() -> Awaitable<std::vector<DialTarget>> {
            ++asked;
            co_return targets;
        };
        return std::make_shared<SessionLinkDialer>(
            SessionLinkDialer::Parts{.dialer = dialer,
                                     .pinned = pin,
                                     .usb = nullptr,
                                     .wifiTargets = std::move(provider),
                                     .sleeper = clock,
                                     .executor = h.executor,
                                     .log = RedactingLogger::none()});
    }

    // One dial, its stream or failure filled in as it ends. (Taken into a named local inside the
    // task: a result built from a co_await that throws is not safe to emplace with GCC 12.)
    std::shared_ptr<Outcome<std::shared_ptr<ByteStream>>> dial(std::shared_ptr<SessionLinkDialer> links,
                                                               VLLinkKind kind) {
        // Shared between the task and the test, because the dial usually outlasts this call: run()
        // takes it as far as it gets at the current time, and the test then moves the clock and
        // looks at `done`.
        auto outcome = std::make_shared<Outcome<std::shared_ptr<ByteStream>>>();
        h.start([links, kind, outcome]() -> Awaitable<void> {
            try {
                auto stream = co_await links->dial(kind);
                outcome->value = stream;
            } catch (...) {
                outcome->error = std::current_exception();
            }
            // Set last on both paths, so a finished outcome already holds its stream or its error.
            outcome->done = true;
        });
        h.run();
        return outcome;
    }

    // Start times since the clock's zero, not since the start of a dial() call; a test that dials
    // more than once has to subtract its own start.
    std::vector<std::uint64_t> dialMillis() const {
        std::vector<std::uint64_t> out;
        for (const auto& d : dialer->dials())
            out.push_back(d.atNanos / 1'000'000);
        return out;
    }
};

} // namespace

TEST_F(SessionLinkDialerTest, TheFirstTargetToConnectWinsAndTheRestAreCancelledBeforeTheyStart) {
    // The first dial starts at 0 ms and hangs, the second starts at 250 ms and connects at 350 ms,
    // and the third would be due at 500 ms.
    dialer->script(first, hangs());
    dialer->script(second, answers(helloAck(), 100ms));
    dialer->script(third, answers());
    targets = {first, second, third};
    auto won = dial(make(), v1::WIFI);
    EXPECT_EQ(dialer->dialled(), std::vector<std::string>{"10.0.0.1:7000"}) << "the first at once";

    h.advance(249ms);
    EXPECT_EQ(dialer->dials().size(), 1u);
    h.advance(1ms);
    EXPECT_EQ(dialMillis(), (std::vector<std::uint64_t>{0, 250})) << "the second a stagger later";
    // Now at 349 ms, one millisecond before the second dial connects.
    h.advance(99ms);
    EXPECT_FALSE(won->done);
    h.advance(1ms);
    ASSERT_TRUE(won->done) << "won at 350 ms, and the hanging dial was cancelled, not waited for";
    ASSERT_TRUE(won->succeeded()) << describe(won->error);
    ASSERT_EQ(dialer->connections().size(), 1u);
    EXPECT_EQ(*won->value, dialer->connections()[0].local);
    // Catches both leftovers: the ten-minute sleep of the hanging dial and the third target's wait
    // for its start.
    EXPECT_EQ(h.clock.pendingSleepers(), 0u) << "no dial or stagger left sleeping";

    // Passes 500 ms, when the third dial would have started had its wait survived.
    h.advance(1s);
    EXPECT_EQ(dialer->dialled(), (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000"}))
        << "the third, still waiting for its start, was never dialled";
    for (const auto& d : dialer->dials())
        EXPECT_TRUE(d.pinned) << "every Wi-Fi dial is pinned to the paired phone";
    EXPECT_EQ(asked, 1);
}

TEST_F(SessionLinkDialerTest, AConnectionThatComesUpAfterTheWinnerIsClosedAndTheDialWaitsForIt) {
    auto stubborn = answers(helloAck(), 400ms);
    // Its delay is slept in a shielded wait, so cancelling the dial does not shorten it and the
    // connection still comes up at 400 ms.
    stubborn.ignoresCancel = true;
    dialer->script(first, stubborn);
    dialer->script(second, answers(helloAck(), 100ms));
    targets = {first, second};
    auto won = dial(make(), v1::WIFI);
    // The second dial started at 250 ms and connects now, yet the result is held back until the
    // first ends at 400 ms.
    h.advance(350ms);
    EXPECT_FALSE(won->done) << "the winner is known, the first dial still runs";
    h.advance(50ms);
    ASSERT_TRUE(won->done);
    ASSERT_TRUE(won->succeeded()) << describe(won->error);
    const auto connections = dialer->connections();
    ASSERT_EQ(connections.size(), 2u);
    // Connections are listed in the order they came up, not the order they were dialled, so the
    // winner is at index 0.
    EXPECT_EQ(connections[0].target, second);
    EXPECT_EQ(*won->value, connections[0].local);
    EXPECT_FALSE(connections[0].local->isClosed());
    EXPECT_EQ(connections[1].target, first);
    EXPECT_TRUE(connections[1].local->isClosed()) << "won too late: closed, never leaked";
}

TEST_F(SessionLinkDialerTest, NoTargetNoAnswerOrNoUsbSourceGiveNoLink) {
    struct Case {
        const char* what;
        std::vector<DialTarget> targets;
        VLLinkKind kind;
        std::vector<std::uint64_t> dialledAt;
    };
    dialer->script(first, refuses());
    // Starts at 250 ms and fails at 550 ms, well within the second each case is given. The first
    // target refuses at once, yet the second still waits out its full stagger.
    dialer->script(second, refuses(300ms));
    const std::vector<Case> cases{
        {"no Wi-Fi target", {}, v1::WIFI, {}},
        {"every target refuses", {first, second}, v1::WIFI, {0, 250}},
        {"USB without a USB path source", {first}, v1::USB, {}},
    };
    for (const auto& c : cases) {
        targets = c.targets;
        // The dialer and clock are shared by the cases, so each looks at the dials added since its
        // start and measures from there. The second case starts at 1000 ms, and its dials at 1000
        // and 1250 ms become 0 and 250.
        const auto before = dialer->dials().size();
        const auto start = h.clock.monotonicNanos() / 1'000'000;
        auto none = dial(make(), c.kind);
        h.advance(1s);
        ASSERT_TRUE(none->done) << c.what;
        EXPECT_EQ(none->errorAs<LinkError>(), LinkError::noLink()) << c.what;
        const auto all = dialMillis();
        std::vector<std::uint64_t> at;
        for (auto ms = all.begin() + static_cast<std::ptrdiff_t>(before); ms != all.end(); ++ms)
            at.push_back(*ms - start);
        EXPECT_EQ(at, c.dialledAt) << c.what;
    }
}
