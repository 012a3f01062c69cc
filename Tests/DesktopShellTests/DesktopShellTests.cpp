// The line shell over a fake desktop client: every command with good and bad arguments, the code
// confirmation of a pairing, the event watchers, quit and the end of input.

#include "FakeShellClient.h"
#include "Support/AsyncTesting.h"
#include "VelmoraDesktop/DesktopShell.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora {
namespace {

using Lines = std::vector<std::string>;

// Feeds a desktop shell one input line at a time over a scripted client, and checks both the lines
// printed and the calls that reached the client. A rig starts each shell task on its own harness,
// runs until nothing is ready, and hands back just the lines added to `out` in that time. Tests
// shape the client before a line is sent, or publish on its streams afterwards, run the harness
// again and read what the watchers printed from a mark taken beforehand. Tables that need a shell
// build a fresh rig for each row, so a pending code or a running watcher never reaches the next
// row.
PairedPhone phone(std::string id, std::string name) {
    return PairedPhone(std::move(id), std::move(name), "Pixel", Bytes(32, 1), std::nullopt, 0);
}

// The ids differ in every character, so an expectation that names one phone cannot be met by the
// other.
const std::string idA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string idB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// One shell over a fake client on a single-threaded context. Lines are handled one after the other,
// as the program does; the shell is ended (end of input) when the rig goes, unless a test quit.
class ShellRig {
public:
    // Members are built in this order and destroyed in reverse. The client and the shell both take
    // the harness's executor, and the shell prints into `out`, so the shell must stay last.
    test::AsyncHarness harness;
    std::shared_ptr<test::FakeShellClient> client = std::make_shared<test::FakeShellClient>(harness.executor);
    Lines out;
    // The callback holds `this`, so a copied rig would go on printing into the first one's `out`.
    // The text arrives as a view, and emplace_back makes an owned string of it.
    DesktopShell shell{harness.executor, client, [this](std::string_view line) { out.emplace_back(line); }};
    bool ended = false;

    // `ended` is set by finish, or by send when handle returns false. Without it a test that quit
    // would run the end of input on a shell that is already over.
    ~ShellRig() {
        if (!ended) finish();
    }

    /// Hands one line to the shell, lets everything ready run, and returns the lines printed
    /// meanwhile; `goOn` is what handle returned.
    Lines send(std::string line, bool* goOn = nullptr) {
        // The size is taken before the task starts, so the result holds every line printed during
        // the call: the command's own answer and also any line from a watcher or a pairing.
        const auto before = out.size();
        auto outcome = harness.start([this, line]() { return shell.handle(line); });
        harness.run();
        // One run must be enough for handle to return, even for a `pair` whose client hangs. A
        // handle that waited for the pairing's outcome would fail here.
        EXPECT_TRUE(outcome->succeeded()) << "handle(\"" << line << "\") did not return";
        if (outcome->succeeded()) {
            // `goOn` is written only when handle succeeded. Callers therefore preset it to the
            // opposite of what they expect, so that a task that never returned cannot pass their
            // check.
            if (goOn) *goOn = *outcome->value;
            if (!*outcome->value) ended = true;
        }
        return Lines(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    }

    /// The end of the input, as the program reaches it.
    Lines finish() {
        const auto before = out.size();
        auto outcome = harness.start([this]() { return shell.endOfInput(); });
        harness.run();
        EXPECT_TRUE(outcome->succeeded());
        // Set even if the task failed, so the destructor does not try the end of input a second
        // time.
        ended = true;
        return Lines(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    }

    /// Lines printed by the watchers (or anything else) since `mark`.
    Lines since(std::size_t mark) const {
        // `mark` is an earlier value of out.size(). Lines are only ever appended, so the offset
        // stays right when the vector reallocates, which an iterator would not survive. A mark
        // equal to the present size gives no lines.
        return Lines(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
    }
};

// A run of blanks before the second word is dropped whole, but after the second word just one
// blank goes, because the rest may be clipboard text. So "clip   set   x" gives clip, set and an x
// with two blanks before it. A tab does not split words.
TEST(DesktopShell, WordsSplitAtBlanksIntoAtMostThree) {
    struct Case {
        std::string line;
        Lines words;
    };
    const Case cases[] = {
        {"", {}},
        {"status", {"status"}},
        {"clip get", {"clip", "get"}},
        {"clip    get", {"clip", "get"}},
        {"clip set hello world", {"clip", "set", "hello world"}},
        {"clip set two  blanks", {"clip", "set", "two  blanks"}},
        {"clip set  lead", {"clip", "set", " lead"}},
        {"clip   set   x", {"clip", "set", "  x"}},
        {"clip\tget", {"clip\tget"}},
        {"a b c d e", {"a", "b", "c d e"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopShell::words(c.line), c.words) << "\"" << c.line << "\"";
}

// Six digits is a minimum width, not a limit: 42 gains four zeros, while 1234567 keeps all its
// seven digits.
TEST(DesktopShell, CodeTextIsPaddedToSixDigits) {
    EXPECT_EQ(DesktopShell::codeText(42), "000042");
    EXPECT_EQ(DesktopShell::codeText(0), "000000");
    EXPECT_EQ(DesktopShell::codeText(999999), "999999");
    EXPECT_EQ(DesktopShell::codeText(1234567), "1234567");
}

// Blanks, tabs and line ends around a line are trimmed before it is matched, and a line with
// nothing left gets no answer at all. Matching is case-sensitive, and surplus words make a command
// unknown. A port must lie within 1 to 65535, so 0, 65536 and an empty port are refused. The error
// does not echo the line, which keeps an escape sequence typed as a command out of the output.
TEST(DesktopShell, EachLineGetsItsAnswerAndTheShellGoesOn) {
    struct Case {
        std::string line;
        Lines replies;
    };
    const Case cases[] = {
        {"status", {"status idle"}},
        {"  status \t", {"status idle"}},
        {"status\r\n", {"status idle"}},
        {"status now", {"error unknown command"}},
        {"STATUS", {"error unknown command"}},
        {"", {}},
        {"   ", {}},
        {"\t\n", {}},
        {"phones", {"end"}},
        {"phones all", {"error unknown command"}},
        {"clip get", {"clip none"}},
        {"clip get now", {"error unknown command"}},
        {"clip set", {"error unknown command"}},
        {"clip", {"error unknown command"}},
        {"clip\tget", {"error unknown command"}},
        {"clip put x", {"error unknown command"}},
        {"pair", {"error unknown command"}},
        {"pair 10.0.0.2 now", {"error unknown command"}},
        {"pair host:", {"error not an address: host[:port]"}},
        {"pair host:0", {"error not an address: host[:port]"}},
        {"pair host:65536", {"error not an address: host[:port]"}},
        {"pair :47390", {"error not an address: host[:port]"}},
        {"pair []", {"error not an address: host[:port]"}},
        {"connect", {"error no paired phone"}},
        {"connect a b", {"error unknown command"}},
        {"quit now", {"error unknown command"}},
        {"yes", {"error unknown command"}},
        {"help", {"error unknown command"}},
        {"\x1b[2J", {"error unknown command"}},
    };
    for (const auto& c : cases) {
        ShellRig rig;
        bool goOn = false;
        EXPECT_EQ(rig.send(c.line, &goOn), c.replies) << "\"" << c.line << "\"";
        EXPECT_TRUE(goOn) << c.line;
        // None of these lines may reach a pairing or a connection. The clip stream count shows
        // that no watcher started either, also for `connect` with an empty registry; a `connect`
        // that names an unknown id does start them.
        EXPECT_TRUE(rig.client->pairedAt.empty()) << c.line;
        EXPECT_TRUE(rig.client->connects.empty()) << c.line;
        EXPECT_EQ(rig.client->clipStreams(), 0U) << c.line;
    }
}

// Control characters in a name come out as visible escapes, so a newline in it cannot begin a line
// of its own that reads like another phone. The closing "end" is printed for an empty registry
// too, so a reader knows where the list stops.
TEST(DesktopShell, PhonesListsTheRegistryInOrderWithTextsMadeSafe) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel 8"), phone(idB, "Evil\x1b]0;title\x07\nphone x y")};
    // The parentheses around Lines are needed: the preprocessor would otherwise take the commas
    // inside the braces as separators of macro arguments.
    EXPECT_EQ(rig.send("phones"), (Lines{"phone " + idA + " Pixel 8",
                                         "phone " + idB + " Evil\\x1b]0;title\\x07\\nphone x y", "end"}));
}

// The answer carries the type of the exception and not its message, so "disk" is not printed. A
// failed listing also has no "end" line.
TEST(DesktopShell, ACommandWhoseClientCallFailsReportsTheErrorAndGoesOn) {
    ShellRig rig;
    rig.client->phonesFailure = std::make_exception_ptr(std::runtime_error("disk"));
    EXPECT_EQ(rig.send("phones"), Lines{"error runtime_error"});
    // With the failure cleared the same command works again, which shows that the shell kept
    // nothing of the error.
    rig.client->phonesFailure = nullptr;
    EXPECT_EQ(rig.send("phones"), Lines{"end"});
}

// An address with several colons and no brackets is taken whole as the host: "fe80::1" gets the
// default port and is not split into a host and port 1. An IPv6 address with a port of its own
// needs brackets, which are removed before dialling.
TEST(DesktopShell, PairAcceptsEveryAddressFormWithTheDefaultPort) {
    struct Case {
        std::string address;
        HostPort dialled;
    };
    const Case cases[] = {
        {"192.168.1.20", {"192.168.1.20", 47390}},
        {"192.168.1.20:47390", {"192.168.1.20", 47390}},
        {"pixel.local:5000", {"pixel.local", 5000}},
        {"[fe80::1]:6000", {"fe80::1", 6000}},
        {"[fe80::1]", {"fe80::1", 47390}},
        {"fe80::1", {"fe80::1", 47390}},
        {"host:+80", {"host", 80}},
    };
    for (const auto& c : cases) {
        ShellRig rig;
        // A hanging pairing prints neither a code nor an outcome, so an empty answer means the
        // address was accepted. The client notes the address before it hangs, so it can still be
        // checked.
        rig.client->pairingHangs = true;
        EXPECT_EQ(rig.send("pair " + c.address), Lines{}) << c.address;
        ASSERT_EQ(rig.client->pairedAt.size(), 1U) << c.address;
        EXPECT_EQ(rig.client->pairedAt[0], c.dialled) << c.address;
    }
}

// `pair` returns once the code is shown, and the next lines are answers until one is yes or no. In
// the last row five wrong answers give five errors and leave the code pending, then "no" declines
// it. Even "quit" is a wrong answer there, and so is an empty line, which would be passed over in
// silence as a command.
TEST(DesktopShell, APairingAsksForTheCodeAndReportsTheOutcome) {
    struct Case {
        std::string name;
        Lines answers;        // lines typed after the code is shown
        Lines afterAnswering; // every line printed from the first answer on
        std::vector<bool> told;
    };
    const Case cases[] = {
        {"yes pairs", {"yes"}, {"paired 0123456789abcdef0123456789abcdef Pixel 8"}, {true}},
        {"no declines", {"no"}, {"pairing failed declinedOnMac"}, {false}},
        {"answers are trimmed", {"  yes \t"}, {"paired 0123456789abcdef0123456789abcdef Pixel 8"}, {true}},
        {"anything else is asked again, commands included",
         {"quit", "YES", "", "status", "y", "no"},
         {"error answer yes or no", "error answer yes or no", "error answer yes or no",
          "error answer yes or no", "error answer yes or no", "pairing failed declinedOnMac"},
         {false}},
    };
    for (const auto& c : cases) {
        ShellRig rig;
        rig.client->code = 42;
        EXPECT_EQ(rig.send("pair 10.0.0.2"), Lines{"code 000042"}) << c.name;
        Lines printed;
        for (const auto& answer : c.answers) {
            bool goOn = false;
            // The loop keeps the temporary vector from send alive until it ends, so its strings
            // can be moved out.
            for (auto& line : rig.send(answer, &goOn))
                printed.push_back(std::move(line));
            EXPECT_TRUE(goOn) << c.name;
        }
        EXPECT_EQ(printed, c.afterAnswering) << c.name;
        // The client hears one answer for each pairing. Wrong answers stay within the shell, so
        // the last row has a single false in spite of its six lines.
        EXPECT_EQ(rig.client->answers, c.told) << c.name;
        // Once answered, lines are commands again.
        EXPECT_EQ(rig.send("status"), Lines{"status idle"}) << c.name;
    }
}

// These pairings fail before any code is shown. A MacPairingError is told by its case and a
// TransportError by its type name alone, so the text "refused" does not appear.
TEST(DesktopShell, APairingThatFailsSaysWhyWithoutItsDetail) {
    struct Case {
        std::exception_ptr failure;
        std::string line;
    };
    const Case cases[] = {
        {std::make_exception_ptr(TransportError::connectFailed("refused")), "pairing failed TransportError"},
        {std::make_exception_ptr(TransportError::timedOut()), "pairing failed TransportError"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::declinedOnPhone)),
         "pairing failed declinedOnPhone"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::phoneFull)), "pairing failed phoneFull"},
    };
    for (const auto& c : cases) {
        ShellRig rig;
        rig.client->pairingFailure = c.failure;
        EXPECT_EQ(rig.send("pair 10.0.0.2"), Lines{c.line});
        // Had the failed pairing left a code pending, this line would be taken as a wrong answer
        // instead of a command.
        EXPECT_EQ(rig.send("status"), Lines{"status idle"});
    }
}

// The name comes from the phone. Printed raw, its line break would start a second line that a host
// reads as a real state event, and the escape sequence would reach the terminal.
TEST(DesktopShell, APairedPhoneNamedToForgeLinesPrintsOnOneLine) {
    ShellRig rig;
    rig.client->pairedName = "Pixel\r\nevent state connected fake\x1b[1A";
    rig.send("pair 10.0.0.2");
    EXPECT_EQ(rig.send("yes"),
              Lines{"paired 0123456789abcdef0123456789abcdef Pixel\\r\\nevent state connected fake\\x1b[1A"});
}

// The whole line counts as an answer, so the second address is never dialled. The code shown
// before stays valid, and "yes" still completes the first pairing.
TEST(DesktopShell, APairLineWhileACodeIsPendingIsAWrongAnswer) {
    ShellRig rig;
    EXPECT_EQ(rig.send("pair 10.0.0.2"), Lines{"code 000042"});
    EXPECT_EQ(rig.send("pair 10.0.0.3"), Lines{"error answer yes or no"});
    EXPECT_EQ(rig.client->pairedAt.size(), 1U);
    EXPECT_EQ(rig.send("yes"), Lines{"paired 0123456789abcdef0123456789abcdef Pixel 8"});
}

TEST(DesktopShell, ANewerCodeDeclinesTheOnePendingSoNoPairingWaitsForEver) {
    ShellRig rig;
    rig.client->pairingHangs = true;
    EXPECT_EQ(rig.send("pair 10.0.0.2"), Lines{}); // held before its code
    // This affects only pairings started from now on. The first one is already held and stays so
    // until releaseHeld.
    rig.client->pairingHangs = false;
    rig.client->code = 222222;
    EXPECT_EQ(rig.send("pair 10.0.0.3"), Lines{"code 222222"});

    // The first pairing reaches its code while the second one's is pending.
    const auto mark = rig.out.size();
    // The held pairing takes its code when it is released, so the value must be set before that.
    // It then shows 111111 and not the code in force when it was started.
    rig.client->code = 111111;
    rig.client->releaseHeld();
    rig.harness.run();
    // The newer code is shown first, then the pairing that was waiting on 222222 is told no. The
    // single pending place now belongs to the pairing started first, so the "yes" below goes to
    // that one.
    EXPECT_EQ(rig.since(mark), (Lines{"code 111111", "pairing failed declinedOnMac"}));
    EXPECT_EQ(rig.send("yes"), Lines{"paired 0123456789abcdef0123456789abcdef Pixel 8"});
    EXPECT_EQ(rig.client->answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(rig.client->pairingsEnded, 2);
}

// Both pairings hang before their codes, so no answer could end them and quit has to cancel each
// one. A shell that kept hold of just the latest would leave the count at 1.
TEST(DesktopShell, QuitEndsEveryPairingNotOnlyTheNewest) {
    ShellRig rig;
    rig.client->pairingHangs = true;
    rig.send("pair 10.0.0.2");
    rig.send("pair 10.0.0.3");
    EXPECT_EQ(rig.send("quit"), Lines{"bye"});
    EXPECT_EQ(rig.client->pairingsEnded, 2);
}

// Exactly one blank after "set" belongs to the command and the rest is text: two blanks there
// store one leading blank. Tabs inside the text and non-ASCII characters pass unchanged.
TEST(DesktopShell, ClipSetKeepsTheTextExactlyAndSaysWhetherItWasSent) {
    struct Case {
        std::string line;
        std::string stored;
    };
    const Case cases[] = {
        {"clip set hello world", "hello world"},
        {"clip set two  blanks", "two  blanks"},
        {"clip set  one leading blank", " one leading blank"},
        {"clip set ünïcødé ✓", "ünïcødé ✓"},
        {"clip set a\tb", "a\tb"},
    };
    for (const auto& c : cases) {
        for (bool feature : {false, true}) {
            ShellRig rig;
            rig.client->hasClipboardFeature = feature;
            // The text is stored in both cases. Whether the client has the clipboard feature
            // changes only the answer.
            EXPECT_EQ(rig.send(c.line), Lines{feature ? "clip sent" : "clip not sent"}) << c.line;
            EXPECT_EQ(rig.client->clipboardSets, Lines{c.stored}) << c.line;
        }
    }
}

// No clipboard and an empty one are told apart: the first prints "clip none", the second "clip "
// with its trailing blank. Line breaks are escaped, so one clipboard is always one line.
TEST(DesktopShell, ClipGetPrintsTheClipboardMadeSafe) {
    struct Case {
        std::optional<std::string> clipboard;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, "clip none"},        {"hello world", "clip hello world"},  {"", "clip "},
        {"two\nlines", "clip two\\nlines"}, {"\x1b[31mred", "clip \\x1b[31mred"},
    };
    for (const auto& c : cases) {
        ShellRig rig;
        rig.client->clipboard = c.clipboard;
        EXPECT_EQ(rig.send("clip get"), Lines{c.line});
    }
    ShellRig rig;
    rig.send("clip set round trip");
    EXPECT_EQ(rig.send("clip get"), Lines{"clip round trip"});
}

TEST(DesktopShell, StatusTellsTheStateTheClientHoldsNow) {
    ShellRig rig;
    EXPECT_EQ(rig.send("status"), Lines{"status idle"});
    PhoneInfo info;
    info.name = "My Phone";
    // No `connect` was sent, so no watcher is running and a published state prints nothing by
    // itself. Each status line must read the client's present state.
    rig.client->status.publish(ConnectionStatus{ConnectionState::connected(info), true});
    EXPECT_EQ(rig.send("status"), Lines{"status connected My Phone"});
    info.name = "Bad\nName";
    rig.client->status.publish(ConnectionStatus{ConnectionState::connected(info), false});
    EXPECT_EQ(rig.send("status"), Lines{"status connected Bad\\nName"});
    // The delay of 500 is not part of the text; status says just "waiting".
    rig.client->status.publish(ConnectionStatus{ConnectionState::waitingToRetry(500), false});
    EXPECT_EQ(rig.send("status"), Lines{"status waiting"});
}

TEST(DesktopShell, ConnectChoosesThePhoneStartsTheWatchersAndPrintsStateChanges) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel A"), phone(idB, "Pixel B")};
    const auto lines = rig.send("connect");
    // Without an id, `connect` takes the first phone of the registry.
    EXPECT_EQ(rig.client->connects, Lines{idA});
    // The state watcher prints the state that held when it started, then each change.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "connecting"), 1);
    // The lines are counted and not compared as a list, so the test does not depend on how the
    // command's answer interleaves with the watcher's lines. The size check below rules out
    // anything further.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "event state idle"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "event state connecting"), 1);
    EXPECT_EQ(lines.size(), 3U);

    auto mark = rig.out.size();
    rig.client->status.publish(ConnectionStatus{ConnectionState::connecting(), true}); // hint only
    rig.harness.run();
    EXPECT_EQ(rig.since(mark), Lines{});

    PhoneInfo info;
    info.name = "Pixel A";
    // All three are published before the harness runs, so the watcher has to work through them in
    // turn rather than read only the latest. The second differs from the first in its flag alone
    // and prints nothing, which leaves two lines from three values.
    rig.client->status.publish(ConnectionStatus{ConnectionState::connected(info), false});
    rig.client->status.publish(ConnectionStatus{ConnectionState::connected(info), true});
    rig.client->status.publish(ConnectionStatus{ConnectionState::attention(Attention::revoked()), false});
    rig.harness.run();
    EXPECT_EQ(rig.since(mark), (Lines{"event state connected Pixel A", "event state revoked"}));

    // A second connect (here to the other phone) starts no second pair of watchers.
    mark = rig.out.size();
    const auto again = rig.send("connect " + idB);
    EXPECT_EQ(rig.client->connects, (Lines{idA, idB}));
    EXPECT_EQ(std::count(again.begin(), again.end(), "connecting"), 1);
    // A second state watcher would print this change twice, and a second clip watcher would raise
    // the stream count checked below.
    EXPECT_EQ(std::count(again.begin(), again.end(), "event state connecting"), 1);
    EXPECT_EQ(again.size(), 2U);
    EXPECT_EQ(rig.client->clipStreams(), 1U);
}

// The id is echoed in the error with its escape sequence made visible. The watchers start although
// the connect failed, so later state changes are still told.
TEST(DesktopShell, AFailedConnectNamesTheIdAndTheWatchersStillRun) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel A")};
    const auto lines = rig.send("connect 0123\x1b[2J");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "error not paired: 0123\\x1b[2J"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "event state idle"), 1);
    const auto mark = rig.out.size();
    rig.client->status.publish(ConnectionStatus{ConnectionState::connecting(), false});
    rig.harness.run();
    EXPECT_EQ(rig.since(mark), Lines{"event state connecting"});
}

TEST(DesktopShell, ClipsFromThePhoneArePrintedSafelyAndSensitiveOnesWithoutTheirText) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel A")};
    rig.send("connect");
    // Taken after `connect`, so its answer and the watcher's first lines are left out of the
    // comparison.
    const auto mark = rig.out.size();
    rig.client->publishClip({"hello world", false});
    rig.client->publishClip({"hunter2", true});
    rig.client->publishClip({"line one\nevent state revoked", false});
    rig.client->publishClip({"", false});
    rig.harness.run();
    // A clip marked sensitive gives a fixed word and none of its text. An escaped line break keeps
    // "event state revoked" inside the clip's own line, and an empty clip still gets its event.
    EXPECT_EQ(rig.since(mark), (Lines{"event clip hello world", "event clip-sensitive",
                                      "event clip line one\\nevent state revoked", "event clip "}));
}

// "clip set" answers once the text is queued; what becomes of the push afterwards arrives as an
// event line, and only when it failed.
TEST(DesktopShell, APushThatFailsAfterItsAnswerIsToldAsAnEvent) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel A")};
    rig.client->hasClipboardFeature = true;
    // The events for failed pushes come from what `connect` starts, so this must come before the
    // failures are published.
    rig.send("connect");
    EXPECT_EQ(rig.send("clip set hello"), Lines{"clip sent"});
    const auto mark = rig.out.size();
    rig.client->sendFailures.publish(ClipSendOutcome::notDelivered);
    rig.client->sendFailures.publish(ClipSendOutcome::notApplied);
    rig.harness.run();
    EXPECT_EQ(rig.since(mark), (Lines{"event clip-failed notDelivered", "event clip-failed notApplied"}));
}

TEST(DesktopShell, QuitEndsEverythingDisconnectsAndSaysBye) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel A")};
    rig.send("connect");
    // Preset to true, so that only a false really returned by handle can satisfy the check.
    bool goOn = true;
    EXPECT_EQ(rig.send("quit", &goOn), Lines{"bye"});
    EXPECT_FALSE(goOn);
    EXPECT_EQ(rig.client->disconnects, 1);
    // The watchers ended: nothing more is printed.
    const auto mark = rig.out.size();
    rig.client->status.publish(ConnectionStatus{ConnectionState::connecting(), false});
    rig.client->publishClip({"late", false});
    rig.harness.run();
    EXPECT_EQ(rig.since(mark), Lines{});
    // The count shows that the status stream was let go, not just that its watcher fell silent.
    EXPECT_EQ(rig.client->status.streamCount(), 0U);
}

// Quit cancels the pairing, and that cancellation is not reported as "pairing failed": "bye" is
// the only line. The count of ended pairings proves that it was really stopped.
TEST(DesktopShell, QuitEndsAPairingStillUnderWayWithoutAFailureLine) {
    ShellRig rig;
    rig.client->pairingHangs = true;
    rig.send("pair 10.0.0.2");
    EXPECT_EQ(rig.send("quit"), Lines{"bye"});
    EXPECT_EQ(rig.client->pairingsEnded, 1);
}

TEST(DesktopShell, TheEndOfInputDeclinesAPendingCodeThenQuits) {
    ShellRig rig;
    rig.client->phones = {phone(idA, "Pixel A")};
    rig.send("connect");
    EXPECT_EQ(rig.send("pair 10.0.0.2"), Lines{"code 000042"});
    // The declined pairing may still say so before quit ends it, depending on how far the client
    // gets before the cancellation; "bye" comes last either way.
    const auto lines = rig.finish();
    // An assertion and not an expectation, because back() on an empty vector is undefined. The
    // loop below stops one short of the end, leaving out the "bye".
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "bye");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i], "pairing failed declinedOnMac");
    // The client has to hear the refusal, so a phone waiting for an answer gets a no and not mere
    // silence.
    EXPECT_EQ(rig.client->answers, std::vector<bool>{false});
    EXPECT_EQ(rig.client->pairingsEnded, 1);
    EXPECT_EQ(rig.client->disconnects, 1);
    EXPECT_EQ(rig.client->phones.size(), 1U); // nothing was paired
}

TEST(DesktopShell, TheEndOfInputWithNothingPendingIsAQuit) {
    ShellRig rig;
    EXPECT_EQ(rig.finish(), Lines{"bye"});
    // Quitting disconnects once even though nothing was ever connected.
    EXPECT_EQ(rig.client->disconnects, 1);
}

} // namespace
} // namespace velmora
