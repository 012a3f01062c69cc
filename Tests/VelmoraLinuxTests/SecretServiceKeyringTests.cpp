// The Secret Service store against gnome-keyring on a private session bus (Tests/Support/with-keyring.sh):
// an unlocked login keyring in a throw-away home, nothing that could prompt.

#include "VelmoraLinux/SecretServiceStore.h"

#include "KeyringTestSupport.h"

#include "VelmoraCore/TextEncoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Gives repeatable bytes that depend on the seed, wrapping at 256. Seed 1 starts 31, 38, 45 and
// seed 2 starts 62, 69, 76. As 31 is odd, two different seeds never give the same first byte.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return bytes;
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::keyringSkipReason()) GTEST_SKIP() << *why;
        if (test::runCommand("command -v secret-tool >/dev/null").status != 0)
            GTEST_SKIP() << "secret-tool is not installed";
    }
    // Has no prefix, so its keys are the item keys as written. It is constructed before SetUp
    // runs, even for a test that is then skipped.
    SecretServiceStore store_;
};

// Naming the schema makes secret-tool address the same items as the store. The attribute is put
// between single quotes for the shell, so it must not contain one.
std::string schemaAttributes(const std::string& attribute) {
    return "xdg:schema app.velmora.Key key '" + attribute + "'";
}

} // namespace

TEST_F(KeyringTest, StoresReadsAndReplacesInTheStoredFormat) {
    // Clears anything an earlier test or run left under this key, so the item count below is
    // reliable.
    store_.remove("identity.p256");
    const auto first = pattern(32, 1);
    const auto second = pattern(32, 2);
    store_.set(first, "identity.p256");
    EXPECT_EQ(store_.data("identity.p256"), first);
    EXPECT_EQ(store_.existing("identity.p256"), first);

    store_.set(second, "identity.p256");
    EXPECT_EQ(store_.data("identity.p256"), second);

    // Searches by key alone, without a schema, so a second copy stored under any schema would be
    // counted too.
    const auto items = test::searchItems("key identity.p256");
    ASSERT_EQ(items.size(), 1u) << "storing again replaces, never duplicates";
    EXPECT_EQ(items[0].at("label"), "Velmora: identity.p256");
    EXPECT_EQ(items[0].at("schema"), "app.velmora.Key");
    EXPECT_EQ(items[0].at("attribute.key"), "identity.p256");
    EXPECT_EQ(items[0].at("secret"), SecretServiceStore::encodeSecret(second));
    // An independent decoder reads the same bytes back.
    auto decoded = test::runCommand("timeout 10 secret-tool lookup " + schemaAttributes("identity.p256") +
                                    " | base64 -d | od -An -v -tx1 | tr -d ' \\n'");
    // The pipeline prints the decoded bytes as hex digits with blanks and line breaks removed,
    // which is the form hex() is compared in.
    EXPECT_EQ(decoded.output, hex(second));
}

TEST_F(KeyringTest, RemoveDeletesAndRemovingAgainIsNoError) {
    store_.set(pattern(16, 3), "kpair.0011");
    store_.remove("kpair.0011");
    EXPECT_EQ(store_.data("kpair.0011"), std::nullopt);
    EXPECT_EQ(store_.existing("kpair.0011"), std::nullopt);
    EXPECT_TRUE(test::searchItems("key kpair.0011").empty());
    EXPECT_NO_THROW(store_.remove("kpair.0011"));
    EXPECT_EQ(store_.existing("never.stored"), std::nullopt) << "absent is not an error";
}

TEST_F(KeyringTest, ProfilePrefixGivesEachProfileItsOwnItems) {
    SecretServiceStore work("profile.work.");
    SecretServiceStore home("profile.home.");
    // All three stores are cleared first, because the checks below expect the key to be absent in
    // two of them.
    for (auto* s : {&store_, &work, &home})
        s->remove("history.key");
    work.set(pattern(32, 4), "history.key");
    EXPECT_EQ(work.data("history.key"), pattern(32, 4));
    EXPECT_EQ(home.data("history.key"), std::nullopt);
    EXPECT_EQ(store_.data("history.key"), std::nullopt);
    home.set(pattern(32, 5), "history.key");
    EXPECT_EQ(work.data("history.key"), pattern(32, 4)) << "equal keys of two profiles stay apart";

    // The item key is the prefix followed directly by the key, "profile.work." and "history.key",
    // so the dot between them belongs to the prefix.
    const auto items = test::searchItems("key profile.work.history.key");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("label"), "Velmora: profile.work.history.key");
    EXPECT_EQ(items[0].at("schema"), "app.velmora.Key");
}

TEST_F(KeyringTest, StoredTextThatIsNotTheStoresBase64IsUnreadable) {
    // The first text has characters outside the alphabet. The second would be good Base64 without
    // its line break, and the third has six characters and lacks its padding.
    for (const char* text : {"not base64!", "QUJD\nREVG", "QUJDRA"}) {
        ASSERT_TRUE(test::storeItem(schemaAttributes("broken.key"), text)) << text;
        EXPECT_EQ(store_.data("broken.key"), std::nullopt) << text;
        // The two readers differ on purpose-made bad data: data() gives nullopt, as for an absent
        // item, while existing() throws, so a caller can tell a damaged secret from a missing one.
        try {
            store_.existing("broken.key");
            ADD_FAILURE() << "no error for " << text;
        } catch (const SecretServiceError& error) {
            EXPECT_EQ(error.code(), SecretServiceError::Code::unreadable) << text;
        }
    }
    store_.set(pattern(8, 6), "broken.key");
    EXPECT_EQ(store_.existing("broken.key"), pattern(8, 6)) << "storing replaces the broken item";
    ASSERT_TRUE(test::storeItem(schemaAttributes("broken.key"), "@@@@"));
    store_.remove("broken.key");
    EXPECT_TRUE(test::searchItems("key broken.key").empty()) << "a broken item can be removed";
}

TEST_F(KeyringTest, ItemsOfAnotherSchemaAreNotFound) {
    // Both items hold well-formed Base64, so if the store does not return them, the schema is the
    // reason and not the decoding.
    ASSERT_TRUE(test::storeItem("key foreign.key", SecretServiceStore::encodeSecret(pattern(8, 7))));
    ASSERT_TRUE(test::storeItem("xdg:schema org.example.Other key foreign.key",
                                SecretServiceStore::encodeSecret(pattern(8, 8))));
    EXPECT_EQ(store_.data("foreign.key"), std::nullopt);
    EXPECT_EQ(store_.existing("foreign.key"), std::nullopt);
    store_.remove("foreign.key");
    // The two items have different schemas, so the second did not replace the first, and both must
    // survive the remove() above.
    EXPECT_EQ(test::searchItems("key foreign.key").size(), 2u) << "remove leaves other schemas alone";
}

TEST_F(KeyringTest, CallersOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own store and its own key, so the threads share only the keyring
            // and the counter.
            SecretServiceStore store;
            const std::string key = "thread." + std::to_string(t);
            for (int round = 0; round < 3; ++round) {
                // The seeds run from 0 to 32 without repeats, so a value from another thread or an
                // earlier round cannot count as good.
                const auto value = pattern(20, static_cast<std::uint8_t>(t * 10 + round));
                store.set(value, key);
                if (store.data(key) == value) ++good;
            }
            store.remove(key);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Four threads with three rounds each give 12. The counter is read after every thread has been
    // joined.
    EXPECT_EQ(good.load(), 12);
}

TEST_F(KeyringTest, AHungKeyringCountsAsUnavailableAfterTheTimeLimit) {
    const auto pid = test::environment("VELMORA_KEYRING_PID");
    ASSERT_TRUE(pid.has_value());
    SecretServiceStore quick("", 500ms);
    // Stored while the keyring still answers. Later, a nullopt for this key must come from the
    // time limit, because the item does exist.
    quick.set(pattern(8, 9), "hung.before");

    ASSERT_EQ(::kill(std::stoi(*pid), SIGSTOP), 0);
    // Continues the keyring process on every way out of the test, including a failed assertion.
    // Left stopped, it would hang the tests that follow.
    struct Thaw {
        int pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{std::stoi(*pid)};

    auto timed = [](auto&& call) {
        const auto began = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - began;
    };
    // Each call gets 3 seconds for a limit of 500 ms, which leaves room for a slow machine and
    // still catches a call that waits without end.
    EXPECT_LT(timed([&] { EXPECT_EQ(quick.data("hung.before"), std::nullopt); }), 3s);
    EXPECT_LT(timed([&] {
                  try {
                      quick.existing("hung.before");
                      ADD_FAILURE() << "a hung keyring must not answer";
                  } catch (const SecretServiceError& error) {
                      EXPECT_EQ(error.code(), SecretServiceError::Code::unavailable);
                  }
              }),
              3s);
    // A failed write is reported by an exception, since the caller would otherwise believe the
    // secret was stored. remove() below returns quietly in the same situation.
    EXPECT_LT(timed([&] { EXPECT_THROW(quick.set(pattern(8, 10), "hung.during"), SecretServiceError); }), 3s);
    EXPECT_LT(timed([&] { quick.remove("hung.other"); }), 3s);

    ::kill(thaw.pid, SIGCONT);
    // The process is continued before this read; the SIGCONT that the destructor sends later has
    // no effect on a running process.
    EXPECT_EQ(quick.data("hung.before"), pattern(8, 9)) << "the store works again once the keyring answers";
}
