// Fuzz target for the command's entry-file parser: arbitrary bytes read as
// JSON and as CSV, as --enable-failed-file reads a file of either kind.
//
// Whatever the bytes (values nested thousands deep, fields of any length,
// escapes of every kind), the parser returns entries or throws UsageError:
// any other exception escapes this function and is reported as a crash, as
// is an overflow of the stack or a buffer.  Every entry it accepts holds
// text a summary file can take, checked here by a decoder of its own that
// works from code point values: valid UTF-8 with no surrogate, and a name
// and model that are never empty (they default to UNKNOWN).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command/entries.hpp"
#include "fuzz/utf8_oracle.hpp"

namespace {

namespace cmd = quarnel::command;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_entries: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Text a summary file can hold: valid UTF-8.
bool text_a_file_can_hold(std::string_view s) { return quarnel_fuzz::valid_utf8(s); }

void parse(std::string_view text, cmd::EntryFormat format) {
    std::vector<quarnel::analysis::EnableFailedAp> entries;
    try {
        entries = cmd::parse_entries(text, format);
    } catch (const cmd::UsageError& e) {
        check(e.what()[0] != '\0', "a refusal without a message");
        return;
    }
    for (const auto& e : entries) {
        check(!e.name.empty(), "an entry without a name");
        check(e.model.has_value() && !e.model->empty(), "an entry without a model");
        check(text_a_file_can_hold(e.name), "a name that no summary file can hold");
        check(text_a_file_can_hold(*e.model), "a model that no summary file can hold");
        check(text_a_file_can_hold(e.ip), "an address that no summary file can hold");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    parse(text, cmd::EntryFormat::json);
    parse(text, cmd::EntryFormat::csv);
    return 0;
}
