#pragma once

// The module's only way to SQLite: a connection and prepared statements that finalize themselves.
// Values are bound as parameters, never spliced into SQL text. Not thread-safe by itself: the owner
// serialises use of one connection.

#include "VelmoraCore/Bytes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

class SQLiteStatement {
public:
    SQLiteStatement() = default;
    SQLiteStatement(SQLiteStatement&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)) {}
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    ~SQLiteStatement();

    /// Whether preparing succeeded; a failed statement's steps fail.
    explicit operator bool() const { return statement_ != nullptr; }

    // Parameters count from 1; text and blobs are copied by SQLite.
    void bindText(int index, std::string_view text);
    void bindInt64(int index, std::int64_t value);
    void bindBlob(int index, ByteView bytes);
    /// SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE for a statement that failed to prepare).
    int step();
    /// Ready to run again with the bindings cleared.
    void reset();

    // Columns count from 0; views are valid until the next step.
    std::string_view columnText(int index) const;
    std::int64_t columnInt64(int index) const;
    ByteView columnBlob(int index) const;

private:
    friend class SQLiteDatabase;
    explicit SQLiteStatement(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3_stmt* statement_ = nullptr;
};

class SQLiteDatabase {
public:
    /// Opens (creating when missing) the file in serialized mode; nothing when SQLite refuses.
    static std::optional<SQLiteDatabase> open(const std::filesystem::path& path);
    SQLiteDatabase(SQLiteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SQLiteDatabase& operator=(SQLiteDatabase&&) = delete;
    ~SQLiteDatabase();

    /// Runs a script without parameters (schema, fixed statements); SQLITE_OK or the error code.
    int exec(const char* script);
    /// The connection's latest error text.
    std::string errorMessage() const;
    SQLiteStatement prepare(const char* sql);
    std::int64_t lastInsertRowID() const;

private:
    explicit SQLiteDatabase(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

} // namespace velmora
