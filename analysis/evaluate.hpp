// The per-AP verdict: target partition, failure codes, recovery procedure.
#pragma once

#include "analysis/fleet.hpp"

namespace quarnel::analysis {

// Judges one AP from the facts of its log alone.  Every threshold test is
// guarded by a presence test, so absent facts only make tests fail.
Verdict judge(const Facts& facts);

}  // namespace quarnel::analysis
