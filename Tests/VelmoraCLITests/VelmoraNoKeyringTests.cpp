// velmora where no Secret Service answers (a session bus that activates nothing): one clear line on
// standard error and exit status 1, before any command is read.

#include "TerminalSession.h"
#include "VelmoraLinuxTests/KeyringTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {

TEST(VelmoraWithoutKeyring, SaysSoInOneLineAndEndsWithStatusOne) {
    if (auto reason = test::keyringSkipReason("none")) GTEST_SKIP() << *reason;
    test::ScratchDirectory scratch("velmora-cli");
    test::TerminalSession terminal({VELMORA_PROGRAM, "--config", scratch.path() + "/config"});
    terminal.type("status");
    EXPECT_EQ(terminal.waitForExit(), 1);
    EXPECT_EQ(terminal.errors(), "velmora: can't read this computer's key from the Secret Service (is a "
                                 "keyring running and unlocked?)\n");
    for (const auto& line : terminal.lines())
        EXPECT_NE(line, "status idle");
}

} // namespace
} // namespace velmora
