#pragma once

// The notifications that paired phones posted, kept in one SQLite file so the desktop can list and
// search them after they left the phone and across restarts. One row per phone and notification key;
// the routing columns (device, key, package, post time) are in clear so rows can be replaced, deleted
// and purged without the key, and everything a user could read is sealed with AES-GCM under a key the
// caller keeps (the secure store's "history.key"), never written to the file.
//
// A plain object shared by reference: one mutex serialises the connection and is held only while
// SQLite works; sealing, opening, JSON and searching run outside it. Every call blocks on the disk:
// callers on an actor's strand run them through the BlockingPool. Any thread may call at any time.
//
// Rows are opened at most once while the object lives: once a phone's rows were listed, its opened
// records are kept in memory and in step with this object's writes (dropped when their row is
// replaced or deleted through this object), so listings and searches after the first open only the
// rows they have not seen. Rows written before any listing are not kept. A commit by another
// connection (seen through `PRAGMA data_version`) drops everything kept, and so does a write that
// takes the kept records past `maxCachedRows`.

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraProtocol/NotificationMessages.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// One decrypted history row.
struct HistoryEntry {
    std::string device;
    std::string key;
    std::string package;
    std::string appLabel;
    std::uint64_t postTimeMs = 0;
    std::string title;
    std::string text;
    bool redacted = false;
    std::vector<std::string> actions;
    bool canReply = false;

    /// The device id, "/" and the key.
    std::string id() const { return device + "/" + key; }
    bool operator==(const HistoryEntry&) const = default;
};

/// How long the history keeps rows.
enum class HistoryRetention { hour, day, week, off };
std::string_view rawValue(HistoryRetention retention);
std::optional<HistoryRetention> historyRetention(std::string_view raw);
/// The window in milliseconds; nothing for `off`.
std::optional<std::uint64_t> retentionWindowMs(HistoryRetention retention);

/// The one error of the history; `message()` names what failed (never content or key material).
class HistoryError : public std::exception {
public:
    explicit HistoryError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class NotificationHistory {
public:
    static constexpr std::string_view fileName = "notifications.sqlite";
    static constexpr std::string_view redactedText = "Sensitive content hidden on your phone";
    /// A phone may post without end and the retention window is as long as a week, so the rows of one
    /// phone are bounded too: past this many (checked every few hundred writes), its oldest rows go.
    static constexpr std::size_t defaultMaxRowsPerPhone = 10'000;

    /// Opens or creates the database at `path` (its directory too, mode 0700; a new file gets mode
    /// 0600) with a 16-, 24- or 32-byte key. Throws HistoryError ("open", the schema's SQLite error,
    /// "key" for a key of another length) or the file system's error for the directory.
    NotificationHistory(const std::filesystem::path& path, ByteView key,
                        std::shared_ptr<RandomSource> random = std::make_shared<SystemRandom>(),
                        std::size_t maxCachedRows = 4096,
                        std::size_t maxRowsPerPhone = defaultMaxRowsPerPhone);
    ~NotificationHistory();
    NotificationHistory(const NotificationHistory&) = delete;
    NotificationHistory& operator=(const NotificationHistory&) = delete;

    /// Stores or replaces the row of this notification. Throws HistoryError("insert"), or
    /// HistoryError("post time") for a post time the signed column cannot hold (nothing stored), or
    /// HistoryError("trim") when the phone's oldest rows past its bound could not be deleted.
    void record(std::string_view device, const VLNotificationPayload& payload);
    /// Stores or replaces the rows of these notifications in one transaction; the number that could
    /// not be stored (all of them when the transaction fails).
    std::size_t record(std::string_view device, const std::vector<SharedNotificationPayload>& payloads);
    void remove(std::string_view device, std::string_view key);
    /// Deletes rows older than the window (a row exactly one window old stays) and rows whose post time
    /// is not an integer, or every row for `off`, for all phones.
    void purge(HistoryRetention retention, std::uint64_t nowMs);
    void wipe(std::string_view device);
    /// This phone's entries matching `search`, newest first. The search text is lowercased and trimmed
    /// of spaces and tabs; an entry matches when its title, text, app label or package contains it,
    /// ignoring letter case (composed and decomposed accents compare equal; accents are not ignored). Rows
    /// that cannot be opened (another key, altered bytes, not the record's JSON) or whose key, package or
    /// post time is not of the type this object writes (text, text, integer) are skipped and stay in the
    /// file. Throws HistoryError("select") when reading the table fails part-way: a listing is complete or an
    /// error, never a silent part.
    std::vector<HistoryEntry> entries(std::string_view device, std::optional<std::string_view> search) const;

    /// The number of opened records kept in memory.
    std::size_t cachedRows() const;

    /// The text a search compares: lowercased and canonically composed.
    static std::string searchForm(std::string_view text);

private:
    struct State;
    struct Row;
    Row seal(std::string_view device, const VLNotificationPayload& payload) const;
    // With the connection's lock held.
    bool insert(std::string_view device, Row& row);
    /// Deletes the phone's oldest rows past its bound, looked at every few hundred writes; false when the
    /// file could not be read or changed. Under the connection's lock.
    bool trim(std::string_view device, std::size_t written);
    std::unique_ptr<State> state_;
};

} // namespace velmora
