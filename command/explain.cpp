// quarnel explain: each log read and judged as the analysis reads and
// judges it, shown fact by fact.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command/host_words.hpp"
#include "command/jobs.hpp"
#include "report/explain.hpp"
#include "run/explain.hpp"

namespace quarnel::command {

int explain(const ExplainRequest& o) {
    std::vector<report::Explanation> done;
    int status = 0;
    for (const std::string& path : o.logs) {
        try {
            done.push_back(run::explain_log(path));
        } catch (...) {
            std::fprintf(stderr, "quarnel: explain: %s\n", describe_current_exception().c_str());
            status = 3;
            continue;
        }
        if (!o.json) {
            if (done.size() > 1) std::fputc('\n', stdout);
            std::string text = report::explanation_text(done.back());
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    if (o.json) {
        std::string json = report::explanations_json(done);
        std::fwrite(json.data(), 1, json.size(), stdout);
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quarnel: OSError: [Errno %d] %s\n", errno, std::strerror(errno));
        return 3;
    }
    return status;
}

}  // namespace quarnel::command
