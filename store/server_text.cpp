/*
 * Checks or rewrites byte strings for a PostgreSQL server in one forward pass, where held_length
 * gives the bytes to keep and 0 marks a byte to refuse or replace.
 */
#include "store/server_text.hpp"

#include "extract/reader.hpp"

namespace quarnel::store {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at v[i], or 0 when none starts
// there; a NUL counts as none.
std::size_t held_length(std::string_view v, std::size_t i) {
    const auto c = static_cast<unsigned char>(v[i]);
    // NUL is valid UTF-8, so it has to be turned away here, before the decoder is asked.
    if (c < 0x80) return c != 0 ? 1 : 0;
    return extract::utf8_sequence_length(reinterpret_cast<const unsigned char*>(v.data()) + i, v.size() - i);
}

}  // namespace

bool server_can_hold(std::string_view v) {
    for (std::size_t i = 0; i < v.size();) {
        const std::size_t n = held_length(v, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string server_text(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size();) {
        const std::size_t n = held_length(v, i);
        if (n == 0) {
            out += kReplacement;
            // Stepping one byte resynchronises on the next valid sequence: "a", 0xFF, "b" keeps
            // both letters around one U+FFFD, growing from 3 bytes to 5.
            ++i;
        } else {
            out.append(v.data() + i, n);
            i += n;
        }
    }
    return out;
}

void append_copy_field(std::string& out, std::string_view v) {
    for (std::size_t i = 0; i < v.size();) {
        const auto c = static_cast<unsigned char>(v[i]);
        // Bytes of a multi-byte sequence are all 0x80 or above, so copying them whole cannot skip
        // a character that needs escaping.
        if (c >= 0x80 || c == 0) {
            const std::size_t n = held_length(v, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(v.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            // Doubling keeps a literal \N in a value distinct from the NULL that append_copy_null
            // writes.
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += static_cast<char>(c);
        }
        ++i;
    }
}

}  // namespace quarnel::store
