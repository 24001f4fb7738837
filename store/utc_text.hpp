// Instants as the store keeps them: "2026-12-22T14:13:00.123456789Z", which
// sorts as text and which SQLite's date functions read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::store {

// Appends the UTC time `ns` nanoseconds after the epoch, with `digits`
// (0 to 9) digits of the second's fraction.
void append_utc_text(std::string& out, std::int64_t ns, int digits);

// The nanoseconds after the epoch of such a text ("2026-12-22T14:13:00Z",
// with up to nine digits of fraction); nullopt for any other text.
std::optional<std::int64_t> utc_text_ns(std::string_view text);

}  // namespace quarnel::store
