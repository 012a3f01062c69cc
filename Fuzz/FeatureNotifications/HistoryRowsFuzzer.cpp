// The notification history as it reads back a file that something else wrote: rows whose values are
// any bytes, of any SQLite type the columns take (a post time as text or a real, a key as a blob), and
// whose sealed records open to any bytes (sealed under the history's key, so that what they hold
// reaches the record's JSON) or do not open at all. The rows go in through a connection of their own,
// as another program's would, and come out through the history's listing and search, before and after
// the history writes, replaces and removes rows itself. Nothing crashes and nothing but HistoryError
// is thrown; a listing is the asked phone's, newest first, with no negative post time; a search lists
// a part of the listing; and what the history keeps in memory lists exactly what a fresh reader of
// the file lists.
//
// Input: one byte of options (bit 0: list once before the rows go in, so that the rows are taken in
// by a history that keeps a listing; bit 1: search with the text that follows), a length byte and the
// search text, then rows: a header byte (bit 0: second phone; bits 1-2: post time as integer, text,
// real or integer from 2 bytes; bits 3-4: record sealed, raw blob, text or sealed JSON of the texts;
// bit 5: key as a blob), then the key, the package and the record, each a length byte and its bytes,
// and the post time's bytes. The file is written under TMPDIR, which the fuzz stage points at a
// private folder on a tmpfs.

#include "../ScratchFolder.h"
#include "FeatureNotifications/NotificationHistory.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/SealedBox.h"

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace velmora;

namespace {

// Names the promise that broke before ending the run.
#define FUZZ_REQUIRE(condition)                                                                              \
    ((condition) ? void()                                                                                    \
                 : (std::fprintf(stderr, "broken: %s (line %d)\n", #condition, __LINE__), std::abort()))

const Bytes historyKey(16, 0x5A);
const char* const phones[2] = {"p1", "p2"};
std::filesystem::path folder;

/// The same bytes every time: runs repeat.
class CountingRandom final : public RandomSource {
public:
    Bytes bytes(std::size_t count) override {
        Bytes out(count);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(next_++);
        return out;
    }
    double unit() override { return 0.5; }

private:
    std::uint8_t next_ = 0;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view chunk() {
        const std::size_t length = std::min<std::size_t>(byte(), size_ - at_);
        const std::string_view out(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return out;
    }
    std::uint64_t number(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = value << 8 | byte();
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

/// Writes one row as another program would: values bound with the types the header asks for.
void insertRow(sqlite3* db, Input& in, const SealedBox& box, RandomSource& random) {
    const auto header = in.byte();
    const auto key = in.chunk();
    const auto package = in.chunk();
    const auto record = in.chunk();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO history(device, key, package, post_time, sealed) "
                           "VALUES (?,?,?,?,?)",
                           -1, &statement, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(statement, 1, phones[header & 1], -1, SQLITE_TRANSIENT);
    if (header & 0x20)
        sqlite3_bind_blob(statement, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_text(statement, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, package.data(), static_cast<int>(package.size()), SQLITE_TRANSIENT);
    switch ((header >> 1) & 3) {
    case 0:
        sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(in.number(8)));
        break;
    case 1: {
        const auto text = in.chunk();
        sqlite3_bind_text(statement, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
    }
    case 2: {
        const auto bits = in.number(8);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        sqlite3_bind_double(statement, 4, value);
        break;
    }
    default:
        sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(in.number(2)));
        break;
    }
    Bytes sealed;
    switch ((header >> 3) & 3) {
    case 0:
        sealed = box.seal(asBytes(record), random);
        break;
    case 1:
        sealed.assign(record.begin(), record.end());
        break;
    case 2:
        sqlite3_bind_text(statement, 5, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
        break;
    default: {
        // A record of the history's own form, its texts from the input.
        const nlohmann::ordered_json json = {{"appLabel", package}, {"title", record},
                                             {"text", key},         {"redacted", (header & 0x40) != 0},
                                             {"actions", {record}}, {"canReply", (header & 0x80) != 0}};
        sealed =
            box.seal(asBytes(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), random);
        break;
    }
    }
    if (((header >> 3) & 3) != 2)
        sqlite3_bind_blob(statement, 5, sealed.data(), static_cast<int>(sealed.size()), SQLITE_TRANSIENT);
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    // Only an out-of-memory or I/O failure is unexpected; a value the table refuses is no finding.
    FUZZ_REQUIRE(result == SQLITE_DONE || result == SQLITE_CONSTRAINT);
}

std::vector<HistoryEntry> list(const NotificationHistory& history, const char* phone,
                               std::optional<std::string_view> search) {
    try {
        auto entries = history.entries(phone, search);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            FUZZ_REQUIRE(entries[i].device == phone);
            FUZZ_REQUIRE(entries[i].postTimeMs <= static_cast<std::uint64_t>(INT64_MAX));
            if (i > 0) FUZZ_REQUIRE(entries[i - 1].postTimeMs >= entries[i].postTimeMs);
        }
        return entries;
    } catch (const HistoryError&) {
        std::abort(); // the file is readable: a listing must not fail part-way
    }
}

/// The listing in an order that does not depend on how rows of one post time were ordered.
std::vector<HistoryEntry> sorted(std::vector<HistoryEntry> entries) {
    std::ranges::sort(entries, [](const HistoryEntry& a, const HistoryEntry& b) {
        return std::tie(a.postTimeMs, a.key, a.title, a.text) <
               std::tie(b.postTimeMs, b.key, b.title, b.text);
    });
    return entries;
}

void checkPhone(const NotificationHistory& history, const std::filesystem::path& file, const char* phone,
                std::optional<std::string_view> search) {
    const auto all = list(history, phone, std::nullopt);
    if (search) {
        for (const auto& found : list(history, phone, search))
            FUZZ_REQUIRE(std::ranges::find(all, found) != all.end());
    }
    // What is kept in memory against what the file holds.
    const NotificationHistory fresh(file, historyKey, std::make_shared<CountingRandom>());
    FUZZ_REQUIRE(sorted(all) == sorted(list(fresh, phone, std::nullopt)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    folder = velmora::fuzzing::scratchFolder("history-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const auto options = in.byte();
    const auto searchText = in.chunk();
    const std::optional<std::string_view> search =
        options & 2 ? std::optional<std::string_view>(searchText) : std::nullopt;

    const auto file = folder / "notifications.sqlite";
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(file.string() + suffix, ignored);

    auto random = std::make_shared<CountingRandom>();
    NotificationHistory history(file, historyKey, random);
    if (options & 1) (void)list(history, phones[0], std::nullopt);

    sqlite3* db = nullptr;
    FUZZ_REQUIRE(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
    const SealedBox box(historyKey);
    CountingRandom rowRandom;
    // One transaction: one write to the file for all the rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string firstKey;
    bool first = true;
    while (!in.empty()) {
        if (first) {
            Input peek = in;
            (void)peek.byte();
            firstKey = std::string(peek.chunk());
            first = false;
        }
        insertRow(db, in, box, rowRandom);
    }
    FUZZ_REQUIRE(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(db);

    for (const char* phone : phones)
        checkPhone(history, file, phone, search);

    // The history's own writes over the rows: one replaced, one added, then one removed.
    VLNotificationPayload payload;
    firstKey = validUTF8(firstKey);
    payload.set_key(firstKey);
    payload.set_package("com.example");
    // Texts of a payload are well-formed UTF-8: the decoder refuses any other.
    payload.set_title(validUTF8(searchText));
    payload.set_post_time_ms(options);
    history.record(phones[0], payload);
    payload.set_key(firstKey + "+");
    history.record(phones[0], payload);
    checkPhone(history, file, phones[0], search);
    history.remove(phones[0], firstKey);
    checkPhone(history, file, phones[0], search);
    for (const auto& entry : list(history, phones[0], std::nullopt))
        FUZZ_REQUIRE(entry.key != firstKey);
    history.purge(HistoryRetention::hour, 3'600'000 + 2);
    checkPhone(history, file, phones[0], search);
    checkPhone(history, file, phones[1], search);
    return 0;
}
