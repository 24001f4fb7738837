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

// scheme://user:password@host... : the password is what lies between the
// first ':' of the part before the last '@' of the authority and that '@'.
std::string shown_location(std::string_view where) {
    if (!is_server_uri(where)) return std::string(where);
    const std::size_t start = where.find("://") + 3;
    std::size_t end = where.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = where.size();
    const std::string_view authority = where.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(where);
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(where);
    std::string out(where.substr(0, start + colon + 1));
    out += "***";
    out += where.substr(start + at);
    return out;
}

std::unique_ptr<Store> open_store(const std::string& where, Access access, int wait_ms) {
    return is_server_uri(where) ? open_server_store(where, access, wait_ms) : open_file_store(where, access, wait_ms);
}

}  // namespace quarnel::store
