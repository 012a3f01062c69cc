// velmora driven through a pseudo-terminal against the simulated phone over TLS on 127.0.0.1, as a
// person uses it: pair by code, list the phones, connect, read the status, move clipboard texts both
// ways, quit. Each test runs in network namespaces of its own (Tests/Support/with-netns.sh), because
// connecting lets the program broadcast its probe and browse for the phone's service, and with
// gnome-keyring on a private session bus (Tests/Support/with-keyring.sh).

#include "TerminalPhone.h"
#include "TerminalSession.h"
#include "VelmoraLinuxTests/KeyringTestSupport.h"

#include "Support/EnvelopeTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TerminalPhone;
using test::TerminalSession;

const std::string program = VELMORA_PROGRAM;
const std::string phoneName = TerminalPhone::name;

class VelmoraWithPhone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = std::getenv("VELMORA_NETNS_UNAVAILABLE"))
            GTEST_SKIP() << "connecting broadcasts and browses, which only a network namespace may see: "
                         << reason;
        if (auto reason = test::keyringSkipReason()) GTEST_SKIP() << *reason;
        phone = std::make_unique<TerminalPhone>();
    }

    /// Starts velmora with its own configuration directory.
    std::unique_ptr<TerminalSession> start() {
        return std::make_unique<TerminalSession>(
            std::vector<std::string>{program, "--name", "Test Desk", "--config", config.string()});
    }

    /// Pairs; the phone's device id, or empty after a failure.
    std::string pair(TerminalSession& terminal) {
        const auto paired = phone->pair(terminal);
        EXPECT_TRUE(paired) << paired.error();
        if (!paired) return {};
        EXPECT_EQ(paired->second, phoneName);
        return paired->first;
    }

    test::ScratchDirectory scratch{"velmora-phone"};
    fs::path config = fs::path(scratch.path()) / "config";
    std::unique_ptr<TerminalPhone> phone;
};

TEST_F(VelmoraWithPhone, PairsConnectsSharesTheClipboardAndQuits) {
    auto terminal = start();
    const std::string id = pair(*terminal);
    ASSERT_FALSE(id.empty());
    const auto answer = phone->server.waitForEnvelope(VLEnvelope::kPairConfirm);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->pair_confirm().accepted());

    terminal->type("phones");
    EXPECT_TRUE(terminal->waitForLine("phone " + id + " " + phoneName));
    EXPECT_TRUE(terminal->waitForLine("end"));
    terminal->type("status");
    EXPECT_TRUE(terminal->waitForLine("status idle"));

    // Connecting reaches the phone at the address it was paired at; the state lines follow.
    terminal->type("connect");
    EXPECT_TRUE(terminal->waitForLine("connecting")) << terminal->errors();
    EXPECT_TRUE(terminal->waitForLine("event state connected " + phoneName, 20s)) << terminal->errors();
    // The state lines in order: the state at the first connect, then each change.
    const auto at = [&](const std::string& line) {
        const auto& seen = terminal->lines();
        return std::find(seen.begin(), seen.end(), line) - seen.begin();
    };
    EXPECT_LT(at("event state idle"), at("event state connecting"));
    EXPECT_LT(at("event state connecting"), at("event state connected " + phoneName));
    terminal->type("status");
    EXPECT_TRUE(terminal->waitForLine("status connected " + phoneName));

    // The clipboard, from the computer to the phone.
    terminal->type("clip set from the  desk");
    EXPECT_TRUE(terminal->waitForLine("clip sent"));
    EXPECT_TRUE(phone->receives("from the  desk"));

    // From the phone: announced at once, and what "clip get" shows. A text with controls and an
    // escape sequence arrives as visible escapes; a sensitive one is announced without its text.
    ASSERT_TRUE(phone->copies("from the phone"));
    EXPECT_TRUE(terminal->waitForLine("event clip from the phone"));
    terminal->type("clip get");
    EXPECT_TRUE(terminal->waitForLine("clip from the phone"));
    ASSERT_TRUE(phone->copies("x\x1b[2J\x1b]0;owned\x07\nevent state idle"));
    EXPECT_TRUE(terminal->waitForLine("event clip x\\x1b[2J\\x1b]0;owned\\x07\\nevent state idle"));
    ASSERT_TRUE(phone->copies("hunter2", true));
    EXPECT_TRUE(terminal->waitForLine("event clip-sensitive"));

    const auto connection = phone->server.phone();
    ASSERT_TRUE(connection);
    terminal->type("quit");
    EXPECT_TRUE(terminal->waitForLine("bye"));
    EXPECT_EQ(terminal->waitForExit(), 0);
    EXPECT_TRUE(phone->server.waitUntil([&] { return connection->streamEnded(); }));
    for (const auto& line : terminal->lines()) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }

    // The pairing outlives the run: the next one connects to the same phone without pairing.
    auto again = start();
    again->type("phones");
    EXPECT_TRUE(again->waitForLine("phone " + id + " " + phoneName));
    again->type("connect " + id);
    EXPECT_TRUE(again->waitForLine("event state connected " + phoneName, 20s)) << again->errors();
    again->endInput();
    EXPECT_TRUE(again->waitForLine("bye"));
    EXPECT_EQ(again->waitForExit(), 0);
}

// A phone that takes the computer's clip pushes and never answers them: "clip set" is answered when
// the text is queued, the commands after it are answered meanwhile, and the unanswered push comes
// back as an event line once its request gives up.
TEST_F(VelmoraWithPhone, APhoneThatNeverAnswersAClipPushHoldsUpNoCommand) {
    auto terminal = start();
    const std::string id = pair(*terminal);
    ASSERT_FALSE(id.empty());
    terminal->type("connect");
    ASSERT_TRUE(terminal->waitForLine("event state connected " + phoneName, 20s)) << terminal->errors();
    phone->clipboard->setAcknowledgePushes(false);

    terminal->type("clip set never answered");
    EXPECT_TRUE(terminal->waitForLine("clip sent"));
    EXPECT_TRUE(phone->receives("never answered"));
    terminal->type("clip set queued behind it");
    EXPECT_TRUE(terminal->waitForLine("clip sent"));
    terminal->type("status");
    EXPECT_TRUE(terminal->waitForLine("status connected " + phoneName));
    EXPECT_TRUE(terminal->waitForLine("event clip-failed notDelivered", 30s)) << terminal->errors();
    // Everything typed was answered before the first push gave up.
    const auto& seen = terminal->lines();
    const auto at = [&](const std::string& line) {
        return std::find(seen.begin(), seen.end(), line) - seen.begin();
    };
    EXPECT_LT(at("status connected " + phoneName), at("event clip-failed notDelivered"));

    terminal->type("quit");
    EXPECT_TRUE(terminal->waitForLine("bye", 20s));
    EXPECT_EQ(terminal->waitForExit(), 0);
}

TEST_F(VelmoraWithPhone, AWrongAnswerIsAskedAgainAndNoDeclines) {
    auto terminal = start();
    const auto code = phone->pairUpToTheCode(*terminal);
    ASSERT_TRUE(code);
    EXPECT_TRUE(terminal->waitForLine("code " + TerminalPhone::codeText(*code)));
    phone->confirm(true);
    terminal->type("status"); // while a code waits, every line is its answer
    EXPECT_TRUE(terminal->waitForLine("error answer yes or no"));
    terminal->type("no");
    EXPECT_TRUE(terminal->waitForLine("pairing failed declinedOnMac", 20s)) << terminal->errors();
    terminal->type("phones");
    EXPECT_TRUE(terminal->waitForLine("end"));
    terminal->type("quit");
    EXPECT_TRUE(terminal->waitForLine("bye"));
    EXPECT_EQ(terminal->waitForExit(), 0);
    const auto answer = phone->server.waitForEnvelope(VLEnvelope::kPairConfirm);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->pair_confirm().accepted());
}

TEST_F(VelmoraWithPhone, TheEndOfInputWhileACodeWaitsDeclinesAndDisconnects) {
    auto terminal = start();
    const auto code = phone->pairUpToTheCode(*terminal);
    ASSERT_TRUE(code);
    EXPECT_TRUE(terminal->waitForLine("code " + TerminalPhone::codeText(*code)));
    phone->confirm(true);
    const auto connection = phone->server.phone();
    ASSERT_TRUE(connection);
    terminal->endInput();
    EXPECT_TRUE(terminal->waitForLine("pairing failed declinedOnMac", 20s)) << terminal->errors();
    EXPECT_TRUE(terminal->waitForLine("bye", 20s)) << terminal->errors();
    EXPECT_EQ(terminal->waitForExit(), 0);
    // The phone heard no, not a connection that simply vanished, and nothing was paired.
    const auto answer = phone->server.waitForEnvelope(VLEnvelope::kPairConfirm);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->pair_confirm().accepted());
    EXPECT_TRUE(phone->server.waitUntil([&] { return connection->streamEnded(); }));
    auto after = start();
    after->type("phones");
    EXPECT_TRUE(after->waitForLine("end"));
    EXPECT_TRUE(after->lines().size() == 2) << "no phone listed";
    after->type("quit");
    EXPECT_EQ(after->waitForExit(), 0);
}

TEST_F(VelmoraWithPhone, WhatTheFeaturesAndTheSessionAbsorbIsLoggedOnStandardError) {
    auto terminal = start();
    const std::string id = pair(*terminal);
    ASSERT_FALSE(id.empty());
    terminal->type("connect");
    ASSERT_TRUE(terminal->waitForLine("event state connected " + phoneName, 20s)) << terminal->errors();

    // Each feature writes under its own tag of the program's log.
    VLEnvelope posted;
    auto& payload = *posted.mutable_notification_posted()->mutable_notification();
    payload.set_key("0|com.chat|1");
    payload.set_package("com.chat");
    payload.set_title("Wombat-7");
    payload.set_post_time_ms(1'700'000'000'000);
    ASSERT_TRUE(phone->server.send(posted));
    EXPECT_TRUE(terminal->waitForErrorLineStarting("I core.notif notif.received ")) << terminal->errors();
    ASSERT_TRUE(phone->copies("from the phone"));
    EXPECT_TRUE(terminal->waitForErrorLineStarting("I core.clip clip.received ")) << terminal->errors();

    // The phone breaks the frame format: the session ends, and the log says why.
    ASSERT_TRUE(phone->server.sendBytes(test::headerAnnouncing(1'048'577)));
    EXPECT_EQ(terminal->waitForErrorLineStarting("I core.session envelope.bad_frame "),
              "I core.session envelope.bad_frame announced=1048577")
        << terminal->errors();
    EXPECT_EQ(terminal->waitForErrorLineStarting("W core.session rpc.closed "),
              "W core.session rpc.closed reason=protocolError")
        << terminal->errors();

    terminal->type("quit");
    EXPECT_TRUE(terminal->waitForLine("bye"));
    EXPECT_EQ(terminal->waitForExit(), 0);
    EXPECT_EQ(terminal->errors().find("Wombat"), std::string::npos) << terminal->errors();
    EXPECT_EQ(terminal->errors().find("from the phone"), std::string::npos) << terminal->errors();
}

} // namespace
} // namespace velmora
