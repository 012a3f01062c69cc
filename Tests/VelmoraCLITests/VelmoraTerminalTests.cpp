// velmora driven through a pseudo-terminal, as a person runs it, with gnome-keyring serving the
// Secret Service on a private session bus (Tests/Support/with-keyring.sh starts both per test).

#include "TerminalSession.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraLinuxTests/KeyringTestSupport.h"
#include "VelmoraSession/DeviceRegistry.h"
#include "VelmoraSession/InMemorySecureStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TerminalSession;

// Each test starts the program in a TerminalSession, types commands, and checks the reply lines,
// the exit status and the separately captured errors. Runs within one test share a scratch
// directory, so a later run sees what an earlier one left on disk. A session goes from typed
// commands to quit to waitForExit, and the checks on the whole screen or the errors come after the
// exit, when no more output can arrive.
const std::string program = VELMORA_PROGRAM;

class VelmoraTerminal : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running.
    void SetUp() override {
        if (auto reason = test::keyringSkipReason()) GTEST_SKIP() << *reason;
    }

    test::ScratchDirectory scratch{"velmora-cli"};
    // Only names the path. A test that puts files there first has to create the directory;
    // otherwise making it is left to the program.
    fs::path config() const { return fs::path(scratch.path()) / "config"; }

    // A paired phone written into a registry file as the program keeps it.
    void writeRegistry(const fs::path& file, const std::string& id, const std::string& name) {
        // What the registry puts in this store stays in the test's memory and never reaches the
        // keyring, so the program can learn of the phone only from the file.
        DeviceRegistry registry(file, std::make_shared<InMemorySecureStore>());
        registry.add(PairedPhone(id, name, "Pixel", Bytes(32, 9), HostPort{"127.0.0.1", 47390}, 0),
                     Bytes(32, 1));
    }

    // Types each command and waits for its first reply line.
    static void converse(TerminalSession& terminal,
                         const std::vector<std::pair<std::string, std::string>>& steps) {
        // Typing the next command only after the reply has come keeps echoes and answers in a
        // fixed order, which a comparison of the whole screen needs. A missing reply is an EXPECT
        // failure, so the later steps, quit among them, are still typed.
        for (const auto& [command, reply] : steps) {
            terminal.type(command);
            EXPECT_TRUE(terminal.waitForLine(reply))
                << command << " -> " << reply << "\nerrors: " << terminal.errors();
        }
    }
};

TEST_F(VelmoraTerminal, StartsAnswersEachLineAndQuits) {
    TerminalSession terminal({program, "--config", config().string()});
    // The double space in "hello  world" must survive, so the text after "clip set" may not be
    // split into words and joined again. The text is also kept when it could not be sent: the
    // second "clip get" returns it. Port 0 is refused as part of the address, before any pairing.
    converse(terminal, {{"status", "status idle"},
                        {"phones", "end"},
                        {"clip get", "clip none"},
                        {"clip set hello  world", "clip not sent"},
                        {"clip get", "clip hello  world"},
                        {"frobnicate", "error unknown command"},
                        {"connect", "error no paired phone"},
                        {"pair 127.0.0.1:0", "error not an address: host[:port]"},
                        {"quit", "bye"}});
    EXPECT_EQ(terminal.waitForExit(), 0);
    EXPECT_TRUE(terminal.untaken().empty());
    // The whole screen: each typed line (the terminal's echo), then the program's answer.
    const std::vector<std::string> screen = {"status",
                                             "status idle",
                                             "phones",
                                             "end",
                                             "clip get",
                                             "clip none",
                                             "clip set hello  world",
                                             "clip not sent",
                                             "clip get",
                                             "clip hello  world",
                                             "frobnicate",
                                             "error unknown command",
                                             "connect",
                                             "error no paired phone",
                                             "pair 127.0.0.1:0",
                                             "error not an address: host[:port]",
                                             "quit",
                                             "bye"};
    EXPECT_EQ(terminal.lines(), screen);
    // The test never creates this directory, so the program must have.
    EXPECT_TRUE(fs::is_directory(config()));
}

TEST_F(VelmoraTerminal, TheEndOfInputIsAQuit) {
    TerminalSession terminal({program, "--config", config().string()});
    // The answered status shows that the shell is already reading lines when its input ends.
    converse(terminal, {{"status", "status idle"}});
    terminal.endInput();
    EXPECT_TRUE(terminal.waitForLine("bye"));
    EXPECT_EQ(terminal.waitForExit(), 0);
}

TEST_F(VelmoraTerminal, NoLineIsReadAfterQuit) {
    TerminalSession terminal({program, "--config", config().string()});
    // Typed back to back, without converse, because waiting for "bye" in between would leave no
    // second line pending behind the quit.
    terminal.type("quit");
    terminal.type("status");
    EXPECT_TRUE(terminal.waitForLine("bye"));
    EXPECT_EQ(terminal.waitForExit(), 0);
    // Looks for the answer and not for the word "status", which the terminal may echo even if the
    // program never reads it.
    for (const auto& line : terminal.lines())
        EXPECT_NE(line, "status idle");
}

TEST_F(VelmoraTerminal, KeepsItsIdentityInTheKeyringUnderTheProfilePrefix) {
    for (int run = 0; run < 2; ++run) {
        TerminalSession terminal({program, "--config", config().string()});
        converse(terminal, {{"quit", "bye"}});
        EXPECT_EQ(terminal.waitForExit(), 0);
        // Created on the first run only, read back on the second.
        EXPECT_EQ(terminal.errors().find("identity.created") != std::string::npos, run == 0)
            << terminal.errors();
    }
    // Same configuration directory, but the profile has its own key names, so an identity is
    // created again.
    TerminalSession work({program, "--config", config().string(), "--profile", "work"});
    converse(work, {{"quit", "bye"}});
    EXPECT_EQ(work.waitForExit(), 0);
    EXPECT_NE(work.errors().find("identity.created"), std::string::npos);

    // Exactly one item per key: the second plain run must not have stored a duplicate, and the
    // work profile must not have replaced the plain entries.
    for (const char* key :
         {"identity.p256", "identity.cert", "profile.work.identity.p256", "profile.work.identity.cert"})
        EXPECT_EQ(test::searchItems(std::string("xdg:schema app.velmora.Key key ") + key).size(), 1U) << key;
    // "--profile" as the last argument means no profile: the keys carry no prefix.
    TerminalSession none({program, "--config", config().string(), "--profile", "work", "--profile"});
    converse(none, {{"quit", "bye"}});
    EXPECT_EQ(none.waitForExit(), 0);
    EXPECT_EQ(none.errors().find("identity.created"), std::string::npos) << none.errors();
}

TEST_F(VelmoraTerminal, TheConfigurationDirectoryFollowsXDGAndHome) {
    const fs::path xdg = fs::path(scratch.path()) / "xdg";
    const fs::path home = fs::path(scratch.path()) / "home";
    struct Case {
        std::map<std::string, std::string> set;
        std::vector<std::string> unset;
        fs::path directory;
    };
    // No --config is given, so the environment decides: XDG_CONFIG_HOME wins over HOME, and HOME
    // gets ".config" added. The second case removes XDG_CONFIG_HOME explicitly, since a value left
    // over from the test's own environment would win.
    const Case cases[] = {
        {{{"XDG_CONFIG_HOME", xdg.string()}, {"HOME", home.string()}}, {}, xdg / "velmora"},
        {{{"HOME", home.string()}}, {"XDG_CONFIG_HOME"}, home / ".config" / "velmora"},
        // Empty counts as unset: not a "velmora" folder in whatever directory the program starts in.
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", home.string()}}, {}, home / ".config" / "velmora"},
    };
    for (const auto& c : cases) {
        TerminalSession terminal({program}, c.set, c.unset);
        converse(terminal, {{"quit", "bye"}});
        EXPECT_EQ(terminal.waitForExit(), 0);
        EXPECT_TRUE(fs::is_directory(c.directory)) << c.directory;
    }
}

TEST_F(VelmoraTerminal, AConfigurationDirectoryThatCannotBeMadeIsLoggedAndTheShellStillRuns) {
    const fs::path file = fs::path(scratch.path()) / "a-file";
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // program starts.
    std::ofstream(file) << "not a directory";
    TerminalSession terminal({program, "--config", (file / "config").string()});
    converse(terminal, {{"status", "status idle"}, {"phones", "end"}, {"quit", "bye"}});
    EXPECT_EQ(terminal.waitForExit(), 0);
    // 20 is ENOTDIR on Linux: a path component, here "a-file", is a regular file.
    EXPECT_NE(terminal.errors().find("W core.cli config_directory_failed errno=20\n"), std::string::npos)
        << terminal.errors();
}

TEST_F(VelmoraTerminal, EachProfileSeesOnlyItsOwnPhones) {
    fs::create_directories(config());
    // Without a profile the program reads phones.json; with profile "work" it reads
    // phones-work.json in the same directory.
    writeRegistry(config() / "phones.json", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Home Phone");
    writeRegistry(config() / "phones-work.json", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Work Phone");

    TerminalSession plain({program, "--config", config().string()});
    converse(plain, {{"phones", "phone aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa Home Phone"}});
    // The listing is a phone line and a closing "end", but converse waits for one line per
    // command, so the second is awaited here before quit is typed.
    EXPECT_TRUE(plain.waitForLine("end"));
    converse(plain, {{"quit", "bye"}});
    EXPECT_EQ(plain.waitForExit(), 0);

    TerminalSession work({program, "--config", config().string(), "--profile", "work"});
    converse(work, {{"phones", "phone bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb Work Phone"}});
    EXPECT_TRUE(work.waitForLine("end"));
    converse(work, {{"quit", "bye"}});
    EXPECT_EQ(work.waitForExit(), 0);
}

TEST_F(VelmoraTerminal, APhoneNameCannotDriveTheTerminal) {
    fs::create_directories(config());
    // The name holds a clear-screen sequence, a set-title sequence ended by BEL, and a newline
    // that would make "bye" look like an answer of the program. Each control character must come
    // out as visible text: the single byte 0x1b becomes the four characters \x1b, and the newline
    // becomes \n, so the phone still takes one line.
    writeRegistry(config() / "phones.json", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                  "Pixel\x1b[2J\x1b]0;owned\x07\nbye");
    TerminalSession terminal({program, "--config", config().string()});
    converse(terminal,
             {{"phones", "phone aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa Pixel\\x1b[2J\\x1b]0;owned\\x07\\nbye"},
              {"quit", "bye"}});
    EXPECT_EQ(terminal.waitForExit(), 0);
    for (const auto& line : terminal.lines())
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST_F(VelmoraTerminal, HelpAndUnknownOptionsEndAtOnce) {
    const std::string usage =
        "usage: velmora [--name <computer name>] [--config <dir>] [--profile <name>]   then "
        "commands on stdin: pair, phones, connect, status, clip get|set, quit";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> screen;
        std::string errors;
    };
    // Arguments are handled from left to right and the first one that ends the program decides:
    // "--bogus -h" fails with 2, while "-h" after valid options prints the usage with 0. In the
    // last case "x" is taken as the value of --name, so "status" is the first argument refused;
    // commands are accepted on stdin only. Usage goes to the screen, the complaint to the errors.
    const Case cases[] = {
        {{"--help"}, 0, {usage}, ""},
        {{"-h"}, 0, {usage}, ""},
        {{"--name", "x", "--config", "/nonexistent/dir", "-h"}, 0, {usage}, ""},
        {{"--bogus"}, 2, {}, "velmora: unknown option --bogus\n"},
        {{"--bogus", "-h"}, 2, {}, "velmora: unknown option --bogus\n"},
        {{"--name", "x", "status"}, 2, {}, "velmora: unknown option status\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {program};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        TerminalSession terminal(arguments);
        EXPECT_EQ(terminal.waitForExit(), c.status) << c.arguments.front();
        EXPECT_EQ(terminal.lines(), c.screen) << c.arguments.front();
        EXPECT_EQ(terminal.errors(), c.errors) << c.arguments.front();
    }
    // Asking for help must end the program before it makes the directory named by --config.
    EXPECT_FALSE(fs::exists("/nonexistent/dir"));
}

} // namespace
} // namespace velmora
