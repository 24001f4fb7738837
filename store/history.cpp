// One AP's story over every run of the sites it was recorded in, made from
// what any engine answers.
#include <unordered_map>
#include <unordered_set>

#include "store/store.hpp"

namespace quarnel::store {

std::vector<HistoryRow> history(Store& store, std::string_view name) {
    // A run that lists the name twice counts its last row (the hits come by
    // row within a run).
    std::unordered_map<std::int64_t, ApRow> seen;
    for (ApHit& hit : store.ap_in_runs(name)) seen.insert_or_assign(hit.run_id, std::move(hit.ap));
    std::vector<HistoryRow> out;
    if (seen.empty()) return out;
    std::vector<RunRow> all = store.runs(std::nullopt);
    std::unordered_set<std::string> sites;
    for (const RunRow& r : all)
        if (seen.contains(r.id)) sites.insert(r.site);
    for (RunRow& r : all) {
        if (!sites.contains(r.site)) continue;
        HistoryRow h;
        if (auto it = seen.find(r.id); it != seen.end()) h.ap = std::move(it->second);
        h.run = std::move(r);
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace quarnel::store
