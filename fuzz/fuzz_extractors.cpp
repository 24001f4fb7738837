// Fuzz target for the ten extractors, all run on the decoded text of one
// arbitrary input, as the driver runs them on one read.
//
// What is checked is what the binding relies on when it turns the results
// into interpreter objects: a Reading is a value with its flag or nothing, a
// text is valid UTF-8 (the binding builds str objects from it without a
// decoder that could fail), a free-space number is a float the host could
// have produced, and the only exception that leaves an extractor is the
// free-space ValueError, whose message the host's float() would give.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "extract/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/reader.hpp"

namespace {

namespace ex = quarnel::extract;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_extractors: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

bool continuation(unsigned char c) { return (c >> 6) == 2; }

// A strict UTF-8 check of its own, from code point values: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char lead = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead >> 5) == 0x6) {
            len = 2, cp = lead & 0x1F;
        } else if ((lead >> 4) == 0xE) {
            len = 3, cp = lead & 0x0F;
        } else if ((lead >> 3) == 0x1E) {
            len = 4, cp = lead & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if (!continuation(c)) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A text the extractor stripped: no white space left at either end (checked
// for the ASCII blanks; the Unicode ones are the text tables' business).
bool stripped(std::string_view s) { return s.empty() || (!ascii_space(s.front()) && !ascii_space(s.back())); }

// A text cut out of one line of the log.
void check_line_text(std::string_view text, std::string_view s, const char* what) {
    check(valid_utf8(s), what);
    check(!contains(s, "\n"), what);
    check(contains(text, s), what);
}

void check_free_space(std::string_view text, ex::Reading<double> (*fn)(std::string_view), const char* name) {
    try {
        ex::Reading<double> r = fn(text);
        if (!r) return;
        auto [mb, low] = *r;
        if (std::isnan(mb) || mb < 0) {
            std::fprintf(stderr, "%s gave %g\n", name, mb);
            fail("free space is NaN or negative");
        }
        check(low == (mb < 80.0), "the low flag is not (free space < 80)");
    } catch (const quarnel::ValueError& e) {
        // float() on a run of digits and full stops that is no number: more
        // than one full stop, or no digit at all.
        constexpr std::string_view kLead = "could not convert string to float: '";
        std::string_view msg = e.what();
        if (msg.size() < kLead.size() + 2 || msg.substr(0, kLead.size()) != kLead || msg.back() != '\'') {
            std::fprintf(stderr, "%s raised ValueError(%s)\n", name, e.what());
            fail("free-space ValueError message has the wrong form");
        }
        std::string_view run = msg.substr(kLead.size(), msg.size() - kLead.size() - 1);
        std::size_t dots = 0, digits = 0;
        for (char c : run) {
            if (c == '.') ++dots;
            else if (c >= '0' && c <= '9') ++digits;
            else fail("free-space ValueError quotes something other than digits and full stops");
        }
        check(dots > 1 || digits == 0, "free-space ValueError for a run that is a valid number");
        check(contains(text, run), "free-space ValueError quotes text the log does not hold");
    }
}

void run_all(std::string_view text) {
    if (auto host = ex::ap_hostname_from_run_header(text)) {
        check_line_text(text, *host, "host name");
        check(!host->empty() && !contains(*host, "'"), "host name empty or holding a quote");
        check(contains(text, "hostname='" + *host + "'"), "host name not quoted in the log");
    }

    std::string ip = ex::ap_ip_from_run_header(text);
    check(valid_utf8(ip), "IP address is not valid UTF-8");
    if (!ip.empty())
        check(contains(text, "p='" + ip + "'") || contains(text, "GOT IP[" + ip + "]"), "IP address not found as such");

    if (auto model = ex::ap_model_from_log(text)) {
        auto& [sig, allowed] = *model;
        check_line_text(text, sig, "model signature");
        check(stripped(sig) && !contains(sig, ","), "model signature not a stripped comma piece");
        bool member = sig == "(zr4m)" || sig == "(zr4ma)" || sig == "(zr4mb)";
        check(allowed == member, "model flag differs from membership of the three signatures");
    }

    if (ex::cnssdaemon_log_present(text)) check(contains(text, "cnssdaemon.log"), "radio daemon log without its name");

    for (auto [check_fn, label] : {std::pair{&ex::primary_version_check, "AP Running Image     :"},
                                   std::pair{&ex::backup_version_check, "Backup Boot Image    :"}}) {
        ex::ImageCheck img = check_fn(text);
        if (img.buggy) check(img.image.has_value(), "a buggy flag without an image");
        if (img.image) {
            check_line_text(text, *img.image, "image text");
            check(!img.image->empty() && stripped(*img.image), "image text empty or not stripped");
        } else {
            check(!img.buggy, "a buggy flag without an image");
        }
        if (img.image) check(contains(text, label), "an image without its label");
    }

    if (auto boot = ex::current_boot_partition(text)) {
        auto& [part, part1] = *boot;
        check_line_text(text, part, "boot partition");
        check(stripped(part), "boot partition not stripped");
        check(part1 == (part == "part1"), "boot flag is not (part == \"part1\")");
    }

    check_free_space(text, &ex::part1_mem_available_mb, "part1_mem_available_mb");
    check_free_space(text, &ex::part2_mem_available_mb, "part2_mem_available_mb");

    if (ex::image_integrity_failed(text).has_value())
        check(contains(text, "show image integrity"), "an integrity verdict without its marker");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ex::Log log = ex::Log::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        run_all(log.text());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_extractors: exception escaped: %s\n", e.what());
        std::abort();
    } catch (...) {
        fail("a non-standard exception escaped");
    }
    return 0;
}
