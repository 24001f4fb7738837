// The APs that failed to enter enable mode, as the command takes them:
// "NAME[,MODEL[,IP]]" arguments and JSON or CSV files.  Missing or empty
// values take the same defaults as the module's intake.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fleet.hpp"

namespace quarnel::command {

// A malformed entry or file; the message names the problem.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

analysis::EnableFailedAp entry_from_fields(std::string_view name, std::string_view model, std::string_view ip);

// "NAME[,MODEL[,IP]]": split at the first two commas.  Throws UsageError
// for an argument that is not UTF-8.
analysis::EnableFailedAp parse_entry_argument(std::string_view arg);

// The most bytes an entry file may hold: a list of APs is a few kilobytes,
// and a file that is not one (a link to a device, say) must not fill memory.
inline constexpr std::size_t kMaxEntryFileSize = std::size_t{16} << 20;

// How deep a JSON value under a key of no use to the command may nest.
inline constexpr std::size_t kMaxJsonDepth = 1000;

enum class EntryFormat { json, csv };

// The entries of a file's text (a leading byte-order mark is skipped).
// JSON: a list of objects with the keys "name", "model" and "ip" (strings
// or null); CSV: a header that names the columns, then one AP a row.  Every
// value taken is UTF-8 text: a lone surrogate or a byte that is not UTF-8 is
// refused, since no summary file could hold it.  Throws UsageError only.
std::vector<analysis::EnableFailedAp> parse_entries(std::string_view text, EntryFormat format);

// The entries of the file at `path` (which may be a pipe: it is read to its
// end, up to kMaxEntryFileSize); JSON or CSV by the extension .json/.csv,
// else JSON when the first non-blank character is "[".  Throws UsageError,
// or Interrupted when a stop signal cuts a wait for the file short.
std::vector<analysis::EnableFailedAp> read_entry_file(const std::string& path);

// The whole file at `path`, read to its end however it comes (a pipe from a
// generator, say; "-" is standard input if `dash_is_stdin`), but never more than `cap` bytes:
// a list of `of` ("APs") is small, and a file that is none (a link to a
// device) must not fill memory.  Throws UsageError naming `option`.
std::string read_capped(std::string_view option, const std::string& path, std::size_t cap, std::string_view of,
                        bool dash_is_stdin);

}  // namespace quarnel::command
