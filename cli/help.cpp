/*
 * Holds the command's help as fixed text and hands out the part asked for. The whole help is
 * kHelp; the subcommands' own texts are private to this source and reached through help_of, which
 * maps a name to its text or to null. Nothing is computed, parsed or printed here, so the options,
 * defaults and exit statuses described agree with the code that carries them out only when both
 * are edited together. The subcommand names also stand in kCommands (cli/command_names.hpp), in
 * kHelp's usage and command lists and in kHelpHelp: a new one has to be added in each place.
 */
#include "cli/help.hpp"

namespace quarnel::cli {

// A raw string literal: quotes, backslashes and line feeds reach the reader as they stand, and a
// closing parenthesis directly followed by a double quote would end the text early. It starts
// right after the opening parenthesis, so no empty line comes first, and it ends with its own line
// feed. Usage lines, the default log size and the exit statuses are said again in the subcommands'
// texts, so a change here usually has a twin below. The severity order for several sites is not
// numeric: by it, sites ending with 1, 4 and 6 give 6, and sites ending with 1 and 4 give 1.
const char* const kHelp = R"(usage: quarnel [options] LOG_DIR...
       quarnel explain [--json] [--max-log-size SIZE] LOG...
       quarnel changes --db DB [LOG_DIR | --site NAME] [--from RUN] [--to RUN] [--json]
       quarnel runs --db DB [LOG_DIR | --site NAME] [--json]
       quarnel history --db DB AP_NAME [--json]
       quarnel report --db DB [LOG_DIR | --site NAME] [--run RUN] --html FILE
       quarnel campaign --db DB [--stale DURATION] [--site-like PATTERN] [--json]
                        [--csv FILE] [--metrics FILE] [--html FILE | --html-dir DIR]
       quarnel help [COMMAND]

Analyse the AP logs under LOG_DIR, append the report to
LOG_DIR/Status_check_results_<name of LOG_DIR>.log, as the Python module's
analyze_logs(LOG_DIR) does, and print a short result: the site, the APs
seen, the recovery entries per procedure, the unverified APs, the first APs
to act on, the summary file and what the exit status means.  LOG_DIR may
end in "/" or be "." or "..": the summary file is named after the directory
itself.  "quarnel help COMMAND" shows a subcommand's own help.

Several sites (more than one LOG_DIR, or --sites-from) are analysed one
after another in one process, with one set of worker threads: each site
gets its own summary file, its own run record (one transaction, the site
named after its directory), its own short result block and its own warnings,
each line starting with "[LOG_DIR] ".  Every site is checked before any
runs: a site that is missing, no directory or whose summary file cannot be
written is said and left out (2), and the others run; two sites of the same
name, or an output that cannot be made, stop the command with nothing run.
A site whose run fails (3) is said and the next goes on.  A directory given
twice is run once.  --json then writes one document {"sites": [each
site's document, as its own run writes it], "failed": [{"log_dir",
"exit_status"}]}, and --metrics one file with every reported site; --html,
--csv, --site and --enable-failed(-file) belong to one site and are refused.

options:
  --trace               print the module's debug trace instead of the short
                        result, byte for byte (on a terminal with control
                        characters escaped)
                          quarnel --trace logs/site-a > site-a.trace
  --quiet               print nothing on standard output (but a --json -
                        document)
                          quarnel --quiet logs/site-a
  --summary-dir DIR     append the summary file in DIR instead of LOG_DIR,
                        under the same name; checked before the run
                          quarnel --summary-dir /srv/reports /mnt/share/site-a
  --enable-failed NAME[,MODEL[,IP]]
                        an AP that failed to enter enable mode (repeatable);
                        empty MODEL or NAME means UNKNOWN, empty IP means none;
                        UTF-8 text only
                          quarnel --enable-failed 'ap-annex-07,(zr4ma),10.20.30.77' logs/site-a
  --enable-failed-file FILE
                        such APs from a JSON list of objects with the keys
                        "name", "model", "ip", or a CSV file with that header
                          quarnel --enable-failed-file enable_failed.json logs/site-a
  --json FILE           write the run as one JSON document: "summary_file",
                        "records" (one object per recovery entry) and "aps"
                        (every AP with its evidence), replaced atomically once
                        the report is written; checked before the run; "-"
                        for standard output, which sends the trace or the
                        short result to standard error
                          quarnel --quiet --json - logs/site-a
  --html FILE           write the run's report page: one self-contained HTML
                        file (cards per procedure, charts, every AP with its
                        evidence; with --db also the site's trend and the
                        changes since its previous run), replaced atomically
                        once the report is written; checked before the run
                          quarnel --quiet --html site-a.html logs/site-a
  --csv FILE            write the status table as CSV (a header row, one row
                        per AP, UTF-8; a text cell that a spreadsheet would
                        run as a formula starts with '), replaced atomically
                        once the report is written; checked before the run
                          quarnel --quiet --csv site-a.csv logs/site-a
  --metrics FILE        write the run's metrics for a node exporter's textfile
                        collector (quarnel_aps, quarnel_exposed_aps, ...,
                        labelled by site), replaced atomically after the
                        other outputs; checked before the run
                          quarnel --quiet --metrics site-a.prom logs/site-a
  --progress[=always]   show progress on standard error (only when it is a
                        terminal, unless =always)
                          quarnel --quiet --progress logs/site-a
  -j N, --jobs N        read and extract N logs in parallel (default: one per
                        core); the output is the same for every N; if fewer
                        threads can be started, the run goes on with those
                          quarnel -j 4 logs/site-a
  --db FILE|URI         record the run in the SQLite database FILE (created
                        on first use) or the PostgreSQL server of a
                        postgresql:// URI (libpq's environment and password
                        file work, so no password need be on the command
                        line), in one transaction once the report is
                        written; checked before the run starts
                          quarnel --quiet --db runs.db logs/site-a
  --site NAME           the site's name in the run store (default: the log
                        directory's own name, as the summary file is named)
  --sites-from FILE     more LOG_DIRs, one a line, in the list's order
                        (beside any LOG_DIR operands, in command line
                        order); a line is a path as it stands, spaces and
                        a CR included; empty lines are skipped, so a last
                        line feed or none is the same; "-" reads standard
                        input
                          find /srv/logs -mindepth 1 -maxdepth 1 -type d | quarnel --quiet --sites-from -
  --db-wait SECONDS     how long to wait for another process's lock on the
                        database (default 10)
  --max-log-size SIZE   the largest log read, in bytes or with K, M or G
                        (default 1G); a larger log ends the run (exit 3).
                        It also bounds the bytes of log held at once: the
                        jobs together hold at most SIZE
                          quarnel --max-log-size 4G logs/site-a
  -h, --help            show this help and exit
  --version             print the version and exit

commands (each has its own --help):
  explain   why each of some logs got its verdict, line by line
  changes   what changed between two recorded runs of a site
  runs      the recorded runs with their counts
  history   one AP over every recorded run of its site
  report    the report page of a recorded run
  campaign  every site's latest run, its changes and staleness, with totals
  help      this help, or a command's

Only regular files are read as logs: a FIFO or a device named like a log
ends the run (exit 3) without being read.  SIGINT or SIGTERM before the
report stops the run with nothing written; once the report has begun, it is
finished first.  A standard output that closes early ends the trace, not
the run.  Everything the command prints shows control characters escaped;
the summary file holds the logs' text as the module writes it.

An AP that needs no recovery while its log lacks a fact that could have
flagged it (boot partition, the target partition's free space, integrity
statuses, software banner, images of a covered model) is unverified: one
warning line each on standard error.

exit status:
  0  no AP needs recovery, and every verdict rests on its evidence
  1  at least one AP needs recovery (changes: an AP newly exposed or newly
     unverified; campaign: a site with such an AP)
  2  usage error or bad input (an unknown option or command, LOG_DIR missing
     or not a directory, a summary file, --json, --html, --csv or --metrics
     file that cannot be written, an --enable-failed that is not UTF-8, an
     --enable-failed-file that is not a valid list or larger than 16 MiB, a
     --db file that cannot be created or written, is locked past --db-wait,
     is not SQLite, damaged, not quarnel's or from a newer quarnel, a
     PostgreSQL server that cannot be reached or refuses the login, or whose
     client library cannot be loaded; for the queries also a run or AP not
     recorded); nothing is written
  3  the run failed (the error on standard error; explain: a log unreadable),
     also for a log that is not a regular file or is larger than
     --max-log-size, and for a summary file that cannot be written
  4  the run completed and no AP needs recovery, but at least one AP is
     unverified, or a directory below LOG_DIR could not be listed
  5  the run completed and its report was written, but it could not be
     recorded in the --db database (locked past --db-wait, disk full, ...);
     the database is as it was (unless a server's connection went during
     the commit itself: the message then says the run may be recorded)
  6  the run completed and its report was written (and recorded), but an
     output file (the --html page, the --json document, the --csv or
     --metrics file) could not be written (report: the page could not be
     written); the target is as it was, never half written
  7  the run completed but found no AP log under LOG_DIR (and no
     enable-mode entry needs recovery)
  130  stopped by SIGINT (see above)
  143  stopped by SIGTERM

With several sites the status is the most severe of the sites', in this
order: 3 > 2 > 5 > 6 > 1 > 4 > 7 > 0 (a site without a report first, then
a report not recorded or without an output file, then work to do, then
doubt); a signal stops the run before the current site's report, the
sites already reported staying done, and --json and --metrics are then not
written (130, 143).
)";

namespace {

// The one subcommand besides help whose usage takes no --db: it is given logs, not recorded runs,
// which is why status 3, a log that could not be read, appears here and in none of the other
// subcommands' texts. The 1G default repeats the one in kHelp and has to change with it. Option
// descriptions start after 24 characters, here as in the other option lists, so a new option needs
// the same padding, or its description on the next line when its name is too long.
constexpr const char* kExplainHelp = R"(usage: quarnel explain [--json] [--max-log-size SIZE] LOG...

For each log: every fact with the number and text of the line that decided
it, the failures and the facts they rest on, the recovery procedure and what
to do, and what the log did not show.

options:
  --json                one JSON array, one object per log
  --max-log-size SIZE   the largest log read, in bytes or with K, M or G
                        (default 1G)
  -h, --help            show this help and exit

example:
  quarnel explain logs/site-a/ap-dock-04.log

exit status: 0 every log explained; 2 usage error; 3 a log could not be read
)";

// Status 1 here is about the difference between two runs, not about the state of the later one: by
// this text, an AP exposed in both runs does not raise it, while one that became exposed or
// unverified in between does. That differs from an analysis run, where any AP needing recovery
// gives 1, so kHelp spells out the changes case beside its own meaning of 1. Keep the two wordings
// in step.
constexpr const char* kChangesHelp = R"(usage: quarnel changes --db DB [LOG_DIR | --site NAME] [--from RUN] [--to RUN] [--json]

Between the last two recorded runs of LOG_DIR's site (by default the site
of the latest run), or the runs named: the APs newly exposed, no longer
exposed, moved to another procedure, newly unverified, appeared and
disappeared.

options:
  --db FILE|URI         the store the runs were recorded in (an SQLite file
                        or a postgresql:// URI)
  --site NAME           the site, by its name in the store (instead of
                        LOG_DIR)
  --from RUN, --to RUN  the runs to compare (default: the site's latest and
                        the one before it)
  --db-wait SECONDS     how long to wait for another process's lock
  --json                one JSON document
  -h, --help            show this help and exit

example:
  quarnel changes --db runs.db logs/site-a

exit status: 0 nothing newly exposed or unverified; 1 an AP newly exposed or
newly unverified; 2 usage error, or the runs are not recorded
)";

// The exit status listed with each run is recorded data and not what this subcommand itself
// returns: listing a run that ended with 1 still counts as listed, 0. The run numbers that report
// takes with --run are looked up here, as kReportHelp tells its reader, so the listing has to go
// on showing them. LOG_DIR and --site are two ways to name one site, and the usage line's bar says
// to give one at most.
constexpr const char* kRunsHelp = R"(usage: quarnel runs --db DB [LOG_DIR | --site NAME] [--json]

The recorded runs (of LOG_DIR's site) with their exit status and counts:
APs, exposed, unverified and per procedure.

options:
  --db FILE|URI         the store the runs were recorded in (an SQLite file
                        or a postgresql:// URI)
  --site NAME           the site, by its name in the store (instead of
                        LOG_DIR)
  --db-wait SECONDS     how long to wait for another process's lock
  --json                one JSON document
  -h, --help            show this help and exit

example:
  quarnel runs --db runs.db logs/site-a

exit status: 0 listed; 2 usage error, or the site is not recorded
)";

// AP_NAME stands without brackets because it is required, and the usage line offers neither
// LOG_DIR nor --site, unlike those of changes, runs and report. An AP with no record is described
// as status 2 and not as an empty history with status 0, so a script can tell a mistyped name from
// a real answer.
constexpr const char* kHistoryHelp = R"(usage: quarnel history --db DB AP_NAME [--json]

One AP's verdict, procedure, failures and key facts over every recorded run
of every site it was seen in.

options:
  --db FILE|URI         the store the runs were recorded in (an SQLite file
                        or a postgresql:// URI)
  --db-wait SECONDS     how long to wait for another process's lock
  --json                one JSON document
  -h, --help            show this help and exit

example:
  quarnel history --db runs.db ap-dock-04

exit status: 0 shown; 2 usage error, or the AP is not recorded
)";

// --html has no brackets in the usage line, as the page is this subcommand's only output; in
// campaign the same option is optional. Two statuses cover a missing page: 2 when it cannot be
// made at the place named, 6 when the writing itself fails. kHelp makes the same split for the
// outputs of an analysis run and promises there that the target of a failed write is left as it
// was, so the three texts belong together.
constexpr const char* kReportHelp = R"(usage: quarnel report --db DB [LOG_DIR | --site NAME] [--run RUN] --html FILE

The report page of a recorded run (by default the latest, of LOG_DIR's site
when given), with the site's trend and the changes since the run before it.

options:
  --db FILE|URI         the store the runs were recorded in (an SQLite file
                        or a postgresql:// URI)
  --site NAME           the site, by its name in the store (instead of
                        LOG_DIR)
  --run RUN             the run's number (see quarnel runs)
  --html FILE           the page to write, replaced atomically
  --db-wait SECONDS     how long to wait for another process's lock
  -h, --help            show this help and exit

example:
  quarnel report --db runs.db --html site-a.html logs/site-a

exit status: 0 written; 2 usage error, no such run, or a page that cannot be
made there; 6 the page could not be written
)";

// This text contains per cent signs and a backslash, so it has to be written out as plain data:
// used as a printf format, the signs would be read as conversions. In a pattern, north-% takes in
// north-1 and north-east; site_a also matches site-a, since the underscore stands for any one
// character, and site\_a matches only the underscore itself. A --stale of 36h is a day and a half,
// against the default of 7d, which is 168h. The second usage line is indented by 24 spaces, the
// width of "usage: quarnel campaign ", so the brackets line up once printed.
constexpr const char* kCampaignHelp = R"(usage: quarnel campaign --db DB [--stale DURATION] [--site-like PATTERN]
                        [--json] [--csv FILE] [--metrics FILE]
                        [--html FILE | --html-dir DIR]

Every site's latest recorded run: host, exit status, counts, the change
since its run before (+/-exposed, +unverified; a first run's APs are all
new), STALE when older than --stale; then the totals.  --json adds each
site's most urgent APs and the exposed APs per day.

options:
  --db FILE|URI         the store the runs were recorded in
  --stale DURATION      stale past this age: a whole number with s, m, h or d
                        (default 7d)
  --site-like PATTERN   only the sites whose name matches, as SQL's LIKE,
                        case-sensitively: % any characters, _ one, \ escapes
  --json                one JSON document
  --csv FILE            the sites table as CSV, replaced atomically
  --metrics FILE        every site's latest run as node exporter metrics
  --html FILE           the campaign page, one file: the sites worst first
  --html-dir DIR        that page as DIR/index.html, each site's page beside
  --db-wait SECONDS     how long to wait for another process's lock
  -h, --help            show this help and exit

example:
  quarnel campaign --db runs.db --stale 36h --site-like 'north-%'

exit status: 0 nothing newly exposed or unverified; 1 an AP newly exposed or
unverified; 2 usage error, the store cannot be read, or an output file or
--html-dir that cannot be made (nothing written); 6 one not written
)";

// Lists the names that help_of accepts, in the order of its comparisons, help itself included. The
// form without COMMAND shows kHelp, which help_of never returns, so a caller has to choose that
// text itself before looking up a name.
constexpr const char* kHelpHelp = R"(usage: quarnel help [COMMAND]

The command's whole help, or COMMAND's own: explain, changes, runs, history,
report, campaign, help.

example:
  quarnel help explain

exit status: 0 shown; 2 no such command
)";

}  // namespace

// Looks a subcommand up by comparing whole names, case included; the view need not end in a NUL.
// The pointer returned is to a string literal, valid for the whole run and never to be freed. The
// names are distinct, so the order of the tests does not matter.
const char* help_of(std::string_view command) {
    // Only the exact word matches: "explian" and "Explain" fall through to null, as do an empty
    // word and "--help". Finding the name that a slip was meant for is the work of
    // closest_command, which gives explain for "explian", one swap away.
    if (command == "explain") return kExplainHelp;
    if (command == "changes") return kChangesHelp;
    if (command == "runs") return kRunsHelp;
    if (command == "history") return kHistoryHelp;
    if (command == "report") return kReportHelp;
    if (command == "campaign") return kCampaignHelp;
    // The short text about the help subcommand, not the whole help in kHelp.
    if (command == "help") return kHelpHelp;
    // Null means that no subcommand has this name, and a caller must test for it before printing.
    // Falling back to kHelp here would hide the unknown name, which kHelpHelp says ends with
    // status 2. A name added to kCommands without a line above would end up here as well.
    return nullptr;
}

}  // namespace quarnel::cli
