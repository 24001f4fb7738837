// quarnel explain: each log read and judged as the analysis reads and
// judges it, shown fact by fact.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command/host_words.hpp"
#include "command/jobs.hpp"
#include "command/stop.hpp"
#include "sys/errors.hpp"
#include "report/explanation.hpp"
#include "run/single_log.hpp"

namespace quarnel::command {

int explain(const ExplainRequest& o) {
    keep_log_buffers_on_the_heap(1, o.max_log_size);
    extract::ReadLimits limits;
    limits.regular_only = true;
    limits.max_size = o.max_log_size;
    std::vector<report::Explanation> done;
    int status = 0;
    // A reader that goes away takes nothing more; the status stays the
    // explanations' own.
    bool out_closed = false;
    int out_error = 0;
    // The first failed write closes this for good. EPIPE leaves out_error at 0, while another
    // errno is kept for the check at the end.
    auto out = [&](const std::string& text) {
        if (out_closed) return;
        int err = 0;
        if (!write_out(STDOUT_FILENO, text, err)) {
            out_closed = true;
            if (err != EPIPE) out_error = err;
        }
    };
    try {
        for (const std::string& path : o.logs) {
            if (stopping()) throw Interrupted();
            try {
                done.push_back(run::explain_log(path, limits));
            } catch (const Interrupted&) {
                // Needs its own handler ahead of the catch-all, which would otherwise report a
                // stop as a failed log and go on to the next one.
                throw;
            } catch (...) {
                std::fprintf(stderr, "quarnel: explain: %s\n", describe_current_exception().c_str());
                // One failed log does not end the loop, and the 3 sticks: if the second of three
                // logs fails, the first and third are still explained.
                status = 3;
                continue;
            }
            // done counts successes only, so the blank line falls between explanations and never
            // before the first, even when an earlier log failed.
            if (!o.json) out((done.size() > 1 ? "\n" : "") + report::explanation_text(done.back()));
        }
        // Catches a stop that came during the last log, before the JSON document is written.
        if (stopping()) throw Interrupted();
        if (o.json) out(report::explanations_json(done));
    } catch (const Interrupted&) {
        return stopped("");
    }
    if (out_error != 0) {
        std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", out_error, std::strerror(out_error));
        return 3;
    }
    return status;
}

}  // namespace quarnel::command
