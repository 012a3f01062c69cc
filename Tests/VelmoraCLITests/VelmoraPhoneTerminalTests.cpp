// velmora driven through a pseudo-terminal against the simulated phone over TLS on 127.0.0.1, as a
// person uses it: pair by code, list the phones, connect, read the status, move clipboard texts both
// ways, quit. Each test runs in network namespaces of its own (Tests/Support/with-netns.sh), because
// connecting lets the program broadcast its probe and browse for the phone's service, and with
// gnome-keyring on a private session bus (Tests/Support/with-keyring.sh).

#include "TerminalSession.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Task.h"
#include "VelmoraLinuxTests/KeyringTestSupport.h"

#include "Support/PairingPhoneScript.h"
#include "Support/SimulatedPhoneBulk.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhonePeer.h"
#include "Support/SimulatedPhoneServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TerminalSession;

const std::string program = VELMORA_PROGRAM;
const std::string phoneName = "Simulated Phone";

// The code as both screens show it: six digits, leading zeros kept.
std::string codeText(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(code));
    return text;
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

class VelmoraWithPhone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = std::getenv("VELMORA_NETNS_UNAVAILABLE"))
            GTEST_SKIP() << "connecting broadcasts and browses, which only a network namespace may see: "
                         << reason;
        if (auto reason = test::keyringSkipReason()) GTEST_SKIP() << *reason;
        auto ack = server.helloAck();
        ack.set_bulk_port(bulk.port());
        server.setHelloAck(ack);
        clipboard = test::SimulatedPhoneClipboard::make(
            bulk.executor(), [this] { return server.phone(); },
            [this] { return bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
        test::installPhonePeers(server, {clipboard});
    }

    void TearDown() override {
        if (clipboard) clipboard->stop();
        server.stop();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }

    /// Starts velmora with its own configuration directory.
    std::unique_ptr<TerminalSession> start() {
        return std::make_unique<TerminalSession>(
            std::vector<std::string>{program, "--name", "Test Desk", "--config", config.string()});
    }

    /// Types "pair <address>" and plays the phone up to the code: its commitment, its answer to the
    /// computer's nonce. Gives the code the phone shows, or nothing.
    std::optional<std::uint32_t> pairUpToTheCode(TerminalSession& terminal) {
        const auto before = server.handshakesCompleted();
        terminal.type("pair " + address());
        if (!server.waitForPhone(before)) return std::nullopt;
        const auto macKey = server.clientFingerprint();
        if (!macKey) return std::nullopt;
        script.emplace(
            test::CodeScript{{server.fingerprint(), *macKey, phoneName, "Simulator"}, random.bytes(32)});
        server.on(VLEnvelope::kPairNonce, test::answerNonce(*script, notes));
        server.send(test::pairCommit(script->nPhone));
        if (!notes->waitUntil([](const test::PhoneView& view) { return view.code.has_value(); }, 10s))
            return std::nullopt;
        return notes->view().code;
    }

    /// Pairs as a person does: the code appears on both screens, the phone's user and the
    /// computer's user say yes. Gives the phone's device id as the terminal showed it.
    std::string pair(TerminalSession& terminal) {
        const auto code = pairUpToTheCode(terminal);
        EXPECT_TRUE(code);
        if (!code) return {};
        EXPECT_TRUE(terminal.waitForLine("code " + codeText(*code))) << terminal.errors();
        server.send(test::pairConfirm(script->identity, true));
        terminal.type("yes");
        const auto paired = terminal.waitForLineStarting("paired ", 20s);
        EXPECT_TRUE(paired) << terminal.errors();
        if (!paired) return {};
        const std::string rest = paired->substr(std::string_view("paired ").size());
        EXPECT_EQ(rest.substr(rest.find(' ') + 1), phoneName);
        return rest.substr(0, rest.find(' '));
    }

    /// The phone copies a text.
    void phoneCopies(std::string text, bool sensitive = false) {
        std::promise<void> done;
        auto finished = done.get_future();
        auto task = Task::spawn(bulk.executor(), [&]() -> Awaitable<void> {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PLAIN_TEXT, bytesOf(text));
            co_await clipboard->copy(std::move(reps), ++copies, sensitive);
            done.set_value();
        });
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    }

    /// Whether the phone received `text` from the computer.
    bool phoneReceives(std::string_view text) {
        const auto wanted = bytesOf(text);
        return clipboard->state().waitUntil([&] {
            for (const auto& [clip, applied] : clipboard->pushesReceivedLocked())
                if (applied && clip.reps.size() == 1 && clip.reps[0].second == wanted) return true;
            return false;
        });
    }

    test::ScratchDirectory scratch{"velmora-phone"};
    fs::path config = fs::path(scratch.path()) / "config";
    SystemRandom random;
    test::SimulatedPhoneServer server;
    test::SimulatedPhoneBulkServer bulk{server.identity()};
    std::shared_ptr<test::SimulatedPhoneClipboard> clipboard;
    std::shared_ptr<test::PhoneNotes> notes = std::make_shared<test::PhoneNotes>();
    std::optional<test::CodeScript> script;
    std::int64_t copies = 0;
};

TEST_F(VelmoraWithPhone, PairsConnectsSharesTheClipboardAndQuits) {
    auto terminal = start();
    const std::string id = pair(*terminal);
    ASSERT_FALSE(id.empty());
    const auto answer = server.waitForEnvelope(VLEnvelope::kPairConfirm);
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
    terminal->type("status");
    EXPECT_TRUE(terminal->waitForLine("status connected " + phoneName));

    // The clipboard, from the computer to the phone.
    terminal->type("clip set from the  desk");
    EXPECT_TRUE(terminal->waitForLine("clip sent"));
    EXPECT_TRUE(phoneReceives("from the  desk"));

    // From the phone: announced at once, and what "clip get" shows. A text with controls and an
    // escape sequence arrives as visible escapes; a sensitive one is announced without its text.
    phoneCopies("from the phone");
    EXPECT_TRUE(terminal->waitForLine("event clip from the phone"));
    terminal->type("clip get");
    EXPECT_TRUE(terminal->waitForLine("clip from the phone"));
    phoneCopies("x\x1b[2J\x1b]0;owned\x07\nevent state idle");
    EXPECT_TRUE(terminal->waitForLine("event clip x\\x1b[2J\\x1b]0;owned\\x07\\nevent state idle"));
    phoneCopies("hunter2", true);
    EXPECT_TRUE(terminal->waitForLine("event clip-sensitive"));

    const auto phone = server.phone();
    ASSERT_TRUE(phone);
    terminal->type("quit");
    EXPECT_TRUE(terminal->waitForLine("bye"));
    EXPECT_EQ(terminal->waitForExit(), 0);
    EXPECT_TRUE(server.waitUntil([&] { return phone->streamEnded(); }));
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

TEST_F(VelmoraWithPhone, AWrongAnswerIsAskedAgainAndNoDeclines) {
    auto terminal = start();
    const auto code = pairUpToTheCode(*terminal);
    ASSERT_TRUE(code);
    EXPECT_TRUE(terminal->waitForLine("code " + codeText(*code)));
    server.send(test::pairConfirm(script->identity, true));
    terminal->type("status"); // while a code waits, every line is its answer
    EXPECT_TRUE(terminal->waitForLine("error answer yes or no"));
    terminal->type("no");
    EXPECT_TRUE(terminal->waitForLine("pairing failed declinedOnMac", 20s)) << terminal->errors();
    terminal->type("phones");
    EXPECT_TRUE(terminal->waitForLine("end"));
    terminal->type("quit");
    EXPECT_TRUE(terminal->waitForLine("bye"));
    EXPECT_EQ(terminal->waitForExit(), 0);
    const auto answer = server.waitForEnvelope(VLEnvelope::kPairConfirm);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->pair_confirm().accepted());
}

TEST_F(VelmoraWithPhone, TheEndOfInputWhileACodeWaitsDeclinesAndDisconnects) {
    auto terminal = start();
    const auto code = pairUpToTheCode(*terminal);
    ASSERT_TRUE(code);
    EXPECT_TRUE(terminal->waitForLine("code " + codeText(*code)));
    server.send(test::pairConfirm(script->identity, true));
    const auto phone = server.phone();
    ASSERT_TRUE(phone);
    terminal->endInput();
    EXPECT_TRUE(terminal->waitForLine("pairing failed declinedOnMac", 20s)) << terminal->errors();
    EXPECT_TRUE(terminal->waitForLine("bye", 20s)) << terminal->errors();
    EXPECT_EQ(terminal->waitForExit(), 0);
    // The phone heard no, not a connection that simply vanished, and nothing was paired.
    const auto answer = server.waitForEnvelope(VLEnvelope::kPairConfirm);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->pair_confirm().accepted());
    EXPECT_TRUE(phone->streamEnded());
    auto after = start();
    after->type("phones");
    EXPECT_TRUE(after->waitForLine("end"));
    EXPECT_TRUE(after->lines().size() == 2) << "no phone listed";
    after->type("quit");
    EXPECT_EQ(after->waitForExit(), 0);
}

} // namespace
} // namespace velmora
