// Instants as the store keeps them: "2026-12-22T14:13:00.123456789Z", which
// sorts as text and which SQLite's date functions read.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel::store {

// Appends the UTC time `ns` nanoseconds after the epoch, with `digits`
// (0 to 9) digits of the second's fraction.
void append_utc_text(std::string& out, std::int64_t ns, int digits);

}  // namespace quarnel::store
