/*
 * Checks how the notification history is opened with a key kept in a secure store: the key is made
 * on first use, reused afterwards, and left alone when something goes wrong. `FailingStore` wraps
 * an in-memory store and throws on request, while the tests seed and inspect the wrapped store
 * directly. A failed opening must return no history and log exactly one warning with its reason.
 */
#include "FeatureNotifications/HistoryOpening.h"

#include "NotificationTesting.h"
#include "TempDir.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraSession/InMemorySecureStore.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velmora;
using namespace velmora::test;

namespace {

// A store whose reads or writes fail, as a locked or missing keyring does.
struct FailingStore final : SecureStore {
    // Public so that a test can look at the stored key without passing through the failure flags.
    InMemorySecureStore items;
    bool failReads = false;
    bool failWrites = false;
    std::optional<Bytes> data(std::string_view key) override { return items.data(key); }
    std::optional<Bytes> existing(std::string_view key) override {
        // Only this lookup throws, `data` does not. The expected `store_unreadable` therefore
        // depends on the opening code reading through `existing`, where an unreadable store
        // differs from a missing key.
        if (failReads) throw std::runtime_error("locked");
        return items.data(key);
    }
    void set(ByteView value, std::string_view key) override {
        // Throws before anything is stored, so a refused write leaves the store as it was.
        if (failWrites) throw std::runtime_error("refused");
        items.set(value, key);
    }
    void remove(std::string_view key) override { items.remove(key); }
};

} // namespace

TEST(HistoryOpening, MakesTheKeyOnceAndReopensWithIt) {
    TempDir dir;
    FailingStore store;
    SystemRandom random;
    auto sink = std::make_shared<RecordingLogSink>();
    RedactingLogger log(sink, "test");
    auto history = openNotificationHistory(dir.path, store, random, log);
    ASSERT_TRUE(history);
    const auto key = store.items.data("history.key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    history->record("d", payload("k", "T", "x"));
    // The first history is let go before the same directory is opened again, so the entry found
    // below has to come from disk.
    history.reset();
    auto again = openNotificationHistory(dir.path, store, random, log);
    ASSERT_TRUE(again);
    EXPECT_EQ(store.items.data("history.key"), key);
    EXPECT_EQ(again->entries("d", std::nullopt).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "notifications.sqlite"));
    EXPECT_TRUE(sink->lines().empty());
}

TEST(HistoryOpening, RunsWithoutAHistoryRatherThanLoseTheKey) {
    struct Case {
        const char* name;
        bool failReads;
        bool failWrites;
        std::optional<Bytes> stored;
        const char* reason;
    };
    // In the first case a key may exist that cannot be read, so making a new one could replace it.
    // In the third, 16 bytes are stored where a new key has 32.
    const Case cases[] = {
        {"store unreadable", true, false, std::nullopt, "store_unreadable"},
        {"new key not stored", false, true, std::nullopt, "key_not_stored"},
        {"stored key of another length", false, false, Bytes(16, 1), "key_unusable"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FailingStore store;
        if (c.stored) store.items.set(*c.stored, "history.key");
        store.failReads = c.failReads;
        store.failWrites = c.failWrites;
        SystemRandom random;
        auto sink = std::make_shared<RecordingLogSink>();
        EXPECT_FALSE(openNotificationHistory(dir.path, store, random, RedactingLogger(sink, "test")))
            << c.name;
        EXPECT_EQ(
            sink->lines(),
            std::vector<std::string>{std::string("W test notif.history_unavailable reason=") + c.reason})
            << c.name;
        // Read from the inner store, since reads may be set to fail: still empty in the first two
        // cases, still the 16 bytes in the third.
        EXPECT_EQ(store.items.data("history.key"), c.stored) << c.name; // never replaced
    }
}
