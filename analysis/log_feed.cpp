/*
 * Builds each log's record directly in the list's next place and remembers it until link hands it
 * over, so take and link must alternate.
 */
#include "analysis/log_feed.hpp"

#include <cassert>
#include <new>
#include <utility>

#include "analysis/extraction.hpp"

namespace quarnel::analysis {

OneThreadFeed::~OneThreadFeed() {
    // Made by placement new, so destroyed by hand; the storage is not freed here.
    if (unlinked_) unlinked_->~AnalysedAp();
}

LogFeed::Taken OneThreadFeed::take(std::size_t i, FoundFile& file, ApList& aps) {
    assert(!unlinked_ && "each record taken is linked before the next");
    AnalysedAp* record = ::new (static_cast<void*>(aps.room())) AnalysedAp();
    // Noted before anything below can throw, so the destructor still finds the record.
    unlinked_ = record;
    record->file = std::move(file);
    // Taken refers to this member, so an earlier Taken's error changes here too.
    error_ = nullptr;
    bool identity_done = false;
    extract_into(*record, error_, identity_done, options_.read, options_.line_numbers, options_.keep_lines);
    if (!error_) observer_.on_worker_judged(i, *record);
    return Taken{record, error_, identity_done};
}

void OneThreadFeed::link(std::size_t, ApList& aps) {
    assert(unlinked_ && "only a record taken is linked");
    // From here the destructor leaves the record alone.
    unlinked_ = nullptr;
    aps.link();
}

}  // namespace quarnel::analysis
