// SHA-256, for the page's Content-Security-Policy: the policy names the
// hash of the page's one inline script and one inline style, so a browser
// runs those and nothing else, not even script a hostile log smuggled in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel::report {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// Standard base64 with padding, as CSP hash sources are written.
std::string base64(const std::uint8_t* data, std::size_t n);

// "sha256-<base64 digest>", a CSP hash source for `content`.
std::string csp_hash(std::string_view content);

}  // namespace quarnel::report
