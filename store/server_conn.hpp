// One connection to a PostgreSQL server through libpq, and the few ways the
// store uses it: a statement with its values as parameters (never in the
// SQL text), a COPY of rows from this process, and a result read by row and
// column.  Every failure becomes a StoreError whose text is the server's or
// libpq's own words, on one line, with every password the connection knows
// of masked: libpq's messages can quote pieces of a connection string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"

struct pg_conn;
struct pg_result;

namespace quarnel::store {

// A statement's result; freed with it.
class PgResult {
public:
    explicit PgResult(pg_result* r) : r_(r) {}
    PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ~PgResult();

    int rows() const;
    bool is_null(int row, int col) const;
    std::string_view text(int row, int col) const;  // also the raw bytes of a binary result
    std::optional<std::string> opt_text(int row, int col) const;
    std::int64_t integer(int row, int col) const;
    std::optional<std::int64_t> opt_integer(int row, int col) const;
    std::optional<double> opt_real(int row, int col) const;
    std::optional<bool> opt_bool(int row, int col) const;

private:
    pg_result* r_;
};

// A parameter: text in the server's text input form, or binary bytes
// (bytea); absent for SQL NULL.
struct PgParam {
    std::optional<std::string_view> value;
    bool binary = false;
};

class PgConn {
public:
    // Connects with a URI ("postgresql://..." or "postgres://...") that
    // libpq expands, with its environment, service file and password file
    // filling in what the URI leaves out.  StoreError::cannot_open when the
    // server cannot be reached or refuses the login.
    explicit PgConn(const std::string& uri);
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;
    ~PgConn();

    // Connects again with the same options after the connection was lost;
    // false when that fails too.
    bool reconnect();

    // A statement without parameters (fixed SQL of ours only).
    void exec(const char* sql);
    // A statement with its values as parameters $1, $2, ...; rows in text
    // form, or in binary form when `binary_result`.
    PgResult query(const char* sql, const std::vector<PgParam>& params = {}, bool binary_result = false);

    // COPY ... FROM STDIN: begin(), then send() the rows in COPY's text
    // form in pieces of any size, then end().  A failure in between leaves
    // the transaction failed.
    void copy_begin(const char* sql);
    void copy_send(std::string_view data);
    void copy_end();

    // The error of the connection's last failure, as a StoreError: `lost`
    // when the connection has gone, `busy` for a lock not had in time,
    // `read_only` for a refused write, else `kind`.
    [[noreturn]] void fail(StoreError::Kind kind, std::string_view doing, pg_result* r = nullptr) const;

    // A message made safe to show: on one line, every known password masked.
    std::string scrubbed(std::string_view message) const;

    pg_conn* handle() const { return c_; }

private:
    void set_up();

    pg_conn* c_ = nullptr;
    std::vector<std::string> secrets_;
};

}  // namespace quarnel::store
