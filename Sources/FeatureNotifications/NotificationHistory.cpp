#include "FeatureNotifications/NotificationHistory.h"

#include "FeatureNotifications/SQLiteDatabase.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/SealedBox.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace velmora {

namespace {

constexpr const char* schema = "CREATE TABLE IF NOT EXISTS history (\n"
                               "  device TEXT NOT NULL, key TEXT NOT NULL, package TEXT NOT NULL, post_time "
                               "INTEGER NOT NULL, sealed BLOB NOT "
                               "NULL,\n"
                               "  PRIMARY KEY (device, key));\n"
                               "CREATE INDEX IF NOT EXISTS history_time ON history(post_time);";

constexpr const char* removeSQL = "DELETE FROM history WHERE device = ? AND key = ?";
constexpr const char* wipeSQL = "DELETE FROM history WHERE device = ?";

bool isASCII(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The search needle: lowercased first, then spaces (category Zs) and tabs trimmed from both ends.
std::string needleOf(std::string_view search) {
    auto lower =
        icu::UnicodeString::fromUTF8(icu::StringPiece(search.data(), static_cast<int32_t>(search.size())));
    lower.toLower(icu::Locale::getRoot());
    auto trimmable = [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
    int32_t start = 0;
    int32_t end = lower.length();
    while (start < end && trimmable(lower.char32At(start)))
        start = lower.moveIndex32(start, 1);
    while (end > start && trimmable(lower.char32At(lower.moveIndex32(end, -1))))
        end = lower.moveIndex32(end, -1);
    std::string out;
    lower.tempSubStringBetween(start, end).toUTF8String(out);
    return NotificationHistory::searchForm(out);
}

// The sealed record, as JSON with its keys in this order.
struct Sealed {
    std::string appLabel;
    std::string title;
    std::string text;
    bool redacted = false;
    std::vector<std::string> actions;
    bool canReply = false;
};

std::string encode(const Sealed& record) {
    nlohmann::ordered_json json;
    json["appLabel"] = record.appLabel;
    json["title"] = record.title;
    json["text"] = record.text;
    json["redacted"] = record.redacted;
    json["actions"] = record.actions;
    json["canReply"] = record.canReply;
    // Ill-formed UTF-8 from the phone is replaced rather than failing the record.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Sealed> decode(ByteView plaintext) {
    const auto json = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Sealed record;
    auto text = [&](const char* key, std::string& out) {
        auto found = json.find(key);
        if (found == json.end() || !found->is_string()) return false;
        out = found->get<std::string>();
        return true;
    };
    auto flag = [&](const char* key, bool& out) {
        auto found = json.find(key);
        if (found == json.end() || !found->is_boolean()) return false;
        out = found->get<bool>();
        return true;
    };
    if (!text("appLabel", record.appLabel) || !text("title", record.title) || !text("text", record.text) ||
        !flag("redacted", record.redacted) || !flag("canReply", record.canReply))
        return std::nullopt;
    const auto actions = json.find("actions");
    if (actions == json.end() || !actions->is_array()) return std::nullopt;
    for (const auto& action : *actions) {
        if (!action.is_string()) return std::nullopt;
        record.actions.push_back(action.get<std::string>());
    }
    return record;
}

} // namespace

std::string_view rawValue(HistoryRetention retention) {
    switch (retention) {
    case HistoryRetention::hour:
        return "hour";
    case HistoryRetention::day:
        return "day";
    case HistoryRetention::week:
        return "week";
    case HistoryRetention::off:
        return "off";
    }
    return "off";
}

std::optional<HistoryRetention> historyRetention(std::string_view raw) {
    for (auto retention :
         {HistoryRetention::hour, HistoryRetention::day, HistoryRetention::week, HistoryRetention::off})
        if (rawValue(retention) == raw) return retention;
    return std::nullopt;
}

std::optional<std::uint64_t> retentionWindowMs(HistoryRetention retention) {
    switch (retention) {
    case HistoryRetention::hour:
        return 3'600'000;
    case HistoryRetention::day:
        return 86'400'000;
    case HistoryRetention::week:
        return 604'800'000;
    case HistoryRetention::off:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string NotificationHistory::searchForm(std::string_view text) {
    if (isASCII(text)) {
        std::string lower(text);
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    // Composed and decomposed spellings of one character are the same text; an accent still counts,
    // so both sides are compared in their composed form, where an accented letter is one character
    // that a plain letter cannot match part of.
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        auto composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = std::move(composed);
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

struct NotificationHistory::State {
    struct Opened {
        std::int64_t rowid = 0;
        std::string device;
        std::string key;
        std::string package;
        std::int64_t postTime = 0;
        // Absent: the row could not be opened.
        std::optional<Sealed> record;
        std::string folded[4]; // title, text, app label, package
    };
    using OpenedPtr = std::shared_ptr<const Opened>;

    // Every row of one phone, once a listing has read them all; kept in step with this object's own
    // writes, and dropped as soon as another connection changed the file.
    struct DeviceRows {
        std::vector<OpenedPtr> rows;
        bool sorted = true;
    };

    State(SQLiteDatabase database, ByteView key, std::shared_ptr<RandomSource> randomSource,
          std::size_t maxCachedRows, std::size_t maxRowsPerPhone)
        : db(std::move(database)), box(key), random(std::move(randomSource)), maxCached(maxCachedRows),
          maxRows(std::max<std::size_t>(1, maxRowsPerPhone)) {}

    std::mutex lock; // the connection
    SQLiteDatabase db;
    const SealedBox box;
    const std::shared_ptr<RandomSource> random;
    const std::size_t maxCached;
    const std::size_t maxRows;
    std::size_t writesSinceTrim = 0; // under `lock`
    std::mutex randomLock;

    std::mutex cacheLock; // taken after `lock` when both are held
    std::unordered_map<std::int64_t, OpenedPtr> opened;
    // The row of each opened (device, key), so a replacement finds the record it supersedes at once.
    std::map<std::pair<std::string, std::string>, std::int64_t> rowOf;
    std::unordered_map<std::string, DeviceRows> complete;
    std::int64_t dataVersion = -1;
    std::uint64_t epoch = 0;

    static OpenedPtr make(std::int64_t rowid, std::string device, std::string key, std::string package,
                          std::int64_t postTime, std::optional<Sealed> record) {
        auto entry = std::make_shared<Opened>();
        entry->rowid = rowid;
        entry->device = std::move(device);
        entry->key = std::move(key);
        entry->package = std::move(package);
        entry->postTime = postTime;
        if (record) {
            entry->folded[0] = searchForm(record->title);
            entry->folded[1] = searchForm(record->text);
            entry->folded[2] = searchForm(record->appLabel);
            entry->folded[3] = searchForm(entry->package);
        }
        entry->record = std::move(record);
        return entry;
    }

    // The following run with `cacheLock` held.

    void keep(OpenedPtr entry) {
        auto [at, inserted] = rowOf.try_emplace({entry->device, entry->key}, entry->rowid);
        if (!inserted && at->second != entry->rowid) {
            drop(at->second);
            at->second = entry->rowid;
        }
        opened[entry->rowid] = entry;
    }

    // A row this object wrote: the phone's complete list, when there is one, takes it too. Without
    // one there is nothing to keep in step: the row is read from the file by the first listing, and
    // only the record it replaces is dropped (keeping it would hold every notification ever recorded).
    void wrote(OpenedPtr entry) {
        ++epoch;
        const auto found = complete.find(entry->device);
        if (found == complete.end()) {
            if (auto at = rowOf.find({entry->device, entry->key}); at != rowOf.end()) {
                drop(at->second);
                rowOf.erase(at);
            }
            return;
        }
        auto& device = found->second;
        std::erase_if(device.rows, [&](const OpenedPtr& row) { return row->key == entry->key; });
        device.rows.push_back(entry);
        device.sorted = false;
        keep(std::move(entry));
        // Past the bound the next listing reads the file again.
        if (opened.size() > maxCached) {
            opened.clear();
            rowOf.clear();
            complete.clear();
        }
    }

    void drop(std::int64_t rowid) { opened.erase(rowid); }

    template <class Predicate>
    void forget(Predicate predicate) {
        ++epoch;
        std::erase_if(opened, [&](const auto& item) {
            if (!predicate(*item.second)) return false;
            rowOf.erase({item.second->device, item.second->key});
            return true;
        });
        for (auto& [device, rows] : complete)
            std::erase_if(rows.rows, [&](const OpenedPtr& row) { return predicate(*row); });
    }

    // Another connection changed the file: nothing kept may be trusted any more.
    void reset(std::int64_t version) {
        ++epoch;
        opened.clear();
        rowOf.clear();
        complete.clear();
        dataVersion = version;
    }
};

NotificationHistory::NotificationHistory(const std::filesystem::path& path, ByteView key,
                                         std::shared_ptr<RandomSource> random, std::size_t maxCachedRows,
                                         std::size_t maxRowsPerPhone) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) throw HistoryError("key");
    const auto directory = path.parent_path();
    if (!directory.empty() && !std::filesystem::exists(directory)) {
        std::filesystem::create_directories(directory);
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    }
    // A new file is made private before SQLite writes to it; SQLite gives its journal the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    auto db = SQLiteDatabase::open(path);
    if (!db) throw HistoryError("open");
    if (db->exec(schema) != SQLITE_OK) throw HistoryError(db->errorMessage());
    state_ = std::make_unique<State>(std::move(*db), key, std::move(random), maxCachedRows, maxRowsPerPhone);
}

NotificationHistory::~NotificationHistory() = default;

// One row ready to insert: sealed, with the record the cache may keep.
struct NotificationHistory::Row {
    std::string key;
    std::string package;
    std::int64_t postTime = 0;
    Bytes sealed;
    std::shared_ptr<State::Opened> opened;
};

NotificationHistory::Row NotificationHistory::seal(std::string_view device,
                                                   const VLNotificationPayload& payload) const {
    if (payload.post_time_ms() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw HistoryError("post time");
    Sealed record;
    if (payload.redacted()) {
        record.text = redactedText;
    } else if (!payload.messages().empty()) {
        record.text = payload.messages().rbegin()->text();
    } else {
        record.text = payload.big_text().empty() ? payload.text() : payload.big_text();
    }
    record.title = payload.conversation_title().empty() ? payload.title() : payload.conversation_title();
    record.appLabel = payload.app_label();
    record.redacted = payload.redacted();
    for (const auto& action : payload.actions()) {
        record.actions.push_back(action.title());
        record.canReply = record.canReply || action.has_remote_input();
    }
    const auto json = encode(record);
    Row row;
    {
        std::lock_guard guard(state_->randomLock);
        row.sealed = state_->box.seal(asBytes(json), *state_->random);
    }
    row.key = payload.key();
    row.package = payload.package();
    row.postTime = static_cast<std::int64_t>(payload.post_time_ms());
    row.opened = std::make_shared<State::Opened>(
        *State::make(0, std::string(device), row.key, row.package, row.postTime, std::move(record)));
    return row;
}

bool NotificationHistory::insert(std::string_view device, Row& row) {
    auto statement = state_->db.prepare(
        "INSERT OR REPLACE INTO history(device, key, package, post_time, sealed) VALUES (?,?,?,?,?)");
    statement.bindText(1, device);
    statement.bindText(2, row.key);
    statement.bindText(3, row.package);
    statement.bindInt64(4, row.postTime);
    statement.bindBlob(5, row.sealed);
    if (statement.step() != SQLITE_DONE) return false;
    row.opened->rowid = state_->db.lastInsertRowID();
    std::lock_guard cacheGuard(state_->cacheLock);
    state_->wrote(std::move(row.opened));
    return true;
}

bool NotificationHistory::trim(std::string_view device, std::size_t written) {
    state_->writesSinceTrim += written;
    if (state_->writesSinceTrim < std::min<std::size_t>(256, state_->maxRows)) return true;
    state_->writesSinceTrim = 0;
    auto count = state_->db.prepare("SELECT COUNT(*) FROM history WHERE device = ?");
    count.bindText(1, device);
    if (count.step() != SQLITE_ROW) return false;
    if (count.columnInt64(0) <= static_cast<std::int64_t>(state_->maxRows)) return true;
    auto drop =
        state_->db.prepare("DELETE FROM history WHERE device = ?1 AND rowid NOT IN (SELECT rowid FROM "
                           "history WHERE device = ?1 ORDER BY post_time DESC, rowid DESC LIMIT ?2)");
    drop.bindText(1, device);
    drop.bindInt64(2, static_cast<std::int64_t>(state_->maxRows));
    const bool dropped = drop.step() == SQLITE_DONE;
    // Which rows went is not worth listing: the cache starts again from the file.
    std::lock_guard cacheGuard(state_->cacheLock);
    state_->reset(state_->dataVersion);
    return dropped;
}

void NotificationHistory::record(std::string_view device, const VLNotificationPayload& payload) {
    auto row = seal(device, payload);
    std::lock_guard guard(state_->lock);
    if (!insert(device, row)) throw HistoryError("insert");
    if (!trim(device, 1)) throw HistoryError("trim");
}

std::size_t NotificationHistory::record(std::string_view device,
                                        const std::vector<SharedNotificationPayload>& payloads) {
    std::size_t failed = 0;
    std::vector<Row> rows;
    rows.reserve(payloads.size());
    for (const auto& payload : payloads) {
        try {
            rows.push_back(seal(device, *payload));
        } catch (const HistoryError&) {
            ++failed;
        }
    }
    std::lock_guard guard(state_->lock);
    // One transaction for all: one write to the disk instead of one per row.
    const bool batch = rows.size() > 1 && state_->db.exec("BEGIN") == SQLITE_OK;
    for (auto& row : rows)
        if (!insert(device, row)) ++failed;
    if (batch && state_->db.exec("COMMIT") != SQLITE_OK) {
        state_->db.exec("ROLLBACK");
        std::lock_guard cacheGuard(state_->cacheLock);
        state_->reset(-1); // what was kept of the rolled-back rows is not in the file
        return payloads.size();
    }
    if (!trim(device, rows.size())) throw HistoryError("trim");
    return failed;
}

void NotificationHistory::remove(std::string_view device, std::string_view key) {
    {
        std::lock_guard guard(state_->lock);
        auto statement = state_->db.prepare(removeSQL);
        statement.bindText(1, device);
        statement.bindText(2, key);
        if (statement.step() != SQLITE_DONE) throw HistoryError(removeSQL);
        // Still under the connection's lock, so a record of the same key cannot come in between.
        std::lock_guard cacheGuard(state_->cacheLock);
        state_->forget([&](const State::Opened& o) { return o.device == device && o.key == key; });
    }
}

void NotificationHistory::wipe(std::string_view device) {
    {
        std::lock_guard guard(state_->lock);
        auto statement = state_->db.prepare(wipeSQL);
        statement.bindText(1, device);
        if (statement.step() != SQLITE_DONE) throw HistoryError(wipeSQL);
        std::lock_guard cacheGuard(state_->cacheLock);
        state_->forget([&](const State::Opened& o) { return o.device == device; });
    }
}

void NotificationHistory::purge(HistoryRetention retention, std::uint64_t nowMs) {
    const auto window = retentionWindowMs(retention);
    if (!window) {
        std::lock_guard guard(state_->lock);
        if (state_->db.exec("DELETE FROM history") != SQLITE_OK)
            throw HistoryError(state_->db.errorMessage());
        // Still under the connection's lock, like every other write, and under the cache's own.
        std::lock_guard cacheGuard(state_->cacheLock);
        state_->forget([](const State::Opened&) { return true; });
        return;
    }
    const std::uint64_t cutoff = nowMs < *window ? 0 : nowMs - *window;
    const auto signedCutoff = static_cast<std::int64_t>(std::min<std::uint64_t>(cutoff, INT64_MAX));
    {
        std::lock_guard guard(state_->lock);
        // A post time that is not an integer is inside no window.
        auto statement =
            state_->db.prepare("DELETE FROM history WHERE post_time < ? OR typeof(post_time) <> 'integer'");
        statement.bindInt64(1, signedCutoff);
        if (statement.step() != SQLITE_DONE) throw HistoryError("purge");
        std::lock_guard cacheGuard(state_->cacheLock);
        state_->forget([&](const State::Opened& o) { return o.postTime < signedCutoff; });
    }
}

std::size_t NotificationHistory::cachedRows() const {
    std::lock_guard cacheGuard(state_->cacheLock);
    return state_->opened.size();
}

std::vector<HistoryEntry> NotificationHistory::entries(std::string_view device,
                                                       std::optional<std::string_view> search) const {
    const std::string deviceID(device);
    std::vector<State::OpenedPtr> rows;
    std::vector<std::pair<std::size_t, Bytes>> sealedOf; // rows not opened before, by position
    std::uint64_t epoch = 0;
    bool fromMemory = false;
    {
        std::lock_guard guard(state_->lock);
        // Whether another connection committed anything since this one last looked.
        auto version = state_->db.prepare("PRAGMA data_version");
        if (version.step() != SQLITE_ROW) throw HistoryError("select");
        const auto dataVersion = version.columnInt64(0);
        {
            std::lock_guard cacheGuard(state_->cacheLock);
            if (dataVersion != state_->dataVersion) state_->reset(dataVersion);
            if (auto found = state_->complete.find(deviceID); found != state_->complete.end()) {
                auto& known = found->second;
                if (!known.sorted) {
                    std::ranges::stable_sort(known.rows, std::ranges::greater{},
                                             [](const State::OpenedPtr& row) { return row->postTime; });
                    known.sorted = true;
                }
                rows = known.rows;
                fromMemory = true;
            }
        }
        if (!fromMemory) {
            // Only rows of the types this object writes. A post time of another type (text, a real)
            // is no time in milliseconds and would sort apart from the integers; a key or package
            // held as a blob reads as the text of its bytes, yet is another value to SQLite, so
            // replacing or removing that text would leave the row behind.
            auto statement = state_->db.prepare(
                "SELECT rowid, key, package, post_time, sealed FROM history WHERE device = ? AND "
                "typeof(key) = 'text' AND typeof(package) = 'text' AND typeof(post_time) = 'integer' "
                "ORDER BY post_time DESC");
            statement.bindText(1, device);
            std::lock_guard cacheGuard(state_->cacheLock);
            epoch = state_->epoch;
            int result = SQLITE_ROW;
            while ((result = statement.step()) == SQLITE_ROW) {
                const auto rowid = statement.columnInt64(0);
                const auto key = statement.columnText(1);
                const auto package = statement.columnText(2);
                const auto postTime = statement.columnInt64(3);
                auto found = state_->opened.find(rowid);
                if (found != state_->opened.end() && found->second->key == key &&
                    found->second->package == package && found->second->postTime == postTime &&
                    found->second->device == device) {
                    rows.push_back(found->second);
                    continue;
                }
                // Opened below, outside the locks.
                auto placeholder = std::make_shared<State::Opened>();
                placeholder->rowid = rowid;
                placeholder->device = deviceID;
                placeholder->key = key;
                placeholder->package = package;
                placeholder->postTime = postTime;
                const auto blob = statement.columnBlob(4);
                sealedOf.emplace_back(rows.size(), Bytes(blob.begin(), blob.end()));
                rows.push_back(std::move(placeholder));
            }
            if (result != SQLITE_DONE) throw HistoryError("select");
        }
    }

    if (!fromMemory) {
        for (auto& [position, sealed] : sealedOf) {
            const auto& row = *rows[position];
            std::optional<Sealed> record;
            if (auto plain = state_->box.open(sealed)) record = decode(*plain);
            rows[position] =
                State::make(row.rowid, row.device, row.key, row.package, row.postTime, std::move(record));
        }
        std::lock_guard cacheGuard(state_->cacheLock);
        // A write since the rows were read may have replaced some of them: keep nothing read before it.
        if (state_->epoch == epoch) {
            for (const auto& [position, sealed] : sealedOf)
                state_->keep(rows[position]);
            state_->complete[deviceID] = State::DeviceRows{rows, true};
        }
    }

    const auto needle = search ? needleOf(*search) : std::string();
    std::vector<HistoryEntry> result;
    for (const auto& row : rows) {
        const auto& opened = *row;
        // A negative post time (written by something else) cannot be a post time in milliseconds.
        if (!opened.record || opened.postTime < 0) continue;
        if (!needle.empty() && std::ranges::none_of(opened.folded, [&](const std::string& field) {
                return field.find(needle) != std::string::npos;
            }))
            continue;
        const auto& record = *opened.record;
        result.push_back({deviceID, opened.key, opened.package, record.appLabel,
                          static_cast<std::uint64_t>(opened.postTime), record.title, record.text,
                          record.redacted, record.actions, record.canReply});
    }
    return result;
}

} // namespace velmora
