// The command line, the configuration paths and the locked line output of velmora.

#include "VelmoraCLI/CommandLine.h"
#include "VelmoraCLI/Configuration.h"
#include "VelmoraCLI/LineWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

namespace velmora {
namespace {

using CommandLine::Help;
using CommandLine::Options;
using CommandLine::UnknownOption;

// The default computer name is fixed to "host", so a case expecting that name shows that the
// arguments left it alone.
CommandLine::Parsed parse(std::vector<std::string_view> arguments) {
    return CommandLine::parse(arguments, "host");
}

// The first help option or unknown argument decides the whole result. "-h" before "--bogus" gives
// Help, the reverse order gives UnknownOption with "--bogus", and options read before "-h" are
// dropped from the result.
TEST(CommandLine, OptionsAreReadLeftToRight) {
    struct Case {
        std::vector<std::string_view> arguments;
        CommandLine::Parsed parsed;
    };
    const Case cases[] = {
        {{}, Options{"host", std::nullopt, ""}},
        {{"--name", "Desk"}, Options{"Desk", std::nullopt, ""}},
        {{"--name", "My Desk PC"}, Options{"My Desk PC", std::nullopt, ""}},
        {{"--config", "/tmp/v"}, Options{"host", "/tmp/v", ""}},
        {{"--config", "relative/dir"}, Options{"host", "relative/dir", ""}},
        {{"--profile", "work"}, Options{"host", std::nullopt, "work"}},
        {{"--name", "a", "--name", "b"}, Options{"b", std::nullopt, ""}},
        {{"--profile", "a", "--config", "/c", "--profile", "b"}, Options{"host", "/c", "b"}},
        // An option with no value after it goes back to its default; the name stays as it was.
        {{"--name"}, Options{"host", std::nullopt, ""}},
        {{"--name", "Desk", "--name"}, Options{"Desk", std::nullopt, ""}},
        {{"--config", "/c", "--config"}, Options{"host", std::nullopt, ""}},
        {{"--profile", "work", "--profile"}, Options{"host", std::nullopt, ""}},
        // A value is never an option.
        {{"--name", "--help"}, Options{"--help", std::nullopt, ""}},
        {{"--profile", "-h"}, Options{"host", std::nullopt, "-h"}},
        {{"--config", "--bogus"}, Options{"host", "--bogus", ""}},
        {{"--help"}, Help{}},
        {{"-h"}, Help{}},
        {{"--name", "x", "--profile", "p", "-h"}, Help{}},
        {{"-h", "--bogus"}, Help{}},
        {{"--bogus", "-h"}, UnknownOption{"--bogus"}},
        {{"--Name", "x"}, UnknownOption{"--Name"}},
        {{"-H"}, UnknownOption{"-H"}},
        {{"status"}, UnknownOption{"status"}},
        {{""}, UnknownOption{""}},
        {{"--name=x"}, UnknownOption{"--name=x"}},
        {{"--name", "x", "extra"}, UnknownOption{"extra"}},
    };
    for (const auto& c : cases) {
        // Brackets keep the arguments apart in a failure message: one empty argument shows as
        // "[]", no arguments as nothing.
        std::string shown;
        for (auto a : c.arguments)
            shown += "[" + std::string(a) + "]";
        EXPECT_EQ(parse(c.arguments), c.parsed) << shown;
    }
}

// The adjacent literals join without a newline, so the expected usage is one line with three
// spaces before "then".
TEST(CommandLine, UsageIsTheExactText) {
    EXPECT_EQ(CommandLine::usage,
              "usage: velmora [--name <computer name>] [--config <dir>] [--profile <name>]"
              "   then commands on stdin: pair, phones, connect, status, clip get|set, quit");
}

TEST(Configuration, DirectoryComesFromTheOptionOrTheEnvironment) {
    struct Case {
        std::optional<std::filesystem::path> config;
        std::map<std::string, std::string> environment;
        std::filesystem::path directory;
    };
    // An explicit directory wins over XDG_CONFIG_HOME, which wins over HOME. Only the two taken
    // from the environment get "velmora" appended; a given path is used as it stands, and a
    // relative one stays relative.
    const Case cases[] = {
        {std::nullopt, {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/velmora"},
        {std::nullopt, {{"HOME", "/home/u"}}, "/home/u/.config/velmora"},
        // Empty counts as unset, as the XDG rules say, rather than the working directory.
        {std::nullopt, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/velmora"},
        {"/given", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/given"},
        {"rel/dir", {{"HOME", "/home/u"}}, "rel/dir"},
    };
    for (const auto& c : cases) {
        // The lookup reads the case's map, so the result doesn't depend on the environment of the
        // test process. It keeps a missing variable (nullopt) apart from one set to an empty
        // string.
        const auto environment = [&c](std::string_view name) -> std::optional<std::string> {
            const auto found = c.environment.find(std::string(name));
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(Configuration::directory(c.config, environment), c.directory);
    }
}

// The key prefix carries the profile name unchanged, even with a space, while the file name
// escapes it so that a slash can't lead to another directory.
TEST(Configuration, ProfilesHaveTheirOwnKeysAndPhoneList) {
    EXPECT_EQ(Configuration::keyPrefix(""), "");
    EXPECT_EQ(Configuration::keyPrefix("work"), "profile.work.");
    EXPECT_EQ(Configuration::keyPrefix("a b"), "profile.a b.");

    // Letters, digits, '_', '.' and '-' stay; other bytes become '%' and two hex digits, so the
    // two UTF-8 bytes C3 A9 give "%C3%A9". Escaping '%' itself keeps names distinct: "a/b" becomes
    // "a%2Fb", but "a%2Fb" becomes "a%252Fb".
    const std::pair<std::string, std::string> files[] = {
        {"", "/c/phones.json"},
        {"work", "/c/phones-work.json"},
        {"Home_2.x-y", "/c/phones-Home_2.x-y.json"},
        {"../../etc/passwd", "/c/phones-..%2F..%2Fetc%2Fpasswd.json"},
        {"a b%", "/c/phones-a%20b%25.json"},
        {"\xC3\xA9", "/c/phones-%C3%A9.json"},
    };
    for (const auto& [profile, file] : files)
        EXPECT_EQ(Configuration::registryFile("/c", profile), file) << profile;
    // Two profiles never share a file.
    EXPECT_NE(Configuration::registryFile("/c", "a/b"), Configuration::registryFile("/c", "a%2Fb"));
}

// Four threads share one writer and send 200 lines of 8012 bytes each, newline included. The
// reader has to run meanwhile, since a full pipe blocks its writers.
TEST(LineWriter, LinesFromManyThreadsArriveWholeAndNeverMixed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            // A read returns 0 only when the write end is closed and the pipe is drained, so
            // fds[1] must be closed before this thread is joined.
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        LineWriter writer(fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            // The index is captured by value because the loop goes on changing it; the writer is
            // captured by reference and outlives the threads, which are joined within its scope.
            writers.emplace_back([&writer, t] {
                // Long lines, so one write of a line exceeds what a pipe takes atomically.
                const std::string line = "event clip " + std::string(8000, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i)
                    EXPECT_TRUE(writer.write(line));
            });
        }
        for (auto& w : writers)
            w.join();
    }
    ::close(fds[1]);
    // After this join no other thread touches the received text, so it is read without a lock.
    reader.join();
    ::close(fds[0]);
    std::map<char, int> counts;
    std::size_t start = 0;
    while (start < received.size()) {
        const auto end = received.find('\n', start);
        // Stops at a last line without its newline, before npos is used as a length.
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(start, end - start);
        // The prefix "event clip " has 11 characters. Checking the size first also makes back()
        // valid below.
        ASSERT_EQ(line.size(), 11U + 8000U);
        // The last character names the sending thread; any different character after the prefix
        // means that two lines were interleaved.
        ASSERT_EQ(line.find_first_not_of(line.back(), 11), std::string::npos) << "mixed line";
        ++counts[line.back()];
        start = end + 1;
    }
    // Comparing the whole map catches lost and repeated lines as well as an unexpected letter.
    EXPECT_EQ(counts, (std::map<char, int>{{'a', 50}, {'b', 50}, {'c', 50}, {'d', 50}}));
}

TEST(LineWriter, AClosedDescriptorIsReportedNotFatal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // The write end is already closed, so the write fails with an error code. Closing the read end
    // instead would raise SIGPIPE, a different case.
    LineWriter writer(fds[1]);
    EXPECT_FALSE(writer.write("bye"));
    ::close(fds[0]);
}

} // namespace
} // namespace velmora
