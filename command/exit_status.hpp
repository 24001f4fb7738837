// The command's exit statuses that are not a plain verdict, and what each
// means in the operator's words, as the short result's last line says it.
// `quarnel --help` and README hold the same table.
#pragma once

#include <string_view>

namespace quarnel::command {

// The run completed, its report was written (and recorded), but one of
// its output files (the page, the JSON document) could not be: the target
// is as it was.  `quarnel report`: its page could not be written.
inline constexpr int kOutputNotWritten = 6;
inline constexpr int kPageNotWritten = kOutputNotWritten;

// The run completed but found no AP log under LOG_DIR: a wrong path or a
// collection that saved nothing, never "all is well".
inline constexpr int kNoLogFound = 7;

// Several sites in one run end with the most severe of their statuses, in
// this order: a site with no report at all (its run failed: 3; refused
// before the run: 2), then a report that was written but not recorded (5)
// or without an output file (6), then the verdicts, work to do first (1),
// then doubt (4, 7), then all is well (0).  A scheduler that looks at the
// status alone thus hears of any failure before any verdict, and of any
// AP to recover before any doubt.
constexpr int severity(int status) {
    switch (status) {
        case 3: return 7;
        case 2: return 6;
        case 5: return 5;
        case kOutputNotWritten: return 4;
        case 1: return 3;
        case 4: return 2;
        case kNoLogFound: return 1;
        default: return 0;
    }
}
constexpr int most_severe(int a, int b) { return severity(b) > severity(a) ? b : a; }

// One line on what the status of a completed run tells a script.
constexpr std::string_view status_meaning(int status) {
    switch (status) {
        case 0: return "no AP needs recovery, and every verdict rests on its evidence";
        case 1: return "at least one AP needs recovery";
        case 2: return "a site could not be run (see standard error)";
        case 3: return "the run failed";
        case 4: return "no AP needs recovery, but not every verdict rests on its evidence (see standard error)";
        case 5: return "the report was written, but the run could not be recorded in the database";
        case kOutputNotWritten: return "the report was written, but an output file could not be";
        case kNoLogFound: return "no AP log was found";
        default: return "";
    }
}

}  // namespace quarnel::command
