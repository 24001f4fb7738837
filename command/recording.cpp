#include "command/recording.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "analysis/walk.hpp"
#include "report/explanation.hpp"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::command {

namespace {

void say(const AnalyseRequest& r, const char* what, const char* after) {
    std::fprintf(stderr, "quarnel: %s--db %s: %s%s\n", r.site_tag.c_str(),
                 report::terminal_text(store::shown_location(r.db_path)).c_str(), what, after);
}

// The collecting host, recorded beside the directory: the same site may be
// collected on several.
std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

}  // namespace

std::string folder_name(const std::string& log_dir) {
    std::string_view given(log_dir);
    while (given.size() > 1 && given.back() == '/') given.remove_suffix(1);
    std::size_t slash = given.rfind('/');
    std::string_view last = slash == std::string_view::npos ? given : given.substr(slash + 1);
    if (!last.empty() && last != "." && last != "..") return std::string(last);
    // "." and "..": the directory the walk will list, which the file
    // system names (a ".." after a link leads to the link's target's parent).
    std::string where = log_dir;
    if (char* real = ::realpath(log_dir.c_str(), nullptr)) {
        where = real;
        std::free(real);
    } else {
        where = analysis::absolute_path(log_dir);
    }
    std::size_t at = where.rfind('/');
    return at == std::string::npos ? where : where.substr(at + 1);
}

std::unique_ptr<RunStore> open_run_store(const AnalyseRequest& request) {
    try {
        auto s = std::make_unique<RunStore>();
        s->store = store::open_store(request.db_path, store::Access::record, request.db_wait_ms);
        s->recorder = std::make_unique<store::Recorder>(*s->store, request.jobs);
        return s;
    } catch (const store::StoreError& e) {
        say(request, e.what(), "; nothing was run");
    } catch (const std::bad_alloc&) {
        say(request, "out of memory", "; nothing was run");
    }
    return nullptr;
}

void keep_until_exit(std::unique_ptr<RunStore> store) noexcept {
    // The connection is closed (an SQLite file's last one removes the
    // emptied log beside it); the rows are left for the exit.
    store->store.reset();
    // Reachable to the end, so no leak checker calls it lost.
    [[maybe_unused]] static RunStore* const kept = store.release();
}

int record_run(RunStore& store, const run::Result& result, const AnalyseRequest& request, int status,
               std::int64_t* run_id) {
    store::RunOutcome outcome;
    outcome.tool_version = QUARNEL_VERSION;
    // A server's password never goes into the record.
    outcome.arguments.reserve(request.arguments.size());
    for (const std::string& a : request.arguments)
        outcome.arguments.push_back(a.starts_with("--db=") ? "--db=" + store::shown_location(a.substr(5))
                                                           : store::shown_location(a));
    outcome.summary_file = result.summary_file;
    outcome.banner_time = result.banner_time;
    outcome.site = request.site.empty() ? folder_name(request.log_dir) : request.site;
    outcome.host = host_name();
    outcome.exit_status = status;
    try {
        const std::int64_t id = store.recorder->commit(result.fleet, outcome);
        if (run_id) *run_id = id;
        return status;
    } catch (const store::StoreError& e) {
        if (e.kind() == store::StoreError::unsure) {
            say(request, ("the run's record was sent, but its commit was not confirmed: " + std::string(e.what())).c_str(),
                "; the report was written; 'quarnel runs' on the database tells whether it holds the run");
            return kNotRecorded;
        }
        say(request, ("the run could not be recorded: " + std::string(e.what())).c_str(),
            "; the report was written, the database is as it was");
    } catch (const std::bad_alloc&) {
        say(request, "the run could not be recorded: out of memory",
            "; the report was written, the database is as it was");
    }
    return kNotRecorded;
}

}  // namespace quarnel::command
