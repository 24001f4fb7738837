/*
 * Puts errors and raw byte strings into the interpreter's wording. The description of an error
 * rethrows the exception in flight, picks the wording by its type, and quotes a system error's
 * path through the repr code. That code and the encoding-error branch walk text with the same
 * character iterator, so both see an undecodable byte as one lone surrogate. The repr code then
 * asks a sorted range table, chosen at build time, which characters to escape.
 */
#include "command/host_words.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <new>

#include "sys/errors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"
#include "report/explanation.hpp"

namespace quarnel::command {

namespace {

// Walks s as the interpreter would hold it: valid UTF-8 sequences as code
// points, every other byte as the lone surrogate U+DC80+byte.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    text::for_each_escaped_char(s, std::forward<F>(f));
}

// fmt must take exactly one unsigned. The longest result used here, such as \U0010ffff, is 10
// characters and fits the buffer with its terminator.
std::string hex(const char* fmt, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Both ends are inclusive.
struct Range {
    char32_t first, last;
};
// What repr() escapes follows the Unicode database of the interpreter series
// the build serves (major * 10 + minor): a character assigned in a later
// version is printable there and escaped in an earlier one.
#ifndef QUARNEL_UNICODE_VERSION
#error "QUARNEL_UNICODE_VERSION must be the interpreter's Unicode version: 140, 150 or 151"
#endif
// The ranges must be in ascending order and must not overlap, since the lookup is a binary search
// that examines a single range.
constexpr Range kUnprintable[] = {
#if QUARNEL_UNICODE_VERSION >= 151
#include "command/unprintable_15_1.inc"
#elif QUARNEL_UNICODE_VERSION >= 150
#include "command/unprintable_15_0.inc"
#else
#include "command/unprintable_14_0.inc"
#endif
};

// Finds the first range that starts after cp, so only the one before it can hold cp. With ranges
// 10-20 and 30-40, 25 lands on the second and is printable because 25 > 20, while 15 is not. A cp
// below the first range has no predecessor, hence the test against begin.
bool printable(char32_t cp) {
    const Range* end = std::end(kUnprintable);
    const Range* it = std::upper_bound(std::begin(kUnprintable), end, cp,
                                       [](char32_t c, const Range& r) { return c < r.first; });
    return it == std::begin(kUnprintable) || cp > (it - 1)->last;
}

// Expects the file type bits alone: a full st_mode with permission bits would match no case.
const char* file_kind(unsigned type) {
    switch (type) {
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        default: return "of no plain kind";
    }
}

const char* os_error_name(int err) {
    switch (err) {
        case ENOENT: return "FileNotFoundError";
        case EISDIR: return "IsADirectoryError";
        case ENOTDIR: return "NotADirectoryError";
        case EEXIST: return "FileExistsError";
        case EACCES:
        case EPERM: return "PermissionError";
        case EINTR: return "InterruptedError";
        case EAGAIN:
        case EALREADY:
        case EINPROGRESS: return "BlockingIOError";
        case EPIPE:
        case ESHUTDOWN: return "BrokenPipeError";
        case ETIMEDOUT: return "TimeoutError";
        default: return "OSError";
    }
}

}  // namespace

std::string py_repr(std::string_view s) {
    bool single = false, dbl = false;
    for (char c : s) {
        single = single || c == '\'';
        dbl = dbl || c == '"';
    }
    // Single quotes unless the text holds a single quote and no double one: it's becomes "it's".
    // With both kinds present, single quotes stay and the inner ones are escaped.
    const char quote = (single && !dbl) ? '"' : '\'';
    std::string out(1, quote);
    for_each_char(s, [&](char32_t cp, std::string_view bytes, bool) {
        // Tested before printable(), which would let a quote or backslash through unescaped.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (printable(cp)) {
            out += bytes;
        } else if (cp <= 0xFF) {
            out += hex("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
            out += hex("\\u%04x", static_cast<unsigned>(cp));
        } else {
            out += hex("\\U%08x", static_cast<unsigned>(cp));
        }
    });
    out += quote;
    return out;
}

std::string describe_current_exception() {
    try {
        // Rethrows so that the handlers below can sort by type; with no exception in flight this
        // would end the process.
        throw;
    } catch (const OsError& e) {
        std::string text = std::string(os_error_name(e.errnum)) + ": [Errno " + std::to_string(e.errnum) + "] " +
                           std::strerror(e.errnum);
        if (!e.path.empty()) text += ": " + py_repr(e.path);
        return text;
    } catch (const EncodeError& e) {
        // Position and run of the unencodable characters, counted in the
        // characters of the written piece.
        std::size_t index = 0, start = 0, end = 0;
        bool in_run = false, done = false;
        std::size_t byte = 0;
        // e.offset counts bytes, the message counts characters. For a two-byte é, then 0xFF, 0xFE
        // and b, with offset 2, the run starts at index 1, end reaches 3, and b sets done:
        // "position 1-2". Later characters are skipped, so a second run is not reported.
        for_each_char(e.text, [&](char32_t, std::string_view bytes, bool escaped) {
            if (done) return;
            if (byte >= e.offset && escaped) {
                if (!in_run) start = index;
                in_run = true;
                end = index + 1;
            } else if (in_run) {
                done = true;
            }
            byte += bytes.size();
            ++index;
        });
        std::string text = "UnicodeEncodeError: 'utf-8' codec can't encode ";
        if (end - start == 1) {
            unsigned cp = 0xDC00 + static_cast<unsigned char>(e.text[e.offset]);
            text += "character '" + hex("\\u%04x", cp) + "' in position " + std::to_string(start);
        } else {
            text += "characters in position " + std::to_string(start) + "-" + std::to_string(end - 1);
        }
        return text + ": surrogates not allowed";
    } catch (const ValueError& e) {
        return std::string("ValueError: ") + e.what();
    } catch (const Refused& e) {
        std::string text = report::terminal_text(e.path) + ": ";
        if (e.why == Refused::Why::not_regular)
            return text + "not a regular file (" + file_kind(e.type) + "); no log is read from it";
        // Reached for every reason other than not_regular.
        return text + "larger than --max-log-size (" + std::to_string(e.limit) + " bytes); not read";
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught before the general handler
        // or it would be named RuntimeError.
        return "MemoryError";
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    }
}

}  // namespace quarnel::command
