// The ten extractors.  Each reads one kind of evidence from the decoded text
// of one AP log; the first line that carries an extractor's marker decides.
// They are pure functions of the text, so a caller that already holds a log
// may run all ten on one read.
//
// Each takes an optional `at`: it receives the byte offset in `text` of the
// marker that decided the result (the key, label or device name of the line
// that was read), or npos when no line carried one.  A line that carries the
// marker but gives nothing usable still says where the log was looked at.
//
// Each also comes with the first places of the markers already found (see
// markers.hpp), for a caller that runs all ten on one text: it then starts
// there instead of searching from the start, with the same result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "extract/markers.hpp"

namespace quarnel::extract {

// Below this many MB of free space a partition is low on flash.
inline constexpr double kLowFlashMb = 80.0;

namespace detail {
inline void mark(std::size_t* at, std::size_t pos) {
    if (at) *at = pos;
}
}  // namespace detail

// A value with its flag; both present or both absent.
template <class T>
using Reading = std::optional<std::pair<T, bool>>;

// An image text and its buggy flag, each possibly absent.
struct ImageCheck {
    std::optional<std::string> image;
    std::optional<bool> buggy;
};

// Host name between the quotes of hostname='...' on the first run header
// ("<run " at the start of a line) that carries one.
std::optional<std::string> ap_hostname_from_run_header(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline std::optional<std::string> ap_hostname_from_run_header(std::string_view text, std::size_t* at = nullptr) {
    return ap_hostname_from_run_header(text, kNotScanned, at);
}

// The AP's address: ip='...' (or Ip='...') anywhere, else GOT IP[...], else "".
std::string ap_ip_from_run_header(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline std::string ap_ip_from_run_header(std::string_view text, std::size_t* at = nullptr) {
    return ap_ip_from_run_header(text, kNotScanned, at);
}

// Model signature from the software banner and whether the flash check covers it.
Reading<std::string> ap_model_from_log(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline Reading<std::string> ap_model_from_log(std::string_view text, std::size_t* at = nullptr) {
    return ap_model_from_log(text, kNotScanned, at);
}

// Whether a line names the radio daemon's log file together with "root".
bool cnssdaemon_log_present(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline bool cnssdaemon_log_present(std::string_view text, std::size_t* at = nullptr) {
    return cnssdaemon_log_present(text, kNotScanned, at);
}

ImageCheck primary_version_check(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline ImageCheck primary_version_check(std::string_view text, std::size_t* at = nullptr) {
    return primary_version_check(text, kNotScanned, at);
}
ImageCheck backup_version_check(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline ImageCheck backup_version_check(std::string_view text, std::size_t* at = nullptr) {
    return backup_version_check(text, kNotScanned, at);
}

// Active boot partition from the boot path list, flag true for "part1".
Reading<std::string> current_boot_partition(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline Reading<std::string> current_boot_partition(std::string_view text, std::size_t* at = nullptr) {
    return current_boot_partition(text, kNotScanned, at);
}

// Free space (MB) of a partition from its usage line, flag true below 80 MB.
// Throws ValueError for a number that cannot be read.
Reading<double> part1_mem_available_mb(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline Reading<double> part1_mem_available_mb(std::string_view text, std::size_t* at = nullptr) {
    return part1_mem_available_mb(text, kNotScanned, at);
}
Reading<double> part2_mem_available_mb(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline Reading<double> part2_mem_available_mb(std::string_view text, std::size_t* at = nullptr) {
    return part2_mem_available_mb(text, kNotScanned, at);
}

// True when one of the first six image statuses is not "Good", false when
// all six are, absent when fewer than six can be read.
std::optional<bool> image_integrity_failed(std::string_view text, const FirstMarkers& markers, std::size_t* at);
inline std::optional<bool> image_integrity_failed(std::string_view text, std::size_t* at = nullptr) {
    return image_integrity_failed(text, kNotScanned, at);
}

}  // namespace quarnel::extract
