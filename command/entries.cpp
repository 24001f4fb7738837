/*
 * Turns the APs named by the user into EnableFailedAp entries, from a single argument or from a
 * JSON or CSV file. For a file, read_entry_file takes the bytes from read_capped, settles the
 * format and calls parse_entries, which strips a byte-order mark and hands over to the Json reader
 * or to parse_csv. Every path ends in entry_from_fields, so missing values are filled in the same
 * way. Bad input throws UsageError, and no partial list is returned.
 */
#include "command/entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sys/errors.hpp"
#include "extract/reader.hpp"
#include "sys/system.hpp"
#include "report/explanation.hpp"

namespace quarnel::command {

namespace {

bool valid_utf8(std::string_view s) { return extract::invalid_utf8_at(s) == std::string_view::npos; }

// A minimal JSON reader: enough to take a list of flat objects and to say
// precisely what is wrong with anything else.
class Json {
public:
    // The reader keeps a view, so the text must outlive it. The text must also be valid UTF-8
    // already, as string() copies bytes above ASCII unchecked; parse_entries sees to that.
    explicit Json(std::string_view text) : s_(text) {}

    std::vector<analysis::EnableFailedAp> entries() {
        std::vector<analysis::EnableFailedAp> out;
        ws();
        expect('[', "a JSON list");
        ws();
        if (peek() == ']') {
            ++i_;
        } else {
            for (;;) {
                // After a comma the loop comes straight back here, so a trailing comma is refused:
                // in "[{},]" the second call finds ']' and reports entry 1, entries being counted
                // from 0.
                out.push_back(object());
                ws();
                if (peek() == ',') {
                    ++i_;
                    ws();
                    continue;
                }
                expect(']', "',' or ']'");
                break;
            }
        }
        ws();
        // Without this, anything after a complete list would be dropped silently; "[] x" fails at
        // offset 3.
        if (i_ != s_.size()) fail("unexpected text after the list");
        return out;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        // The offset is the reader's current position in bytes from 0, not counting a byte-order
        // mark that was stripped.
        throw UsageError("bad JSON at offset " + std::to_string(i_) + ": " + what);
    }
    // The end of the text reads as NUL, which matches none of the characters the callers look for,
    // so they need no bounds check of their own.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    void expect(char c, const char* what) {
        if (peek() != c) fail(std::string("expected ") + what);
        ++i_;
    }

    analysis::EnableFailedAp object() {
        if (peek() != '{') throw UsageError("entry " + std::to_string(count_) + " is not a JSON object");
        ++i_;
        // Held in the order name, model, ip. Null and a missing key both leave the field unset,
        // and an unset field ends up the same as an empty string.
        std::optional<std::string> fields[3];
        ws();
        if (peek() == '}') {
            ++i_;
        } else {
            for (;;) {
                ws();
                if (peek() != '"') fail("expected a key");
                std::string key = string();
                ws();
                expect(':', "':'");
                ws();
                std::optional<std::string> value = value_for(key);
                // A repeated key overwrites the earlier one, even with null:
                // {"name":"a","name":null} yields the name "UNKNOWN".
                if (key == "name") fields[0] = value;
                else if (key == "model") fields[1] = value;
                else if (key == "ip") fields[2] = value;
                ws();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect('}', "',' or '}'");
                break;
            }
        }
        ++count_;
        return entry_from_fields(fields[0].value_or(""), fields[1].value_or(""), fields[2].value_or(""));
    }

    // "name", "model" and "ip" take strings or null; other keys are ignored
    // whatever they hold.
    std::optional<std::string> value_for(const std::string& key) {
        bool ours = key == "name" || key == "model" || key == "ip";
        char c = peek();
        if (c == '"') return string();
        // substr shortens itself near the end of the text, so this cannot read past it. A longer
        // word such as "nullx" passes here but fails in object(), which then finds neither a comma
        // nor a closing brace.
        if (s_.substr(i_, 4) == "null") {
            i_ += 4;
            return std::nullopt;
        }
        if (ours)
            throw UsageError("entry " + std::to_string(count_) + ": \"" + key + "\" must be a string or null");
        skip_value();
        return std::nullopt;
    }

    // A value under a key the command has no use for.  The containers it
    // is inside are kept on a stack of their closing brackets, not on the
    // machine stack, so no nesting can overflow it; nesting deeper than
    // anyone writes by hand is refused.
    void skip_value() {
        // For {"a":[1,{}]} the stack grows to "}" and then "}]"; 1 and the empty object are whole
        // values that leave it alone, then ']' and '}' each pop one, and the empty stack ends the
        // skip. Blanks have been skipped each time the outer loop starts.
        std::string closers;
        for (;;) {
            // At the start of a value.
            char c = peek();
            if (c == '{' || c == '[') {
                // Checked before the bracket is consumed, so the stack never exceeds kMaxJsonDepth
                // characters; an empty container at that depth is refused too.
                if (closers.size() == kMaxJsonDepth)
                    fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
                const char close = c == '{' ? '}' : ']';
                ++i_;
                ws();
                if (peek() != close) {
                    closers += close;
                    if (close == '}') key();
                    continue;  // to the container's first value
                }
                ++i_;  // an empty container is a whole value
            } else {
                skip_scalar();
            }
            // A value is complete: on to the next one in its container, or
            // out of every container it closes.
            for (;;) {
                if (closers.empty()) return;
                ws();
                if (peek() == ',') {
                    ++i_;
                    ws();
                    // In an object a comma must be followed by another key, in a list directly by
                    // a value; the innermost closer tells which one this is.
                    if (closers.back() == '}') key();
                    break;
                }
                expect(closers.back(), closers.back() == '}' ? "',' or '}'" : "',' or ']'");
                closers.pop_back();
            }
        }
    }

    // A key and its colon inside an object being skipped, up to the value.
    void key() {
        ws();
        if (peek() != '"') fail("expected a key");
        // The text of the key is dropped, but it is still read in full so that a bad escape in it
        // is reported.
        string();
        ws();
        expect(':', "':'");
        ws();
    }

    void skip_scalar() {
        // A number is taken as any run of number characters, since its value is not used. The NUL
        // test matters because strchr also finds the terminator of its list and would otherwise
        // accept a NUL in the text.
        char c = peek();
        if (c == '"') {
            string();
        } else if (s_.substr(i_, 4) == "true" || s_.substr(i_, 4) == "null") {
            i_ += 4;
        } else if (s_.substr(i_, 5) == "false") {
            i_ += 5;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            while (i_ < s_.size() && s_[i_] != '\0' && std::strchr("+-0123456789.eE", s_[i_])) ++i_;
        } else {
            fail("expected a value");
        }
    }

    // Writes one code point in one to four bytes, the first carrying the length and the others six
    // bits each. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates
    // must be ruled out by the caller.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    unsigned hex4() {
        // One check for all four digits, so the loop can index without testing. The position is
        // just past the 'u' on entry and past the last digit on return.
        if (i_ + 4 > s_.size()) fail("bad \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("bad \\u escape");
        }
        return v;
    }

    std::string string() {
        // Callers have already seen the quote with peek(); nothing here checks it.
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("unterminated string");
            char c = s_[i_++];
            if (c == '"') break;
            // The cast is needed where char is signed: bytes of a multi-byte character would be
            // negative there and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated string");
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // Characters above U+FFFF arrive as two escapes. D83D followed by DE00 gives
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        std::size_t save = i_;
                        i_ += 2;
                        unsigned lo = hex4();
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            // The second escape was not a low half, so it is given back. The first
                            // is still a lone surrogate and is refused below, with the offset
                            // pointing just behind it.
                            i_ = save;
                        }
                    }
                    // No summary file can hold a lone surrogate, whatever
                    // byte it might once have stood for: refused here, before
                    // the run, rather than half-way through the report.
                    if (cp >= 0xD800 && cp <= 0xDFFF) {
                        fail("a lone surrogate is not text");
                    } else {
                        put_utf8(out, cp);
                    }
                    break;
                }
                default: fail("bad escape");
            }
        }
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t count_ = 0;
};

// One CSV record (RFC 4180 quoting); false at end of input.
bool csv_record(std::string_view s, std::size_t& i, std::vector<std::string>& fields) {
    // `i` is the caller's cursor and moves past the record with its line end. Input that ends in a
    // line break therefore gives no extra empty record, while a last line without one is still
    // returned.
    fields.clear();
    if (i >= s.size()) return false;
    std::string field;
    bool quoted = false;
    for (;;) {
        if (i >= s.size()) {
            if (quoted) throw UsageError("bad CSV: unterminated quoted field");
            fields.push_back(std::move(field));
            return true;
        }
        char c = s[i++];
        if (quoted) {
            if (c == '"') {
                // Two quotes inside a quoted field stand for one: "a ""b""",c gives the fields a
                // "b" and c. Commas and line breaks are plain text until the closing quote.
                if (i < s.size() && s[i] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty()) {
            // A quote opens quoting only while the field is still empty; later in an unquoted
            // field it is an ordinary character.
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n' || c == '\r') {
            // CR LF counts as one line end, otherwise the LF would come back as a blank record. A
            // CR alone ends a record as well.
            if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
            fields.push_back(std::move(field));
            return true;
        } else {
            field += c;
        }
    }
}

std::vector<analysis::EnableFailedAp> parse_csv(std::string_view s) {
    std::size_t i = 0;
    std::vector<std::string> fields;
    if (!csv_record(s, i, fields)) throw UsageError("bad CSV: no header row");
    // -1 marks a column the header lacks. Header names must match exactly, case included; columns
    // may stand in any order, others are ignored, and of two with the same name the last counts.
    int col[3] = {-1, -1, -1};
    const char* names[3] = {"name", "model", "ip"};
    for (std::size_t c = 0; c < fields.size(); ++c)
        for (int k = 0; k < 3; ++k)
            if (fields[c] == names[k]) col[k] = static_cast<int>(c);
    if (col[0] < 0) throw UsageError("bad CSV: the header has no \"name\" column");
    std::vector<analysis::EnableFailedAp> out;
    // The header is row 1, so the first record after it is row 2 in messages. Blank lines count
    // too, but a quoted field with line breaks inside is still one row.
    std::size_t row = 1;
    while (csv_record(s, i, fields)) {
        ++row;
        if (fields.size() == 1 && fields[0].empty()) continue;  // blank line
        // A record shorter than the header gives empty text for the columns it lacks instead of an
        // error.
        auto at = [&](int k) -> std::string_view {
            return col[k] >= 0 && static_cast<std::size_t>(col[k]) < fields.size() ? std::string_view(fields[col[k]])
                                                                                  : std::string_view();
        };
        for (int k = 0; k < 3; ++k)
            if (!valid_utf8(at(k))) throw UsageError("bad CSV: row " + std::to_string(row) + " is not UTF-8");
        out.push_back(entry_from_fields(at(0), at(1), at(2)));
    }
    return out;
}

}  // namespace

// Name and model get a placeholder when empty, but the ip stays empty.
analysis::EnableFailedAp entry_from_fields(std::string_view name, std::string_view model, std::string_view ip) {
    return {name.empty() ? "UNKNOWN" : std::string(name), model.empty() ? "UNKNOWN" : std::string(model),
            std::string(ip)};
}

analysis::EnableFailedAp parse_entry_argument(std::string_view arg) {
    // Bytes that are not UTF-8 could never be written to the summary file:
    // refused now, before anything is, as an entry file's are.
    if (!valid_utf8(arg))
        throw UsageError("--enable-failed '" + report::terminal_text(arg) + "': not UTF-8 text");
    // Only the first two commas separate: "ap7,m2,x,y" gives the name "ap7", the model "m2" (6 - 3
    // - 1 = 2 characters) and "x,y" as the ip. Blanks are kept, and missing parts are left empty.
    std::size_t c1 = arg.find(',');
    std::string_view name = arg.substr(0, c1), model, ip;
    if (c1 != std::string_view::npos) {
        std::size_t c2 = arg.find(',', c1 + 1);
        model = arg.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        if (c2 != std::string_view::npos) ip = arg.substr(c2 + 1);
    }
    return entry_from_fields(name, model, ip);
}

std::vector<analysis::EnableFailedAp> parse_entries(std::string_view text, EntryFormat format) {
    // Left in place, the mark would stick to the first CSV heading, so that "name" is not found,
    // and would stand where JSON expects '['.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // editors write a byte-order mark
    if (format == EntryFormat::csv) return parse_csv(text);
    // The whole text is checked up front for JSON; parse_csv checks the fields it uses, so that it
    // can name the row.
    if (!valid_utf8(text)) throw UsageError("the file is not UTF-8 text");
    return Json(text).entries();
}

namespace {

// Closes the descriptor on every way out of read_capped, including its many throws.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) sys::close(fd);
    }
};

std::string too_large(std::size_t cap, std::string_view of) {
    // The shift divides by 1048576 and rounds down, so a cap of 4194304 bytes is shown as 4 MiB.
    return "larger than " + std::to_string(cap >> 20) + " MiB, which no list of " + std::string(of) + " is";
}

}  // namespace

std::string read_capped(std::string_view option, const std::string& path, std::size_t cap, std::string_view of,
                        bool dash_is_stdin) {
    // Builds the error without throwing it. errno is passed as an argument, so it is read before
    // the message is put together.
    auto cannot = [&](int err) {
        return UsageError(std::string(option) + ": cannot read " + path + ": " + std::strerror(err));
    };
    // The system call takes a NUL-terminated name, so a path with a NUL inside would stand for a
    // shorter, different one.
    if (sys::has_nul(path)) throw cannot(EINVAL);
    Fd f;
    // "-" is standard input, when the caller takes it so; it stays open.
    const bool standard_input = dash_is_stdin && path == "-";
    // A duplicate is taken because the guard closes whatever it holds, and standard input itself
    // has to stay open.
    f.fd = standard_input ? ::dup(STDIN_FILENO) : sys::open(path, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) throw cannot(errno);
    struct stat st {};
    if (sys::fstat(f.fd, st) != 0) throw cannot(errno);
    if (S_ISDIR(st.st_mode)) throw cannot(EISDIR);
    // Refuses a large regular file before reading any of it. Pipes report no useful size and a
    // file may grow meanwhile, so the loop counts as well.
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > cap)
        throw UsageError(std::string(option) + " " + path + ": " + too_large(cap, of));
    std::string text;
    std::size_t used = 0;
    for (;;) {
        if (used > cap) throw UsageError(std::string(option) + " " + path + ": " + too_large(cap, of));
        // The buffer stops at cap + 1, and that one extra byte is what reveals an oversized input.
        // With a cap of 100000 it grows to 65536 and then 100001: exactly 100000 bytes leave room
        // for one more read, which returns 0, while one byte more trips the check above. Growing
        // when full also keeps the read length above 0, as a read of no bytes would look like the
        // end.
        if (used == text.size()) text.resize(std::min(std::max<std::size_t>(text.size() * 2, 65536), cap + 1));
        ssize_t got = sys::read(f.fd, text.data() + used, text.size() - used);
        if (got < 0) throw cannot(errno);
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    // Cuts off the part of the buffer that was never filled.
    text.resize(used);
    return text;
}

std::vector<analysis::EnableFailedAp> read_entry_file(const std::string& path) {
    const std::string text = read_capped("--enable-failed-file", path, kMaxEntryFileSize, "APs", false);
    // Compares the end of the path with ASCII capitals lowered, so ".JSON" matches too; `ext`
    // itself must be given in lower case.
    auto ends = [&](std::string_view ext) {
        if (path.size() < ext.size()) return false;
        for (std::size_t k = 0; k < ext.size(); ++k) {
            char c = path[path.size() - ext.size() + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != ext[k]) return false;
        }
        return true;
    };
    EntryFormat format;
    if (ends(".json")) {
        format = EntryFormat::json;
    } else if (ends(".csv")) {
        format = EntryFormat::csv;
    } else {
        // With neither extension the first character that is not blank decides: '[' means JSON,
        // anything else CSV, as does an empty file. A byte-order mark is not blank, so the search
        // starts again behind it.
        std::size_t first = text.find_first_not_of(" \t\r\n");
        if (std::string_view(text).substr(0, 3) == "\xEF\xBB\xBF") first = text.find_first_not_of(" \t\r\n", 3);
        format = first != std::string::npos && text[first] == '[' ? EntryFormat::json : EntryFormat::csv;
    }
    // The parsers see only text, so the option and path are added here. Errors from read_capped
    // already name both, which is why that call stands outside the try.
    try {
        return parse_entries(text, format);
    } catch (const UsageError& e) {
        throw UsageError("--enable-failed-file " + path + ": " + e.what());
    }
}

}  // namespace quarnel::command
