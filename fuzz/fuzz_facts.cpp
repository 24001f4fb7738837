// Fuzz target for the facts of one log: the ten readings the analysis takes
// from a decoded text in one pass, and the position it records for each.
//
// Properties: every reading equals what the extractor gives when called on
// its own (the shared pass changes nothing), and every position is honest:
// its offset points at the extractor's own marker (the run header's "<run "
// at the start of a line for the host name, "ip='", "Ip='" or "GOT IP[" for
// the address) and its line number is one more than the line feeds before
// it, counted here the slow way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "analysis/driver.hpp"
#include "analysis/facts_stream.hpp"
#include "sys/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/markers.hpp"
#include "extract/reader.hpp"

namespace {

namespace an = quarnel::analysis;
namespace ex = quarnel::extract;

[[noreturn]] void fail(const char* what, an::Fact f) {
    std::fprintf(stderr, "fuzz_facts: %s (fact %d)\n", what, static_cast<int>(f));
    std::abort();
}

bool starts_with_any(std::string_view text, std::size_t at, std::initializer_list<std::string_view> markers) {
    for (std::string_view m : markers)
        if (text.substr(at, m.size()) == m) return true;
    return false;
}

void check_position(std::string_view text, const an::Facts& facts, an::Fact f,
                    std::initializer_list<std::string_view> markers) {
    const an::Position* where = facts.at(f);
    if (!where) return;
    if (where->offset >= text.size()) fail("offset beyond the text", f);
    if (!starts_with_any(text, where->offset, markers)) fail("offset not at the marker", f);
    std::size_t line = 1;
    for (std::size_t i = 0; i < where->offset; ++i) line += text[i] == '\n';
    if (line != where->line) fail("wrong line number", f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ex::Log log = ex::Log::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view text = log.text();

    an::Facts facts;
    bool identity_done = false;
    bool threw = false;
    try {
        an::read_facts(text, facts, identity_done);
    } catch (const quarnel::ValueError&) {
        threw = true;  // a free-space number that cannot be read
    }
    if (!identity_done) fail("identity not done", an::Fact::hostname);

    if (facts.hostname != ex::ap_hostname_from_run_header(text)) fail("reading differs", an::Fact::hostname);
    if (facts.model != ex::ap_model_from_log(text)) fail("reading differs", an::Fact::model);
    if (facts.ip != ex::ap_ip_from_run_header(text)) fail("reading differs", an::Fact::ip);
    // Read as the analysis reads a log, a piece at a time with the text it
    // no longer needs dropped, the facts, their positions and the error are
    // those of the pass over the whole text, at every cut.
    // (300: pieces long enough that the reader's scan, run as it decodes,
    // and the stream's own feed each take part of every piece.)
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{300},
                            std::size_t{0}}) {
        an::FactStream stream(true);
        ex::Log::from_pieces(std::string_view(reinterpret_cast<const char*>(data), size), cut, stream);
        an::Facts got;
        bool got_identity = false, got_threw = false;
        try {
            stream.finish(got, got_identity);
        } catch (const quarnel::ValueError&) {
            got_threw = true;
        }
        if (got_threw != threw || !got_identity) fail("the streamed pass ends otherwise", an::Fact::part2_free);
        if (got.hostname != facts.hostname) fail("streamed reading differs", an::Fact::hostname);
        if (got.model != facts.model) fail("streamed reading differs", an::Fact::model);
        if (got.ip != facts.ip) fail("streamed reading differs", an::Fact::ip);
        if (got.cnss != facts.cnss) fail("streamed reading differs", an::Fact::cnss);
        if (got.primary.image != facts.primary.image || got.primary.buggy != facts.primary.buggy)
            fail("streamed reading differs", an::Fact::primary_image);
        if (got.backup.image != facts.backup.image || got.backup.buggy != facts.backup.buggy)
            fail("streamed reading differs", an::Fact::backup_image);
        if (got.boot != facts.boot) fail("streamed reading differs", an::Fact::boot_partition);
        if (got.integrity_failed != facts.integrity_failed) fail("streamed reading differs", an::Fact::integrity);
        if (got.part2_free != facts.part2_free) fail("streamed reading differs", an::Fact::part2_free);
        if (got.part1_free != facts.part1_free) fail("streamed reading differs", an::Fact::part1_free);
        for (std::size_t i = 0; i < an::kFactCount; ++i)
            if (got.where[i].offset != facts.where[i].offset || got.where[i].line != facts.where[i].line)
                fail("streamed position differs", static_cast<an::Fact>(i));
    }

    // Positions are taken once the whole pass is done; a pass that threw
    // ends the call, so its facts are never shown.
    if (threw) return 0;
    check_position(text, facts, an::Fact::hostname, {"<run "});
    check_position(text, facts, an::Fact::model, {"Korvane AP Software"});
    check_position(text, facts, an::Fact::ip, {"ip='", "Ip='", "GOT IP["});
    if ((facts.at(an::Fact::hostname) != nullptr) != facts.hostname.has_value())
        fail("a host name without its position, or the reverse", an::Fact::hostname);
    // An empty GOT IP[] is the one address that is found and yet "".
    const an::Position* ip_at = facts.at(an::Fact::ip);
    if (!facts.ip.empty() && !ip_at) fail("an address without its position", an::Fact::ip);
    if (facts.ip.empty() && ip_at && text.substr(ip_at->offset, 8) != "GOT IP[]")
        fail("a position without an address", an::Fact::ip);

    if (facts.cnss != ex::cnssdaemon_log_present(text)) fail("reading differs", an::Fact::cnss);
    auto same_image = [](const ex::ImageCheck& a, const ex::ImageCheck& b) { return a.image == b.image && a.buggy == b.buggy; };
    if (!same_image(facts.primary, ex::primary_version_check(text))) fail("reading differs", an::Fact::primary_image);
    if (!same_image(facts.backup, ex::backup_version_check(text))) fail("reading differs", an::Fact::backup_image);
    if (facts.boot != ex::current_boot_partition(text)) fail("reading differs", an::Fact::boot_partition);
    if (facts.integrity_failed != ex::image_integrity_failed(text)) fail("reading differs", an::Fact::integrity);
    if (facts.part2_free != ex::part2_mem_available_mb(text)) fail("reading differs", an::Fact::part2_free);
    if (facts.part1_free != ex::part1_mem_available_mb(text)) fail("reading differs", an::Fact::part1_free);

    // The markers found piece by piece, as a log is scanned while it is
    // read, are each marker's first place (or, for "GOT IP[", not looked for
    // when the first ip='...' gives the address), at every cut, whether the
    // reader runs the scan as it decodes or the sink only feeds it; and each
    // extractor started from them reads what it reads alone.
    struct Scan final : ex::PieceSink {
        ex::MarkerScan scan;
        bool as_decoded = false;
        std::size_t piece(std::string_view t, std::size_t base, bool more) override {
            scan.feed(t, base, more);
            return base;
        }
        ex::MarkerScan* scan_as_decoded() override { return as_decoded ? &scan : nullptr; }
    };
    for (bool as_decoded : {false, true})
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{19}, std::size_t{64}, std::size_t{300},
                            std::size_t{0}}) {
        Scan pieces;
        pieces.as_decoded = as_decoded;
        const ex::Log read = ex::Log::from_pieces(std::string_view(reinterpret_cast<const char*>(data), size), cut, pieces);
        const ex::FirstMarkers& m = pieces.scan.markers();
        for (std::size_t i = 0; i < ex::kMarkerCount; ++i) {
            if (m.at[i] == ex::FirstMarkers::kNotLookedFor) {
                if (static_cast<ex::Marker>(i) != ex::Marker::got_ip || ex::ap_ip_from_run_header(text).empty())
                    fail("a marker not looked for that was needed", an::Fact::ip);
                continue;
            }
            if (m.at[i] != ex::find(text, ex::kMarkerText[i])) fail("a marker's first place is wrong", an::Fact::hostname);
        }
        if (ex::ap_hostname_from_run_header(text, m, nullptr) != facts.hostname) fail("reading from the markers differs", an::Fact::hostname);
        if (ex::ap_model_from_log(text, m, nullptr) != facts.model) fail("reading from the markers differs", an::Fact::model);
        if (ex::ap_ip_from_run_header(text, m, nullptr) != facts.ip) fail("reading from the markers differs", an::Fact::ip);
        if (ex::cnssdaemon_log_present(text, m, nullptr) != facts.cnss) fail("reading from the markers differs", an::Fact::cnss);
        if (ex::current_boot_partition(text, m, nullptr) != facts.boot) fail("reading from the markers differs", an::Fact::boot_partition);
        if (ex::image_integrity_failed(text, m, nullptr) != facts.integrity_failed) fail("reading from the markers differs", an::Fact::integrity);
        if (ex::part2_mem_available_mb(text, m, nullptr) != facts.part2_free) fail("reading from the markers differs", an::Fact::part2_free);
        if (read.text() != text) fail("the text read in pieces differs", an::Fact::hostname);
    }

    check_position(text, facts, an::Fact::cnss, {"cnssdaemon.log"});
    check_position(text, facts, an::Fact::primary_image, {"AP Running Image     :"});
    check_position(text, facts, an::Fact::backup_image, {"Backup Boot Image    :"});
    check_position(text, facts, an::Fact::boot_partition, {"BOOT path-list:"});
    check_position(text, facts, an::Fact::integrity, {"show image integrity"});
    check_position(text, facts, an::Fact::part2_free, {"/dev/ubivol/part2"});
    check_position(text, facts, an::Fact::part1_free, {"/dev/ubivol/part1"});
    // A reading that is present was read from a line: it has a position.
    if (facts.boot && !facts.at(an::Fact::boot_partition)) fail("a reading without its position", an::Fact::boot_partition);
    if (facts.model && !facts.at(an::Fact::model)) fail("a reading without its position", an::Fact::model);
    if (facts.part2_free && !facts.at(an::Fact::part2_free)) fail("a reading without its position", an::Fact::part2_free);
    if (facts.part1_free && !facts.at(an::Fact::part1_free)) fail("a reading without its position", an::Fact::part1_free);
    if (facts.primary.image && !facts.at(an::Fact::primary_image)) fail("a reading without its position", an::Fact::primary_image);
    if (facts.backup.image && !facts.at(an::Fact::backup_image)) fail("a reading without its position", an::Fact::backup_image);
    if (facts.integrity_failed && !facts.at(an::Fact::integrity)) fail("a reading without its position", an::Fact::integrity);
    if (facts.cnss != (facts.at(an::Fact::cnss) != nullptr)) fail("daemon log found without its position, or the reverse", an::Fact::cnss);
    return 0;
}
