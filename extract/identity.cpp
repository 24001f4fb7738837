// AP identity: host name and IP address.
#include <cstring>

#include "extract/extractors.hpp"
#include "extract/reader.hpp"

namespace quarnel::extract {

namespace {
constexpr auto npos = std::string_view::npos;
}  // namespace

std::optional<std::string> ap_hostname_from_run_header(std::string_view text, const FirstMarkers& markers,
                                                       std::size_t* at) {
    detail::mark(at, npos);
    constexpr std::string_view kPrefix = "<run ";
    constexpr std::string_view kKey = "hostname='";
    for (std::size_t pos = markers.first(text, Marker::run_header); pos != npos;) {
        if (pos != 0 && text[pos - 1] != '\n') {  // the prefix must open the line
            pos = find(text, kPrefix, pos + 1);
            continue;
        }
        std::string_view line = line_from(text, pos);
        // Leftmost hostname='<one or more non-quotes>' in the line.  An empty
        // pair of quotes fails at that place only; a key with no closing quote
        // after it means no later key on the line can close either.
        for (std::size_t k = line.find(kKey); k != npos; k = line.find(kKey, k + 1)) {
            std::size_t v = k + kKey.size();
            std::size_t q = line.find('\'', v);
            if (q == npos) break;
            if (q > v) {
                detail::mark(at, pos);
                return std::string(line.substr(v, q - v));
            }
        }
        pos = find(text, kPrefix, pos + line.size());
    }
    return std::nullopt;
}

std::string ap_ip_from_run_header(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    detail::mark(at, npos);
    // [Ii]p='([^']+)' over the whole text: line breaks are ordinary
    // characters, so the value runs to the next quote wherever it is.
    constexpr std::string_view kKey = "p='";
    for (std::size_t p = markers.first(text, Marker::ip_key); p != npos; p = find(text, kKey, p + 1)) {
        if (p == 0 || (text[p - 1] != 'i' && text[p - 1] != 'I')) continue;
        std::size_t v = p + kKey.size();
        std::size_t q = text.find('\'', v);
        if (q == npos) break;  // no closing quote anywhere after: no match at all
        if (q > v) {
            detail::mark(at, p - 1);
            return std::string(text.substr(v, q - v));
        }
    }
    // GOT IP\[(.*?)\]: the shortest run without a line feed up to "]".  A
    // start whose run meets a line feed first fails, and so does every other
    // start before that line feed, so the search resumes behind it.
    constexpr std::string_view kMarker = "GOT IP[";
    for (std::size_t p = markers.first(text, Marker::got_ip); p != npos;) {
        std::size_t v = p + kMarker.size();
        std::size_t e = v;
        while (e < text.size() && text[e] != ']' && text[e] != '\n') ++e;
        if (e == text.size()) break;
        if (text[e] == ']') {
            detail::mark(at, p);
            return std::string(text.substr(v, e - v));
        }
        p = find(text, kMarker, e + 1);
    }
    return std::string();
}

}  // namespace quarnel::extract
