/*
 * Wraps one SQLite connection and its prepared statements. A statement is prepared on an open Db,
 * given its values, stepped row by row and read by column, then rewound or reset for another
 * round. Failed opens, prepares, steps and execs are thrown as StoreError, with the kind taken
 * from SQLite's result code. in_transaction() puts a group of such calls under one write lock.
 */
#include "store/db.hpp"

#include <sqlite3.h>

#include <cstring>

namespace quarnel::store {

namespace {

StoreError::Kind kind_of(int rc) {
    // The low byte is the primary code; extended codes add detail above it. SQLITE_BUSY_SNAPSHOT,
    // 517, masks to 5, SQLITE_BUSY.
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: return StoreError::not_sqlite;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return StoreError::busy;
        case SQLITE_READONLY: return StoreError::read_only;
        case SQLITE_CANTOPEN: return StoreError::cannot_open;
        default: return StoreError::other;
    }
}

}  // namespace

Db::Db(const std::string& path, bool writable, bool create) {
    int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (create) flags |= SQLITE_OPEN_CREATE;
    // No shared cache, no URI names: the path is a file name, whatever it holds.
    flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        int err = db_ ? sqlite3_system_errno(db_) : 0;
        std::string what = err ? std::strerror(err) : (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        // A failed open usually still leaves a handle, and a throwing constructor runs no
        // destructor, so it is closed here, after its message has been copied.
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError((rc & 0xff) == SQLITE_CANTOPEN ? StoreError::cannot_open : kind_of(rc),
                         "cannot be opened (" + what + ")");
    }
    sqlite3_extended_result_codes(db_, 1);
}

// The v2 close tolerates statements not yet finalized: the connection lingers until the last one
// goes.
Db::~Db() { sqlite3_close_v2(db_); }

void Db::fail(int rc, std::string_view doing) const {
    // The message belongs to the connection's latest call, so fail() must come before any other
    // call that could replace it.
    const std::string said = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    std::string what;
    switch (rc & 0xff) {
        case SQLITE_NOTADB: what = "is not an SQLite database"; break;
        case SQLITE_CORRUPT: what = "is damaged (" + said + ")"; break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: what = "is locked by another process"; break;
        case SQLITE_READONLY: what = "is read-only (" + said + ")"; break;
        default: what = std::string(doing) + " (" + said + ")"; break;
    }
    throw StoreError(kind_of(rc), what);
}

void Db::exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot be used");
}

void Db::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

std::int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

bool Db::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Stmt::Stmt(Db& db, const char* sql) : db_(db) {
    int rc = sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    if (rc != SQLITE_OK) db.fail(rc, "cannot be read");
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
}

// SQLite keeps the pointer, not a copy, and rewind() leaves it bound: the bytes must last through
// every later step that uses them.
Stmt& Stmt::bind(int i, std::string_view v) {
    // Never a null pointer, which SQLite would store as NULL.
    sqlite3_bind_text64(st_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

Stmt& Stmt::bind_blob(int i, std::string_view v) {
    sqlite3_bind_blob64(st_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC);
    return *this;
}

Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Ends the failed execution; the reset reports the same error again, so fail() still finds its
    // message.
    sqlite3_reset(st_);
    db_.fail(rc, "cannot be used");
}

// Needed before binding again, as SQLite refuses new values on a statement that is still mid-run.
void Stmt::rewind() { sqlite3_reset(st_); }

void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::text(int col) const {
    // Text first, then its size: fetching may convert the value, and the size must be that of the
    // converted text. NULL comes back as an empty string; opt_text() tells the two apart.
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Stmt::blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
    // The type is asked before the value is read, since a conversion would make it meaningless.
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Stmt::opt_integer(int col) const {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

std::optional<double> Stmt::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}

void in_transaction(Db& db, const std::function<void()>& body, bool exclusive) {
    // Takes the write lock at once, so a busy database fails before body has run. It stands
    // outside the try because a failed BEGIN leaves nothing to roll back.
    db.exec(exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
    try {
        body();
        db.exec("COMMIT");
    } catch (...) {
        // Called directly rather than through exec(), so that a failing rollback cannot replace
        // the error being rethrown. A failed COMMIT lands here too.
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace quarnel::store
