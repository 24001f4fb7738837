// The quarnel command's options: parsed here, then handed to its jobs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/command_names.hpp"
#include "cli/help.hpp"
#include "cli/query_options.hpp"
#include "command/entries.hpp"
#include "command/host_words.hpp"
#include "command/site_list.hpp"
#include "cli/args.hpp"
#include "command/jobs.hpp"
#include "command/stop.hpp"
#include "sys/errors.hpp"
#include "sys/system.hpp"
#include "report/explanation.hpp"

#ifndef QUARNEL_VERSION
// Fallback for a build that defines no version of its own: --version then prints "quarnel 0.0.0".
// A definition given to the compiler wins.
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::cli {

using command::UsageError;
using command::parse_entry_argument;
using command::read_entry_file;
using command::read_site_list;

namespace {

// One parsed command line, from parse() or from parse_explain(), which fills only explain, logs,
// json and max_log_size. A refused value ends the process during parsing, so run() gets only
// values that passed; it moves the strings and lists out, so the object serves once.
struct Options {
    std::vector<std::string> log_dirs;
    // Kept apart from the size of log_dirs: a list that names a single directory still counts as a
    // run over several sites.
    bool sites_from = false;
    std::vector<analysis::EnableFailedAp> enable_failed;
    std::string json_path;
    // Set by both commands, but json_path goes with it for the analysis alone: there --json takes
    // a file name or "-", while for explain it is a bare flag.
    bool json = false;
    bool explain = false;
    std::vector<std::string> logs;  // explain's
    bool quiet = false;
    bool trace = false;
    bool progress = false;
    // True only for --progress=always, which shows progress even when stderr is no terminal.
    bool progress_always = false;
    // 0 means "not given", a value parse_jobs() never returns, so parse() can tell when to put the
    // machine's own thread count here.
    unsigned jobs = 0;
    std::string db_path;
    // In milliseconds, though --db-wait takes seconds: the default equals --db-wait 10.
    int db_wait_ms = 10000;
    std::string site;
    std::size_t max_log_size = command::kDefaultMaxLogSize;
    std::string html_path;
    std::string summary_dir;
    std::string csv_path, metrics_path;
};

// The problem often quotes what was given, which may hold a terminal's
// control characters: shown escaped.
[[noreturn]] void usage_error(const std::string& problem) {
    std::fprintf(stderr, "quarnel: %s\n", report::terminal_text(problem).c_str());
    // Status 2 marks a refused command line, apart from the 3 that main() returns for an
    // exception. std::exit flushes stdio but does not unwind the stack, so the destructors of the
    // callers' locals do not run.
    std::exit(2);
}

// The length is checked before the digits are added up: with four digits n reaches 9999 at most,
// so it cannot overflow before the range test. Signs and spaces fail the digit test. Leading zeros
// pass within the length: "0008" gives 8, "00008" is refused.
unsigned parse_jobs(std::string_view v) {
    unsigned n = 0;
    const std::string problem = "--jobs takes a whole number from 1 to 4096, not '" + std::string(v) + "'";
    if (v.empty() || v.size() > 4) usage_error(problem);
    for (char c : v) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 4096) usage_error(problem);
    return n;
}

// A size in bytes, or with K, M or G (powers of 1024): from 1 byte to 1024G.
std::size_t parse_size(std::string_view name, std::string_view v) {
    const std::string problem = std::string(name) + " takes a size (bytes, or a whole number with K, M or G) from 1 to 1024G, not '" +
                                std::string(v) + "'";
    // The unit is kept as a power of two, 0 for plain bytes, so "512K" ends as 512 << 10 = 524288.
    // A lone "K" is empty once its suffix is gone and is refused below.
    std::size_t shift = 0;
    if (!v.empty()) {
        switch (v.back()) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            default: break;
        }
        if (shift != 0) v.remove_suffix(1);
    }
    // Thirteen digits are what the limit itself needs in bytes, 1099511627776; a longer number is
    // refused before it could overflow n.
    if (v.empty() || v.size() > 13) usage_error(problem);
    std::size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') usage_error(problem);
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    constexpr std::size_t kMost = std::size_t{1} << 40;
    // The limit is shifted down rather than n up, so the test itself cannot overflow. For G it is
    // 2^40 >> 30 = 1024: "1024G" passes, "1025G" is refused.
    if (n == 0 || n > (kMost >> shift)) usage_error(problem);
    return n << shift;
}

// quarnel explain [--json] [--max-log-size SIZE] LOG...
Options parse_explain(int argc, char** argv) {
    Options o;
    o.explain = true;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            std::fputs(help_of("explain"), stdout);
            std::exit(0);
        } else if (!options_done && arg == "--json") {
            o.json = true;
        } else if (!options_done && (arg == "--max-log-size" || arg.starts_with("--max-log-size="))) {
            std::string_view v;
            // "--max-log-size" has 14 characters, so in a longer word the '=' is at index 14 and
            // the value starts at 15. With nothing after the '=' the value is empty, which
            // parse_size() refuses.
            if (arg.size() > 14) {
                v = arg.substr(15);
            } else {
                if (i + 1 >= argc) usage_error("--max-log-size needs a value");
                v = argv[++i];
            }
            o.max_log_size = parse_size("--max-log-size", v);
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here, as the size test leaves it to be a LOG. "--json=x"
            // does, since only the bare "--json" is matched above.
            usage_error("unknown option '" + std::string(arg) + "' for explain (see quarnel explain --help)");
        } else {
            o.logs.emplace_back(arg);
        }
    }
    if (o.logs.empty()) usage_error("explain needs at least one LOG");
    return o;
}

// quarnel help [COMMAND]
[[noreturn]] void help(int argc, char** argv) {
    // argc counts the program's name and "help" too: 3 means one COMMAND, 2 means none and prints
    // the whole help.
    if (argc > 3) usage_error("help takes one COMMAND at most (see quarnel help)");
    if (argc < 3) {
        std::fputs(kHelp, stdout);
        std::exit(0);
    }
    const std::string_view word = argv[2];
    if (const char* text = help_of(word)) {
        std::fputs(text, stdout);
        std::exit(0);
    }
    std::string problem = "no command '" + report::terminal_text(word) + "'";
    if (auto near = closest_command(word)) problem += " (did you mean '" + std::string(*near) + "'?)";
    usage_error(problem + "; the commands are explain, changes, runs, history, report, campaign, help");
}

// A first word that names no directory but is a command's name mistyped
// ("explian") is a slip, not a log directory that went missing: say which
// command it was near.  A directory of that name is always the site.
void refuse_mistyped_command(std::string_view word) {
    const std::optional<std::string_view> near = closest_command(word);
    if (!near) return;
    struct stat st {};
    // stat() follows symbolic links, so a link to a directory is accepted as a site. A plain file,
    // or a stat() that fails for whatever reason, goes on to the refusal.
    if (::stat(std::string(word).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    usage_error("unknown command '" + report::terminal_text(word) + "' (did you mean '" + std::string(*near) +
                "'?)");
}

// A command is recognised as the first word only, so "quarnel -- explain" analyses a directory
// named explain. Options take effect in the order given: --help or --version ends the run when it
// is reached, but a bad option before it is refused first. Rules that join several options wait
// until the loop is done, so their order does not matter there.
Options parse(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "explain") return parse_explain(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "help") help(argc, argv);
    // Only the first word is checked for a slip: in "quarnel --quiet explian" the second word is
    // taken as a LOG_DIR.
    if (argc > 1 && argv[1][0] != '-') refuse_mistyped_command(argv[1]);
    Options o;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            o.log_dirs.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const auto [name, inline_value, has_inline] = split_option(arg, true);
        // Taking the next word moves i past it, so a branch must call this once per option: a
        // second call would swallow another word.
        auto value = [&]() -> std::string_view {
            if (has_inline) return inline_value;
            if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
            return argv[++i];
        };
        auto no_value = [&] {
            // Without this check "--quiet=no" would be accepted and turn quiet on.
            if (has_inline) usage_error(std::string(name) + " takes no value");
        };
        if (name == "-h" || name == "--help") {
            no_value();
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (name == "--version") {
            no_value();
            std::printf("quarnel %s\n", QUARNEL_VERSION);
            std::exit(0);
        } else if (name == "--enable-failed") {
            try {
                o.enable_failed.push_back(parse_entry_argument(value()));
            } catch (const UsageError& e) {
                usage_error(e.what());
            }
        } else if (name == "--enable-failed-file") {
            std::string path(value());
            try {
                // Entries are appended, so repeated --enable-failed and --enable-failed-file
                // options add up, in command-line order.
                for (auto& ap : read_entry_file(path)) o.enable_failed.push_back(std::move(ap));
            } catch (const UsageError& e) {
                usage_error(e.what());
            }
        } else if (name == "--json") {
            o.json_path = std::string(value());
            o.json = true;
            if (o.json_path.empty()) usage_error("--json needs a file name or -");
        } else if (name == "--html") {
            o.html_path = std::string(value());
            // The page is a file to keep or attach, never a stream: "./-" names a file "-".
            if (o.html_path.empty() || o.html_path == "-") usage_error("--html needs a file name");
        } else if (name == "--csv" || name == "--metrics") {
            // Files for other programs, replaced whole as the page is: never a stream.
            std::string& path = name == "--csv" ? o.csv_path : o.metrics_path;
            path = std::string(value());
            if (path.empty() || path == "-") usage_error(std::string(name) + " needs a file name");
        } else if (name == "--sites-from") {
            try {
                // The listed directories go in at this option's place: "A --sites-from LIST B"
                // gives A, then those of LIST, then B.
                for (std::string& dir : read_site_list(std::string(value()))) o.log_dirs.push_back(std::move(dir));
            } catch (const UsageError& e) {
                usage_error(e.what());
            }
            // Set even when the list turns out empty; the check after the loop then blames the
            // list rather than a missing argument.
            o.sites_from = true;
        } else if (name == "--quiet") {
            no_value();
            o.quiet = true;
        } else if (name == "--trace") {
            no_value();
            o.trace = true;
        } else if (name == "--summary-dir") {
            o.summary_dir = std::string(value());
            if (o.summary_dir.empty()) usage_error("--summary-dir needs a directory");
        } else if (name == "--progress") {
            // The value counts only when joined with '=': in "--progress always" the second word
            // becomes a LOG_DIR.
            if (has_inline && inline_value != "always") usage_error("--progress takes no value but 'always'");
            o.progress = true;
            // Assigned each time, so the last --progress decides: a plain one after
            // --progress=always brings the terminal check back.
            o.progress_always = has_inline;
        } else if (name == "--db") {
            o.db_path = std::string(value());
            if (o.db_path.empty()) usage_error("--db needs a file name");
        } else if (name == "--db-wait") {
            o.db_wait_ms = parse_db_wait(value());
        } else if (name == "--site") {
            o.site = std::string(value());
            if (o.site.empty()) usage_error("--site needs a name");
        } else if (name == "-j" || name == "--jobs") {
            o.jobs = parse_jobs(value());
        } else if (name == "--max-log-size") {
            o.max_log_size = parse_size(name, value());
        } else {
            usage_error("unknown option '" + std::string(name) + "' (see quarnel --help)");
        }
    }
    if (o.log_dirs.empty()) {
        if (o.sites_from) usage_error("--sites-from: the list names no LOG_DIR");
        usage_error("missing LOG_DIR (usage: quarnel [options] LOG_DIR...; see quarnel --help)");
    }
    // With several sites, what belongs to one site alone cannot be told
    // apart, and the outputs of one site's run have no place for the others.
    if (o.log_dirs.size() > 1 || o.sites_from) {
        const char* several = o.sites_from ? "--sites-from" : "several LOG_DIRs";
        if (!o.enable_failed.empty())
            usage_error(std::string("--enable-failed and --enable-failed-file name APs of one site: not with ") +
                        several + "; run that site on its own");
        if (!o.html_path.empty())
            usage_error(std::string("--html writes one site's page: not with ") + several +
                        "; use quarnel campaign --html-dir for every site's page");
        if (!o.site.empty())
            usage_error(std::string("--site names one site: not with ") + several +
                        "; each site is named after its directory");
        if (!o.csv_path.empty())
            usage_error(std::string("--csv writes one site's status table: not with ") + several +
                        "; run each site with its own --csv, or use quarnel campaign --csv");
    }
    if (o.quiet && o.trace) usage_error("--quiet and --trace ask for opposite things: give one");
    // hardware_concurrency() may return 0 when the count is not known; the 1u keeps at least one
    // job.
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return o;
}

}  // namespace

// Returns the exit status. The words that is_query() knows go to their own parser and never touch
// Options; explain and the analysis share Options and part ways after parsing.
int run(int argc, char** argv) {
    // Before any file is opened: the entry file may be a FIFO that waits
    // for its writer, and Ctrl-C must still end the wait.
    command::take_signals();
    // Both objects stand before any parsing and last until run() returns, so the files parse()
    // reads and the job itself all run within their scope.
    command::StopHost host;
    sys::HostScope on_this_thread(host);
    if (argc > 1 && is_query(argv[1])) return command::query(parse_query(argc, argv, help_of(argv[1])));
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const Interrupted&) {
        return command::stopped(" before the run; nothing was written");
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is a std::exception as well, so its handler has to come before the
        // general one for this wording to be used.
        usage_error("out of memory while reading the options");
    } catch (const std::exception& e) {
        usage_error(e.what());
    }
    // Static because stdout goes on using the buffer after run() returns, until the flush at exit.
    // setvbuf() must also precede the first output on the stream, and parse() writes to stdout
    // only where it then exits.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    if (o.explain) return command::explain({std::move(o.logs), o.json, o.max_log_size});
    command::AnalyseRequest r;
    // Worked out before the next line moves log_dirs away, after which its size says nothing.
    r.several = o.log_dirs.size() > 1 || o.sites_from;
    r.log_dirs = std::move(o.log_dirs);
    r.enable_failed = std::move(o.enable_failed);
    r.json = o.json;
    r.json_path = std::move(o.json_path);
    r.quiet = o.quiet;
    r.trace = o.trace;
    r.summary_dir = std::move(o.summary_dir);
    // A plain --progress is dropped when stderr goes to a file or pipe.
    r.progress = o.progress && (o.progress_always || ::isatty(STDERR_FILENO));
    r.jobs = o.jobs;
    r.db_path = std::move(o.db_path);
    r.db_wait_ms = o.db_wait_ms;
    r.site = std::move(o.site);
    // The words as typed, without the program's name, not the parsed values. The range holds at
    // least one word, since parse() refuses a line that yields no LOG_DIR.
    r.arguments.assign(argv + 1, argv + argc);
    r.max_log_size = o.max_log_size;
    r.html_path = std::move(o.html_path);
    r.csv_path = std::move(o.csv_path);
    r.metrics_path = std::move(o.metrics_path);
    return command::analyse(std::move(r));
}

}  // namespace quarnel::cli

int main(int argc, char** argv) {
    // Whatever a job lets through (memory running out in its last steps,
    // say) is a failed run, in the module's words, never an abort.
    try {
        return quarnel::cli::run(argc, argv);
    } catch (...) {
        // Asked for inside the handler, because the exception is current only there.
        std::fprintf(stderr, "quarnel: %s\n", quarnel::command::describe_current_exception().c_str());
        return 3;
    }
}
