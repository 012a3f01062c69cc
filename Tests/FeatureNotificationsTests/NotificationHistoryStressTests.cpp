// The history used from several threads at once, as the feature's actor and the desktop client's
// panel do: every write lands, every listing is complete and consistent.

#include "FeatureNotifications/NotificationHistory.h"

#include "NotificationTesting.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

using namespace velmora;
using namespace velmora::test;

// Three writers, two readers and one remover share a single history object, and the readers judge
// each listing while writes go on. Totals are checked only after the joins, when no thread can
// change the rows.
TEST(NotificationHistoryStress, WritersAndReadersAtOnce) {
    TempDir dir;
    NotificationHistory history(dir.path / "notifications.sqlite", Bytes(32, 3));
    constexpr int writers = 3;
    constexpr int perWriter = 150;
    std::vector<std::thread> threads;
    // Both readers may set the flag at once, so it is atomic.
    std::atomic<bool> failed{false};
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
                // Taking i modulo 50 writes each key three times in 150 rounds, so replacing a row
                // is raced as well as adding one.
                auto p = payload("k" + std::to_string(w) + "-" + std::to_string(i % 50), "Title",
                                 "text " + std::to_string(i), static_cast<std::uint64_t>(i));
                history.record("device", p);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // Odd rounds search in upper case for the title that these rows share, so the
                // search path runs beside the plain listing.
                const auto entries = history.entries(
                    "device", i % 2 ? std::optional<std::string_view>("TITLE") : std::nullopt);
                // Equal post times are allowed, because the writers all count from 0 and give the
                // same times to different keys.
                for (std::size_t j = 1; j < entries.size(); ++j)
                    if (entries[j - 1].postTimeMs < entries[j].postTimeMs) failed = true;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i)
            history.remove("device", "k0-" + std::to_string(i));
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(failed);
    const auto entries = history.entries("device", std::nullopt);
    // A removal that comes after the last write of its key takes the row for good, and an earlier
    // one is undone by the next write. Of the 150 keys, between 130 and 150 remain.
    EXPECT_GE(entries.size(), static_cast<std::size_t>(writers * 50 - 20));
    EXPECT_LE(entries.size(), static_cast<std::size_t>(writers * 50));
    for (const auto& entry : entries)
        EXPECT_EQ(entry.title, "Title");
}

// Settings may turn the history off (purging every row) while the feature records and the panel lists.
TEST(NotificationHistoryStress, PurgingEverythingWhileRowsAreRecordedAndListed) {
    TempDir dir;
    NotificationHistory history(dir.path / "notifications.sqlite", Bytes(32, 4));
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i)
            history.record("device", payload("k" + std::to_string(i % 20), "Title", "text",
                                             static_cast<std::uint64_t>(i)));
        done = true;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 60 && !done; ++i)
            for (const auto& entry : history.entries("device", std::nullopt))
                if (entry.title != "Title") failed = true;
    });
    threads.emplace_back([&] {
        // Purges may empty the file between any two writes, so the reader checks only what a
        // listed row holds, not how many rows there are.
        for (int i = 0; i < 60 && !done; ++i)
            history.purge(HistoryRetention::off, 0);
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(failed);
    // A row recorded after the last purge is listed.
    history.record("device", payload("last", "Title", "text", 1));
    const auto entries = history.entries("device", std::nullopt);
    EXPECT_TRUE(std::ranges::any_of(entries, [](const HistoryEntry& e) { return e.key == "last"; }));
}
