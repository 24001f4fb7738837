// The SQLite engine's thin hold on one connection and its statements: every failure
// becomes a StoreError carrying SQLite's own words, and every value goes in
// through a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarnel::store {

class Stmt;

class Db {
public:
    // Opens (read-write, creating it when `create`) or read-only.
    Db(const std::string& path, bool writable, bool create);
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    void exec(const char* sql);
    void busy_timeout(int ms);
    bool read_only() const;
    std::int64_t last_insert_id() const;
    sqlite3* handle() const { return db_; }
    // Raises the error of the last call that returned `rc`.
    [[noreturn]] void fail(int rc, std::string_view doing) const;

private:
    sqlite3* db_ = nullptr;
};

class Stmt {
public:
    Stmt(Db& db, const char* sql);
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Values are bound by position, from 1; text is used in place, so it
    // must outlive the next step().
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind_null(int i);
    Stmt& bind_blob(int i, std::string_view v);
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind_null(i);
    }
    // True while there is a row to read.
    bool step();
    void reset();   // and every value unbound
    void rewind();  // the values kept, to be bound over

    bool is_null(int col) const;
    std::int64_t integer(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::string blob(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_integer(int col) const;
    std::optional<double> opt_real(int col) const;

private:
    Db& db_;
    sqlite3_stmt* st_ = nullptr;
};

// Runs `body` between BEGIN IMMEDIATE (EXCLUSIVE when `exclusive`) and
// COMMIT; an error rolls it back.
void in_transaction(Db& db, const std::function<void()>& body, bool exclusive = false);

}  // namespace quarnel::store
