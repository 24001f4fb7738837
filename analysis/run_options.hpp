// How one analysis runs: its threads, what its records keep, and the
// command's limits.  Plain values: what a run is told as it goes is the
// observer's (analysis/observer.hpp).
#pragma once

#include <cstddef>

#include "extract/reader.hpp"
#include "threads/standing_crew.hpp"

namespace quarnel::analysis {

// The read-ahead pool's threads, as a caller that runs several analyses in
// turn keeps them (RunOptions::readers).
using Readers = threads::StandingCrew;

struct RunOptions {
    // Logs read and extracted at once; 1 keeps everything on the calling thread.
    unsigned jobs = 1;
    // Whether the facts' positions carry line numbers.  Counting lines is a
    // pass over each log up to its last marker: a run whose outputs show no
    // line numbers (the module's) does not pay for it.
    bool line_numbers = true;
    // Whether each AP keeps the lines that decided its facts (line_text):
    // set only when an output shows them (the command's page and run
    // store), so nothing else pays for them.
    bool keep_lines = false;
    // With workers, the most logs read ahead of the one the loop takes
    // next, 0 for no bound.  The logs past the bound wait as names only, with
    // no room made for their records yet, and the workers stay within a few
    // hundred logs of a loop held up by its trace.
    std::size_t read_ahead = 0;

    // The command's limits.  The module leaves them all off and reads as it
    // always has.
    //
    // How each log is read: regular files only, up to a size.
    extract::ReadLimits read;
    // The most bytes of log that the worker threads hold at once, 0 for no
    // bound.  A log that would go past it waits until the logs being read
    // make room; a log alone always goes ahead.
    std::size_t max_bytes_in_flight = 0;
    // With workers: they read regular files only, looked up first, and hand
    // any other log back unopened, to be read on the calling thread when its
    // turn comes, with that thread's host, as a run on one thread reads it.
    // The module's choice: a FIFO's read waits for a writer, and that wait
    // must let the host's other threads run and its signal handlers act.
    bool others_on_caller = false;
    // With workers: the records' storage in large pages, where the system
    // gives them on request.  A large site's records then cost a page fault
    // a few thousand APs instead of one every few; a small site's take a
    // large page, up to 2 MB of resident memory.  The command's choice: the
    // module leaves its host's memory as it would be.
    bool large_pages = false;
    // With workers: the threads that read, kept by the caller across runs
    // (started by the first run that needs them, `jobs` of them); null for
    // threads of this run's own, started and joined with it.
    Readers* readers = nullptr;
};

}  // namespace quarnel::analysis
