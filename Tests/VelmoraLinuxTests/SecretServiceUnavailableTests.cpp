// The Secret Service store where no Secret Service exists: a private session bus that activates nothing
// (Tests/Support/with-keyring.sh --unavailable), so every call fails at once.

#include "VelmoraLinux/SecretServiceStore.h"

#include "KeyringTestSupport.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace std::chrono_literals;

TEST(SecretServiceUnavailable, ReadsGiveNothingAndEverythingElseSaysUnavailable) {
    if (auto why = test::keyringSkipReason("none")) GTEST_SKIP() << *why;
    SecretServiceStore store;
    const auto began = std::chrono::steady_clock::now();

    EXPECT_EQ(store.data("identity.p256"), std::nullopt);
    try {
        store.existing("identity.p256");
        ADD_FAILURE() << "reading a store that cannot be read must fail";
    } catch (const SecretServiceError& error) {
        EXPECT_EQ(error.code(), SecretServiceError::Code::unavailable);
    }
    try {
        store.set(toBytes("secret"), "identity.p256");
        ADD_FAILURE() << "storing without a store must fail";
    } catch (const SecretServiceError& error) {
        EXPECT_EQ(error.code(), SecretServiceError::Code::unavailable);
    }
    EXPECT_NO_THROW(store.remove("identity.p256"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s)
        << "fails at once, without waiting for a time limit";
}
