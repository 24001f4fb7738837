// The command's side of the report page: the file, written whole or not at
// all, and the page's campaign view from the run store, for a live run
// (--html with --db) and for a recorded one (quarnel report).
#pragma once

#include <cstdint>
#include <string>

#include "command/jobs.hpp"
#include "report/html.hpp"
#include "store/store.hpp"

namespace quarnel::command {

// Exit status of a run that completed and was reported (and recorded) but
// whose page could not be written; `quarnel report`'s when its page cannot.
inline constexpr int kPageNotWritten = 6;

// The page's file.  A temporary file in the target's directory is made when
// it is opened, before the run, so that a directory that cannot take the
// page stops the run before anything is written; the page replaces the
// target by a rename once it is whole.  A reader of the target sees the old
// page or the new one, never a part.
class PageFile {
public:
    PageFile() = default;
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;
    ~PageFile() { abandon(); }

    // False with errno set when the page could not be written there.
    bool open(const std::string& path);
    // Writes `html` and puts it in place; false with `err` set on failure
    // (the temporary file is removed again, the target left as it was).
    bool commit(const std::string& html, int& err);
    // The run ends without a page: the temporary file goes.
    void abandon() noexcept;
    bool is_open() const noexcept { return fd_ >= 0; }

private:
    std::string path_, temp_;
    int fd_ = -1;
};

// The campaign view of the page: the site's runs up to `run_id` for the
// trend, and the changes from the run before it (as `quarnel changes`
// gives them).  Throws StoreError.
void add_campaign(report::html::Page& page, store::Store& db, std::int64_t run_id);

// quarnel report: the page of a recorded run.  Throws StoreError and
// Refused, which `query` reports (status 2).
int report_page(store::Store& db, const QueryRequest& q);

// One line on standard error for a page that could not be written.
void say_page_not_written(const std::string& path, int err, const char* after);

}  // namespace quarnel::command
