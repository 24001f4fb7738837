/*
 * Splits a list of sites into directory paths, the whole text being read before the first line is
 * judged, so one bad line yields no list at all.
 */
#include "command/site_list.hpp"

#include "command/entries.hpp"

namespace quarnel::command {

std::vector<std::string> parse_site_list(std::string_view text, std::string_view source) {
    std::vector<std::string> dirs;
    std::size_t line = 0;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t feed = text.find('\n', from);
        // An unterminated last line ends at the text's end; `from` then becomes size + 1, which
        // ends the loop.
        if (feed == std::string_view::npos) feed = text.size();
        ++line;
        const std::string_view path = text.substr(from, feed - from);
        if (path.find('\0') != std::string_view::npos)
            throw UsageError("--sites-from " + std::string(source) + ": line " + std::to_string(line) +
                             " holds a NUL byte, which no path does");
        if (!path.empty()) dirs.emplace_back(path);
        from = feed + 1;
    }
    return dirs;
}

std::vector<std::string> read_site_list(const std::string& path) {
    return parse_site_list(read_capped("--sites-from", path, kMaxSiteListSize, "sites", true), path);
}

}  // namespace quarnel::command
