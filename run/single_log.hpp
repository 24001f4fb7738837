// Explaining single logs: each read and judged exactly as the analysis
// reads and judges it, with the text of every deciding line kept.
#pragma once

#include <string>

#include "extract/reader.hpp"
#include "report/explanation.hpp"

namespace quarnel::run {

// Throws OsError (or ValueError for a path with a NUL byte) when the log
// cannot be read; a fact whose reading raises is reported in the result.
// `limits` as the analysis' (the command's bounds on what it reads).
report::Explanation explain_log(const std::string& path, const extract::ReadLimits& limits = {});

}  // namespace quarnel::run
