// Values in the forms a PostgreSQL server takes them: a text parameter, and
// a field of COPY's text format.
//
// A server's text holds valid UTF-8 without NUL.  The analysis's texts are
// valid UTF-8 already (a log's undecodable bytes are dropped), but a log
// line may hold a NUL, and a path is the file system's bytes: whatever the
// server cannot hold goes in as U+FFFD, one per byte, so a run is never
// refused for a name.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::store {

// True when `v` goes to the server as it is.
bool server_can_hold(std::string_view v);

// `v` as the server can hold it (itself when server_can_hold).
std::string server_text(std::string_view v);

// Appends `v` as one field of a COPY text row: backslash, tab, newline and
// carriage return escaped, so no value can end its field or its row.
void append_copy_field(std::string& out, std::string_view v);

// Appends the field for SQL NULL.
inline void append_copy_null(std::string& out) { out += "\\N"; }

}  // namespace quarnel::store
