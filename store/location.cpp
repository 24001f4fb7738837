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

// scheme://user:password@host...?password=...: the password after the user
// name is what lies between the first ':' and the last '@' ahead of the
// parameters; a parameter's is the value of any key that ends in
// "password" (sslpassword is the client key's passphrase).  The last '@'
// before the parameters, not before the first '/': a password with a '/'
// that is not percent-encoded is no valid URI, and is masked all the same
// (a database name with an '@' then hides the host too, which is the safe
// side to err on).
std::string shown_location(std::string_view where) {
    if (!is_server_uri(where)) return std::string(where);
    const std::size_t start = where.find("://") + 3;
    std::size_t end = where.find('?', start);
    if (end == std::string_view::npos) end = where.size();
    const std::string_view authority = where.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    std::string out;
    if (colon == std::string_view::npos) {
        out = where.substr(0, end);
    } else {
        out = where.substr(0, start + colon + 1);
        out += "***";
        out += where.substr(start + at, end - start - at);
    }
    const std::size_t q = where.find('?', end);
    out += where.substr(end, q == std::string_view::npos ? std::string_view::npos : q - end);
    if (q == std::string_view::npos) return out;
    std::string_view query = where.substr(q + 1);
    out += '?';
    for (bool first = true; ; first = false) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        const std::size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        if (eq != std::string_view::npos && key.ends_with("password")) {
            out += key;
            out += "=***";
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::unique_ptr<Store> open_store(const std::string& where, Access access, int wait_ms) {
    return is_server_uri(where) ? open_server_store(where, access, wait_ms) : open_file_store(where, access, wait_ms);
}

}  // namespace quarnel::store
