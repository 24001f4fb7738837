// The command's two jobs, given options already parsed: analysing a log
// directory, and explaining single logs.  Each returns the exit status.
#pragma once

#include <string>
#include <vector>

#include "analysis/records.hpp"

namespace quarnel::command {

struct AnalyseRequest {
    std::string log_dir;
    std::vector<analysis::EnableFailedAp> enable_failed;
    bool json = false;
    std::string json_path;  // "-" for standard output
    bool quiet = false;
    bool progress = false;  // already decided: shown only on a terminal unless asked
    unsigned jobs = 1;
};

struct ExplainRequest {
    std::vector<std::string> logs;
    bool json = false;
};

int analyse(AnalyseRequest request);
int explain(const ExplainRequest& request);

}  // namespace quarnel::command
