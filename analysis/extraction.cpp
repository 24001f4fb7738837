#include "analysis/extraction.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "analysis/evaluate.hpp"
#include "analysis/facts_stream.hpp"
#include "sys/errors.hpp"
#include "extract/extractors.hpp"
#include "extract/markers.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::analysis {

namespace {

// Turns the extractors' marker offsets into positions.  One forward count of
// line feeds, up to the last marker only, serves all ten.
void locate(std::string_view text, const std::array<std::size_t, kFactCount>& offsets, Facts& facts, bool lines) {
    std::array<std::size_t, kFactCount> order;
    std::size_t n = 0;
    for (std::size_t i = 0; i < kFactCount; ++i)
        if (offsets[i] != std::string_view::npos) order[n++] = i;
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
              [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    std::size_t counted_to = 0, line = lines ? 1 : 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t off = offsets[order[k]];
        if (lines) line += quarnel::text::count_line_feeds(text.data() + counted_to, off - counted_to);
        counted_to = off;
        facts.where[order[k]] = Position{off, line};
    }
}

// The ten extractors over one text, each starting at its marker's first
// place as the scan found it.
void read_facts_at(std::string_view text, const extract::FirstMarkers& first, Facts& facts, bool& identity_done,
                   bool line_numbers) {
    std::array<std::size_t, kFactCount> at;
    at.fill(std::string_view::npos);
    auto slot = [&](Fact f) { return &at[static_cast<std::size_t>(f)]; };
    facts.hostname = extract::ap_hostname_from_run_header(text, first, slot(Fact::hostname));
    facts.model = extract::ap_model_from_log(text, first, slot(Fact::model));
    facts.ip = extract::ap_ip_from_run_header(text, first, slot(Fact::ip));
    identity_done = true;

    facts.cnss = extract::cnssdaemon_log_present(text, first, slot(Fact::cnss));
    facts.primary = extract::primary_version_check(text, first, slot(Fact::primary_image));
    facts.backup = extract::backup_version_check(text, first, slot(Fact::backup_image));
    facts.boot = extract::current_boot_partition(text, first, slot(Fact::boot_partition));
    facts.integrity_failed = extract::image_integrity_failed(text, first, slot(Fact::integrity));
    try {
        facts.part2_free = within(Op::part2_free, [&] { return extract::part2_mem_available_mb(text, first, slot(Fact::part2_free)); });
        facts.part1_free = within(Op::part1_free, [&] { return extract::part1_mem_available_mb(text, first, slot(Fact::part1_free)); });
    } catch (...) {
        // A number that cannot be read ends the analysis; whoever explains
        // the log still learns where everything read so far stood.
        locate(text, at, facts, line_numbers);
        throw;
    }
    locate(text, at, facts, line_numbers);
}

// What a thread keeps from one log to the next: the read buffer, a few
// pieces large unless a log kept a long stretch pending.  Worker threads keep
// one of up to kKept bytes (a larger one goes back after its log, so that
// idle workers hold no more than that); the thread that runs a whole
// analysis keeps its buffer, whatever its size, until the analysis ends.
struct Kept {
    static constexpr std::size_t kKept = 8 * 1024 * 1024;
    extract::ReadBuffer buffer;
    bool busy = false;
};
thread_local Kept t_kept;
thread_local unsigned t_keep_all = 0;  // open KeepBuffers scopes

}  // namespace

KeepBuffers::KeepBuffers() noexcept { ++t_keep_all; }

KeepBuffers::~KeepBuffers() {
    if (--t_keep_all == 0 && !t_kept.busy) t_kept.buffer.release();
}

void read_facts(std::string_view text, Facts& facts, bool& identity_done, bool line_numbers) {
    read_facts_at(text, extract::first_markers(text), facts, identity_done, line_numbers);
}

Extraction extract_evidence(const FoundFile& file, const extract::ReadLimits& limits, bool line_numbers,
                            bool keep_lines) {
    return extract_evidence(FoundFile(file), limits, line_numbers, keep_lines);
}

Extraction extract_evidence(FoundFile&& file, const extract::ReadLimits& limits, bool line_numbers, bool keep_lines) {
    Extraction out;
    out.ap.file = std::move(file);
    extract_into(out.ap, out.error, out.identity_done, limits, line_numbers, keep_lines);
    return out;
}

void extract_into(AnalysedAp& ap, std::exception_ptr& error, bool& identity_done, const extract::ReadLimits& limits,
                  bool line_numbers, bool keep_lines) noexcept {
    const std::string& path = ap.file.fp;
    // The thread's buffer, unless it is in use further up this same thread
    // (a host's signal handler, run while a read waited, that started an
    // analysis of its own): then one for this log alone.
    Kept own;
    Kept& kept = t_kept.busy ? own : t_kept;
    kept.busy = true;
    struct Done {
        Kept& k;
        ~Done() {
            k.busy = false;
            if (t_keep_all == 0 && k.buffer.capacity() > Kept::kKept) k.buffer.release();
        }
    } done{kept};
    try {
        // Each extractor would read the file anew; the log is read once here,
        // a piece at a time, and every extractor reads its facts from the
        // pieces as they pass (see facts_stream.hpp), which gives the same
        // results for a file that does not change meanwhile.  A read error
        // is the first extractor's.
        FactStream facts(line_numbers, keep_lines);
        extract::Log log = within(Op::hostname, [&] {
            return within(Op::read_log, [&] {
                return extract::read_log(path, limits, kept.buffer, facts,
                                         {ap.file.listed_regular, ap.file.dir, ap.file.fn.c_str()});
            });
        });
        facts.finish(ap.facts, identity_done);
        ap.verdict = judge(ap.facts);
        ap.key_hash = partition_key_hash(ap.name(), ap.ip());
        if (keep_lines) ap.line_text = facts.take_line_texts();
        ap.file.size = log.file_size();
        ap.file.mtime_ns = log.mtime_ns();
    } catch (...) {
        error = std::current_exception();
    }
    ap.file.dir = -1;  // the walk's, for the open alone: the record outlives it
}

}  // namespace quarnel::analysis
