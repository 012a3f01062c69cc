/*
 * Wraps SQLite's C handles in owning objects, so each handle is released by exactly one owner. A
 * connection prepares statements; a caller binds values, steps, reads columns while a step returns
 * SQLITE_ROW, and resets before the next run. A failed prepare gives a null statement whose binds
 * do nothing, so the failure shows up at the first step. Statements must be destroyed before their
 * connection, because sqlite3_close refuses while one is still unfinalized.
 */
#include "FeatureNotifications/SQLiteDatabase.h"

#include <sqlite3.h>

#include <climits>

namespace velmora {

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    // Without this check, self-assignment would finalize the very handle it keeps.
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement() {
    sqlite3_finalize(statement_);
}

void SQLiteStatement::bindText(int index, std::string_view text) {
    if (statement_)
        sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SQLiteStatement::bindInt64(int index, std::int64_t value) {
    if (statement_) sqlite3_bind_int64(statement_, index, value);
}

void SQLiteStatement::bindBlob(int index, ByteView bytes) {
    // A zero-length blob must still bind as a blob, not as NULL: give SQLite a valid pointer.
    static const std::uint8_t none = 0;
    if (statement_)
        sqlite3_bind_blob64(statement_, index, bytes.empty() ? &none : bytes.data(), bytes.size(),
                            SQLITE_TRANSIENT);
}

int SQLiteStatement::step() {
    return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE;
}

void SQLiteStatement::reset() {
    if (!statement_) return;
    sqlite3_reset(statement_);
    // sqlite3_reset keeps the old bindings; clearing them makes a parameter that is not bound
    // again NULL instead of the previous run's value.
    sqlite3_clear_bindings(statement_);
}

std::string_view SQLiteStatement::columnText(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    // Asked after the text call, which may convert the value to UTF-8 and so change its byte
    // count.
    const auto size = sqlite3_column_bytes(statement_, index);
    return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

std::int64_t SQLiteStatement::columnInt64(int index) const {
    return sqlite3_column_int64(statement_, index);
}

ByteView SQLiteStatement::columnBlob(int index) const {
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
    const auto size = sqlite3_column_bytes(statement_, index);
    // SQLite returns null for a zero-length blob too, so NULL and empty look the same to the
    // caller.
    return blob ? ByteView(blob, static_cast<std::size_t>(size)) : ByteView();
}

std::optional<SQLiteDatabase> SQLiteDatabase::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (result != SQLITE_OK) {
        // A failed open usually still allocates a handle, which has to be closed.
        sqlite3_close(db);
        return std::nullopt;
    }
    return SQLiteDatabase(db);
}

SQLiteDatabase::~SQLiteDatabase() {
    sqlite3_close(db_);
}

int SQLiteDatabase::exec(const char* script) {
    return sqlite3_exec(db_, script, nullptr, nullptr, nullptr);
}

std::string SQLiteDatabase::errorMessage() const {
    return sqlite3_errmsg(db_);
}

SQLiteStatement SQLiteDatabase::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // Compiles only the first statement in sql; anything after it is ignored.
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return SQLiteStatement();
    }
    return SQLiteStatement(statement);
}

std::int64_t SQLiteDatabase::lastInsertRowID() const {
    return sqlite3_last_insert_rowid(db_);
}

} // namespace velmora
