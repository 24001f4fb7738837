// Which engine a --db value names, how it is shown, and opening it.
#include <string>

#include "store/store.hpp"

namespace quarnel::store {

const std::string_view kProcedureKeys[analysis::kRecoveryCount] = {
    "image_partition_swap",   "devshell",          "simple_archive_download",
    "image_integrity_failed", "low_flash_cleanup", "enable_mode_failed",
};

bool is_server_uri(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

// scheme://user:password@host...?password=...: the password is what lies
// between the first ':' and the last '@' ahead of the parameters, and the
// value of any query parameter whose key ends in "password" (libpq takes
// one there too, and an sslpassword).  The last '@' before the parameters,
// not before the first '/': a password with a '/' that is not
// percent-encoded is no valid URI, and is masked all the same (a database
// name with an '@' then hides the host too, the safe side to err on).
std::string shown_location(std::string_view where) {
    if (!is_server_uri(where)) return std::string(where);
    const std::size_t start = where.find("://") + 3;
    std::size_t end = where.find_first_of("?#", start);
    if (end == std::string_view::npos) end = where.size();
    const std::string_view authority = where.substr(start, end - start);
    std::string out;
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
        out = where.substr(0, start + colon + 1);
        out += "***";
        out += where.substr(start + at, end - start - at);
    } else {
        out = where.substr(0, end);
    }
    std::string_view rest = where.substr(end);
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) return out += rest;
    out += rest.substr(0, query + 1);
    rest.remove_prefix(query + 1);
    for (;;) {
        const std::size_t amp = rest.find_first_of("&#");
        const std::string_view param = rest.substr(0, amp);
        const std::size_t eq = param.find('=');
        const std::string_view key = param.substr(0, eq);
        if (eq != std::string_view::npos && key.ends_with("password")) {
            out += param.substr(0, eq + 1);
            out += "***";
        } else {
            out += param;
        }
        if (amp == std::string_view::npos) break;
        if (rest[amp] == '#') return out += rest.substr(amp);
        out += '&';
        rest.remove_prefix(amp + 1);
    }
    return out;
}

std::unique_ptr<Store> open_store(const std::string& where, Access access, int wait_ms) {
    return is_server_uri(where) ? open_server_store(where, access, wait_ms) : open_file_store(where, access, wait_ms);
}

}  // namespace quarnel::store
