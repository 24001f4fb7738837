// The per-AP verdict: target partition, failure codes, recovery procedure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/records.hpp"
#include "extract/extractors.hpp"

namespace quarnel::analysis {

// What the ten extractors found in one AP log, bound as the driver binds it.
struct Evidence {
    std::string fn, fp;
    std::string ap_name;       // host name, or the file name when the log has none
    std::string ap_model_sig;  // "UNKNOWN" when the log gave no signature
    std::optional<bool> ap_model_check;
    std::string ap_ip;
    bool cnss = false;
    extract::ImageCheck primary, backup;
    std::optional<std::string> part;
    std::optional<bool> part1;
    std::optional<bool> integ_fail;
    std::optional<double> mem_mb;
    std::optional<bool> mem_low;
    std::optional<double> part1_mem_mb;
    std::optional<bool> part1_mem_low;
};

// The AP's failure list (zero to three pairs, in group order) and the
// recovery list it goes to, without touching any record.
struct Verdict {
    std::vector<FailureCode> failures;
    std::optional<std::string> special_note;
    std::optional<Recovery> recovery;
};
Verdict judge(const Evidence& ev);

// Judges the AP, writes its trace lines and records it in the fleet.
void evaluate(const Evidence& ev, Fleet& fleet, TraceSink& trace);

}  // namespace quarnel::analysis
