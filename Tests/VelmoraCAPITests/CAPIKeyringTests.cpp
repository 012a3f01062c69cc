// A host record without secret callbacks: the library keeps its secrets in the desktop keyring and
// never asks the host. Runs through Tests/Support/with-keyring.sh, with a keyring and without one.

#include "MemoryHost.h"
#include "VelmoraCAPI/velmora.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::MemoryHost;

TEST(CAPIKeyring, WithoutSecretCallbacksTheHostIsNeverAskedForASecret) {
    if (const char* why = std::getenv("VELMORA_KEYRING_UNAVAILABLE")) GTEST_SKIP() << why;
    const std::string keyring = std::getenv("VELMORA_KEYRING") ? std::getenv("VELMORA_KEYRING") : "";
    MemoryHost host({.get = false, .set = false, .remove = false});
    auto* first = velmora_client_create("computer", nullptr, &host.record());
    if (keyring == "none") {
        // No keyring: the identity can be neither read nor made, and the one line says why.
        EXPECT_EQ(first, nullptr);
        std::vector<std::string> lines;
        for (const auto& [level, line] : host.lines())
            if (line.find("create_failed") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("store=secret_service"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("step=read"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("error=unavailable"), std::string::npos) << lines[0];
    } else {
        ASSERT_NE(first, nullptr);
        velmora_client_destroy(first);
        // The identity made in the keyring is found again.
        auto* second = velmora_client_create("computer", nullptr, &host.record());
        EXPECT_NE(second, nullptr);
        velmora_client_destroy(second);
    }
    EXPECT_EQ(host.secretCalls.load(), 0);
}

} // namespace
} // namespace velmora
