// The command's side of the report page: the file, written whole or not at
// all, and the page's campaign view from the run store, for a live run
// (--html with --db) and for a recorded one (quarnel report).
#pragma once

#include <cstdint>
#include <string>

#include "command/exit_status.hpp"
#include "command/jobs.hpp"
#include "command/output_file.hpp"
#include "report/html.hpp"
#include "store/store.hpp"

namespace quarnel::command {

// The page's file: written whole or not at all (see output_file.hpp).
using PageFile = OutputFile;

// The campaign view of the page: the site's runs up to `run_id` for the
// trend, and the changes from the run before it (as `quarnel changes`
// gives them).  Throws StoreError.
void add_campaign(report::html::Page& page, store::Store& db, std::int64_t run_id);

// The whole page of a recorded run with its campaign view, as `quarnel
// report` writes it.  Throws StoreError.
std::string stored_run_page(store::Store& db, const store::RunRow& run);

// quarnel report: the page of a recorded run.  Throws StoreError and
// Refused, which `query` reports (status 2).
int report_page(store::Store& db, const QueryRequest& q);

// One line on standard error for a page that could not be written.
void say_page_not_written(const std::string& path, int err, const char* after);

}  // namespace quarnel::command
