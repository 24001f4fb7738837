#include "store/server_conn.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "store/server_library.hpp"

namespace quarnel::store {

namespace {

// Every call into libpq goes through the table loaded on first use; the
// first, a connection's, is refused there when the library cannot load.
const ClientLibrary& pq() { return client_library(); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void add_secret(std::vector<std::string>& secrets, std::string_view s) {
    if (s.empty()) return;
    if (std::find(secrets.begin(), secrets.end(), s) == secrets.end()) secrets.emplace_back(s);
}

// The passwords a URI holds, as written and percent-decoded: the one after
// the user name, and any password parameter.  Read here, before libpq sees
// the URI, because a URI libpq cannot parse comes back in its message with
// no parsed options to ask.
void uri_secrets(std::string_view uri, std::vector<std::string>& secrets) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return;
    std::string_view rest = uri.substr(scheme + 3);
    // Up to the parameters, as shown_location reads it: a '/' in a password
    // that is not percent-encoded still leaves the password a secret.
    const std::string_view authority = rest.substr(0, rest.find('?'));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view pw = userinfo.substr(colon + 1);
            add_secret(secrets, pw);
            add_secret(secrets, percent_decoded(pw));
        }
    }
    const std::size_t q = uri.find('?');
    if (q == std::string_view::npos) return;
    std::string_view query = uri.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        const std::string key = percent_decoded(pair.substr(0, eq));
        // password, and sslpassword (the client key's passphrase).
        if (eq != std::string_view::npos && key.size() >= 8 && key.compare(key.size() - 8, 8, "password") == 0) {
            add_secret(secrets, pair.substr(eq + 1));
            add_secret(secrets, percent_decoded(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
}

// The longest first, so that no shorter secret inside a longer one leaves
// the rest of the longer one in view.
void sort_secrets(std::vector<std::string>& secrets) {
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

}  // namespace

PgResult::~PgResult() {
    if (r_) pq().PQclear(r_);
}

int PgResult::rows() const { return pq().PQntuples(r_); }

bool PgResult::is_null(int row, int col) const { return pq().PQgetisnull(r_, row, col) != 0; }

std::string_view PgResult::text(int row, int col) const {
    return {pq().PQgetvalue(r_, row, col), static_cast<std::size_t>(pq().PQgetlength(r_, row, col))};
}

std::optional<std::string> PgResult::opt_text(int row, int col) const {
    if (is_null(row, col)) return std::nullopt;
    return std::string(text(row, col));
}

std::int64_t PgResult::integer(int row, int col) const {
    const std::string_view t = text(row, col);
    std::int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

std::optional<std::int64_t> PgResult::opt_integer(int row, int col) const {
    if (is_null(row, col)) return std::nullopt;
    return integer(row, col);
}

std::optional<double> PgResult::opt_real(int row, int col) const {
    if (is_null(row, col)) return std::nullopt;
    // The server writes a double's shortest exact form (see the connection's
    // extra_float_digits), and its own words for the three special values.
    const std::string t(text(row, col));
    if (t == "Infinity") return std::numeric_limits<double>::infinity();
    if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

std::optional<bool> PgResult::opt_bool(int row, int col) const {
    if (is_null(row, col)) return std::nullopt;
    return text(row, col) == "t";
}

PgConn::PgConn(const std::string& uri) {
    uri_secrets(uri, secrets_);
    if (const char* pw = std::getenv("PGPASSWORD")) add_secret(secrets_, pw);
    sort_secrets(secrets_);

    // The URI is expanded in place of dbname; what it sets overrides the
    // defaults before it.  A host that never answers is given up after a
    // while unless the URI or the environment says how long.
    std::vector<const char*> keys, values;
    if (!std::getenv("PGCONNECT_TIMEOUT")) {
        keys.push_back("connect_timeout");
        values.push_back("10");
    }
    keys.push_back("fallback_application_name");
    values.push_back("quarnel");
    keys.push_back("dbname");
    values.push_back(uri.c_str());
    // Texts go both ways in UTF-8, whatever the URI or the environment say.
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    c_ = pq().PQconnectdbParams(keys.data(), values.data(), 1);
    if (!c_) throw StoreError(StoreError::other, "out of memory");
    // The server's notices (a shutdown's warning, say) would go to standard
    // error as lines of libpq's own; what matters reaches the command as
    // the failure of the call it ends.
    pq().PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    // The options libpq took from the URI and the environment: none of
    // their passwords may show either.
    if (PQconninfoOption* opts = pq().PQconninfo(c_)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (o->val && (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0))
                add_secret(secrets_, o->val);
        }
        pq().PQconninfoFree(opts);
        sort_secrets(secrets_);
    }
    if (pq().PQstatus(c_) != CONNECTION_OK) {
        const std::string why = scrubbed(pq().PQerrorMessage(c_));
        pq().PQfinish(c_);
        c_ = nullptr;
        throw StoreError(StoreError::cannot_open, "cannot connect: " + why);
    }
    set_up();
}

void PgConn::set_up() {
    // Doubles come back in their shortest exact form: the default from
    // version 12 on, asked for on an older server.
    if (pq().PQserverVersion(c_) < 120000) exec("SET extra_float_digits = 3");
}

bool PgConn::reconnect() {
    pq().PQreset(c_);
    if (pq().PQstatus(c_) != CONNECTION_OK) return false;
    set_up();
    return true;
}

PgConn::~PgConn() {
    if (c_) pq().PQfinish(c_);
}

std::string PgConn::scrubbed(std::string_view message) const {
    std::string s(message);
    for (const std::string& secret : secrets_) {
        for (std::size_t at = 0; (at = s.find(secret, at)) != std::string::npos; at += 3) s.replace(at, secret.size(), "***");
    }
    // libpq quotes the values it cannot use, and a URI it splits elsewhere
    // than its writer meant (a password's unencoded '/') hands it a piece of
    // a password as a port or a host: a quoted value that is part of a
    // password is masked too.
    if (!secrets_.empty()) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t open = s.find('"', i);
            const std::size_t close = open == std::string::npos ? open : s.find('"', open + 1);
            if (close == std::string::npos) {
                out.append(s, i, std::string::npos);
                break;
            }
            const std::string_view quoted(s.data() + open + 1, close - open - 1);
            out.append(s, i, open + 1 - i);
            const bool secret = !quoted.empty() && std::any_of(secrets_.begin(), secrets_.end(), [&](const std::string& x) {
                return x.find(quoted) != std::string::npos;
            });
            if (secret) out += "***";
            else out += quoted;
            out += '"';
            i = close + 1;
        }
        s = std::move(out);
    }
    // One line: libpq ends a message with a newline and puts a server's
    // detail and hint on lines of their own.
    std::string out;
    out.reserve(s.size());
    bool line_start = false;
    for (char ch : s) {
        if (ch == '\n' || ch == '\r') {
            if (!out.empty() && out.back() != ' ') out += "; ";
            line_start = true;
        } else if (!(line_start && (ch == ' ' || ch == '\t'))) {
            out += ch;
            line_start = false;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
    return out;
}

void PgConn::fail(StoreError::Kind kind, std::string_view doing, pg_result* r) const {
    // The server's own sentence and its detail, without the statement's
    // text and the pointer into it that the whole message adds.
    std::string why;
    if (const char* primary = r ? pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr) {
        why = primary;
        if (const char* detail = pq().PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) why += std::string(" (") + detail + ")";
        why = scrubbed(why);
    } else {
        why = scrubbed(r ? pq().PQresultErrorMessage(r) : pq().PQerrorMessage(c_));
    }
    if (why.empty()) why = scrubbed(pq().PQerrorMessage(c_));
    const char* state = r ? pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (pq().PQstatus(c_) != CONNECTION_OK) {
        kind = StoreError::lost;
    } else if (state && (std::strcmp(state, "55P03") == 0 || std::strcmp(state, "57014") == 0)) {
        // lock_not_available, or a statement cancelled by its timeout.
        kind = StoreError::busy;
    } else if (state && (std::strcmp(state, "42501") == 0 || std::strcmp(state, "25006") == 0)) {
        // insufficient_privilege, read_only_sql_transaction.
        kind = StoreError::read_only;
    }
    if (r) pq().PQclear(r);
    throw StoreError(kind, std::string(doing) + ": " + why);
}

void PgConn::exec(const char* sql) {
    pg_result* r = pq().PQexec(c_, sql);
    const ExecStatusType st = pq().PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(StoreError::other, "the server refused a statement", r);
    pq().PQclear(r);
}

PgResult PgConn::query(const char* sql, const std::vector<PgParam>& params, bool binary_result) {
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].value) {
            values[i] = params[i].value->data();
            lengths[i] = static_cast<int>(params[i].value->size());
        }
        formats[i] = params[i].binary ? 1 : 0;
    }
    // Text parameters are passed with their lengths too, but libpq reads
    // text ones up to a NUL: each is handed over NUL-terminated below.
    std::vector<std::string> held;
    held.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].value && !params[i].binary) {
            held.emplace_back(*params[i].value);
            values[i] = held.back().c_str();
        }
    }
    pg_result* r = pq().PQexecParams(c_, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                                formats.data(), binary_result ? 1 : 0);
    const ExecStatusType st = pq().PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(StoreError::other, "the server refused a statement", r);
    return PgResult(r);
}

void PgConn::copy_begin(const char* sql) {
    pg_result* r = pq().PQexec(c_, sql);
    if (pq().PQresultStatus(r) != PGRES_COPY_IN) fail(StoreError::other, "the server refused the copy", r);
    pq().PQclear(r);
}

void PgConn::copy_send(std::string_view data) {
    if (pq().PQputCopyData(c_, data.data(), static_cast<int>(data.size())) != 1) fail(StoreError::other, "the copy failed");
}

void PgConn::copy_end() {
    if (pq().PQputCopyEnd(c_, nullptr) != 1) fail(StoreError::other, "the copy failed");
    pg_result* r = pq().PQgetResult(c_);
    const bool ok = pq().PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) {
        // Drain what else the server sent, so the connection can say why.
        while (pg_result* more = pq().PQgetResult(c_)) pq().PQclear(more);
        fail(StoreError::other, "the copy failed", r);
    }
    pq().PQclear(r);
    while (pg_result* more = pq().PQgetResult(c_)) pq().PQclear(more);
}

}  // namespace quarnel::store
