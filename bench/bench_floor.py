"""Quarnel against the floor of any analysis: reading every log once.

Usage: python3 bench/bench_floor.py [--shapes wide,many,big] [--quick]
                                    [--pairs P] [--jobs 1,4,15] [--sites DIR]
                                    [--no-module] [--no-command] [--no-memory]

The floor is what no analysis can go below: walk the log directory, read
every AP log once into one reused, page-aligned buffer and make one
vectorised pass over its bytes (line feeds counted with memchr).  It is a
small C program, compiled here with `cc -O2` at the start of the run, so it
is measured on this machine with this compiler.  Its parallel form walks the
tree first and then reads the logs on N threads, each with its own buffer, as
a parallel `cat` would.

Three site shapes, generated once with gen_site.py and kept under --sites
(default: a folder in the temporary directory) for the next run:

    wide   1,000 logs x 200 KB
    many  10,000 logs x 12 KB
    big        8 logs x 50 MB

`--quick` makes them ten times smaller (fewer logs, and 5 MB big logs), for
a run of a minute; `--shape NAME=LOGSxBYTES` sets one by hand (e.g.
`--shape many=20000x12288`).

What is timed, as interleaved pairs (floor, then the contender, P times,
after one untimed pass of each that warms the page cache), with the median
of each side and the median of the per-pair ratios printed:

1. Quarnel.analyze_logs, in this process, with the trace dropped
   (sys.stdout = None) and with the trace going to a real file, against
   the single-reader floor's own timing of its work (no process start).
   The module reads the logs on a few worker threads while the calling
   thread writes the trace and builds the records, so its CPU time is
   printed too, per log, beside the floor's: a shorter wall time is bought
   with more CPU.
2. `quarnel --quiet -j N` for N in --jobs (default 1, 4 and one per core) on
   the first two shapes, against the N-reader floor, both as processes
   timed from outside.  The command's ratio should not grow with N.  The
   command is the first `quarnel` on PATH as the interpreter running the
   benchmark sees it, and its path is printed: an interpreter started
   through a version manager's shim may see the shim's directory first.
3. Peak resident size (`/usr/bin/time -v`, else VmHWM polled from /proc) of
   a fresh interpreter running analyze_logs on each shape, and of the
   command with -j 1, 4 and one per core on the big shape, against their
   targets: the largest log plus 32 MB, and jobs x 8 MB plus 32 MB.

The summary file every analysis appends to is removed between runs, outside
the timing, so every run reads the same site.  Other processes on the
machine make the figures noisy: the medians of interleaved pairs damp that,
they do not remove it.

Targets: analyze_logs / floor <= 1.10 with the trace dropped, <= 1.25 with the
trace to a file; command / floor <= 1.25 for every N; peak memory within the
figures above.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402

MB = 1024 * 1024
SUMMARY_PREFIX = "Status_check_results_"

SHAPES = {"wide": (1000, 200 * 1024), "many": (10000, 12 * 1024), "big": (8, 50 * MB)}
QUICK = {"wide": (100, 200 * 1024), "many": (1000, 12 * 1024), "big": (8, 5 * MB)}

MODULE_DROPPED_TARGET = 1.10
MODULE_FILE_TARGET = 1.25
COMMAND_TARGET = 1.25

FLOOR_C = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char **paths;
static size_t npaths, cap;
static atomic_size_t next_path;
static atomic_size_t total_lines;

static int is_log(const char *name) {
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".log") == 0 &&
           strncmp(name, "Status_check_results_", 21) != 0;
}

static void walk(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        size_t len = strlen(dir) + strlen(e->d_name) + 2;
        char *p = malloc(len);
        snprintf(p, len, "%s/%s", dir, e->d_name);
        if (e->d_type == DT_DIR) {
            walk(p);
            free(p);
        } else if (is_log(e->d_name)) {
            if (npaths == cap) paths = realloc(paths, (cap = cap ? cap * 2 : 1024) * sizeof *paths);
            paths[npaths++] = p;
        } else {
            free(p);
        }
    }
    closedir(d);
}

/* One reader: every log it takes read whole into its one page-aligned
   buffer, which only ever grows, then one pass over the bytes. */
static void *reader(void *unused) {
    (void)unused;
    char *buf = NULL;
    size_t size = 0, lines = 0;
    for (;;) {
        size_t i = atomic_fetch_add(&next_path, 1);
        if (i >= npaths) break;
        int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && (size_t)st.st_size + 1 > size) {
            /* On a page boundary, like the file's pages: the kernel copies
               into such a buffer at full speed, and the floor must be the
               fastest plain read there is. */
            size = ((size_t)st.st_size + 1 + 4095) / 4096 * 4096;
            free(buf);
            buf = aligned_alloc(4096, size);
        }
        size_t have = 0;
        ssize_t n;
        while (have < size && (n = read(fd, buf + have, size - have)) > 0) have += (size_t)n;
        close(fd);
        for (const char *p = buf, *end = buf + have; (p = memchr(p, '\n', (size_t)(end - p))); ++p) ++lines;
    }
    free(buf);
    atomic_fetch_add(&total_lines, lines);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: floor DIR [READERS]\n");
        return 2;
    }
    int readers = argc > 2 ? atoi(argv[2]) : 1;
    if (readers < 1) readers = 1;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    walk(argv[1]);
    if (readers == 1) {
        reader(NULL);
    } else {
        pthread_t *t = malloc(sizeof *t * (size_t)readers);
        for (int i = 0; i < readers; ++i) pthread_create(&t[i], NULL, reader, NULL);
        for (int i = 0; i < readers; ++i) pthread_join(t[i], NULL);
        free(t);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%zu %zu %.9f\n", npaths, (size_t)total_lines,
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
"""


def build_floor(workdir: str) -> str:
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        sys.exit("no C compiler (cc) on PATH: the floor is compiled at benchmark time")
    src = os.path.join(workdir, "floor.c")
    exe = os.path.join(workdir, "floor")
    with open(src, "w") as f:
        f.write(FLOOR_C)
    subprocess.run([cc, "-O2", "-pthread", "-o", exe, src], check=True)
    return exe


def make_sites(root: str, shapes: dict[str, tuple[int, int]]) -> dict[str, str]:
    """One directory per shape, generated unless a complete one is there."""
    sites = {}
    for name, (logs, size) in shapes.items():
        site = os.path.join(root, f"{name}-{logs}x{size}")
        done = os.path.join(root, f".{name}-{logs}x{size}.done")
        if not os.path.exists(done):
            shutil.rmtree(site, ignore_errors=True)
            t = time.perf_counter()
            print(f"generating {name}: {logs} logs of {size} bytes ...", flush=True)
            gen_site.make_site(site, logs, size, seed=11)
            print(f"  {time.perf_counter() - t:.1f} s", flush=True)
            open(done, "w").close()
        sites[name] = site
    return sites


def clear_summaries(site: str) -> None:
    for name in os.listdir(site):
        if name.startswith(SUMMARY_PREFIX):
            os.unlink(os.path.join(site, name))


def floor_seconds(floor: str, site: str, readers: int = 1) -> float:
    """The floor's own timing of its work, process start left out."""
    out = subprocess.run([floor, site, str(readers)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[2])


def wall(cmd: list[str]) -> float:
    t = time.perf_counter()
    subprocess.run(cmd, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def pairs(count: int, floor, contender, between=None) -> tuple[float, float, float]:
    """Median floor time, median contender time, median per-pair ratio."""
    fs, cs, rs = [], [], []
    floor()
    contender()
    for _ in range(count):
        if between:
            between()
        f = floor()
        c = contender()
        fs.append(f)
        cs.append(c)
        rs.append(c / f)
    return statistics.median(fs), statistics.median(cs), statistics.median(rs)


def verdict(ratio: float, target: float) -> str:
    return "ok" if ratio <= target else "OVER"


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def module_runs(floor: str, sites: dict[str, str], count: int, tmp: str) -> None:
    import Quarnel

    trace_path = os.path.join(tmp, "trace.txt")
    print(f"\nanalyze_logs vs the one-reader floor ({count} interleaved pairs, medians)")
    print("  (CPU: the whole process's user and system time per log, every thread's; the floor's includes its"
          " process start)")
    print(f"  {'shape':<6} {'trace':<8} {'floor s':>9} {'module s':>9} {'ratio':>7}  target        "
          f"{'floor CPU/log':>13} {'module CPU/log':>14}")
    for name, site in sites.items():
        logs = sum(1 for n in os.listdir(site) if not n.startswith(SUMMARY_PREFIX))
        for label, target in (("dropped", MODULE_DROPPED_TARGET), ("file", MODULE_FILE_TARGET)):
            floor_cpu, module_cpu = [], []

            def floor_run() -> float:
                c = children_cpu()
                s = floor_seconds(floor, site)
                floor_cpu.append(children_cpu() - c)
                return s

            def module() -> float:
                saved = sys.stdout
                with contextlib.ExitStack() as stack:
                    if label == "dropped":
                        sys.stdout = None
                    else:
                        sys.stdout = stack.enter_context(open(trace_path, "w", encoding="utf-8"))
                    try:
                        c = time.process_time()
                        t = time.perf_counter()
                        Quarnel.analyze_logs(site)
                        t = time.perf_counter() - t
                        module_cpu.append(time.process_time() - c)
                        return t
                    finally:
                        sys.stdout = saved

            f, m, r = pairs(count, floor_run, module, lambda: clear_summaries(site))
            clear_summaries(site)
            per_log = [statistics.median(cpu) / logs * 1e6 for cpu in (floor_cpu, module_cpu)]
            print(f"  {name:<6} {label:<8} {f:9.4f} {m:9.4f} {r:7.2f}  <= {target:.2f} {verdict(r, target):<4} "
                  f"{per_log[0]:10.1f} us {per_log[1]:11.1f} us", flush=True)


def command_runs(floor: str, exe: str, sites: dict[str, str], jobs: list[int], count: int) -> None:
    print(f"\nquarnel --quiet -j N vs the N-reader floor, both as processes ({count} interleaved pairs, medians)")
    # Which one: the first on PATH as this interpreter sees it, and a
    # launcher (a version manager's shim) may have put its own directory first.
    print(f"  command: {exe}")
    print(f"  {'shape':<6} {'N':>3} {'floor s':>9} {'command s':>9} {'ratio':>7}  target")
    for name, site in sites.items():
        ratios = []
        for n in jobs:
            f, c, r = pairs(count, lambda: wall([floor, site, str(n)]),
                            lambda: wall([exe, "--quiet", "-j", str(n), site]), lambda: clear_summaries(site))
            clear_summaries(site)
            ratios.append((n, c))
            print(f"  {name:<6} {n:>3} {f:9.4f} {c:9.4f} {r:7.2f}  <= {COMMAND_TARGET:.2f} {verdict(r, COMMAND_TARGET)}",
                  flush=True)
        slower = [f"-j {b} ({tb:.3f} s) slower than -j {a} ({ta:.3f} s)"
                  for (a, ta), (b, tb) in zip(ratios, ratios[1:]) if tb > ta * 1.05]
        print(f"  {name:<6} more jobs never slower: {'ok' if not slower else 'NO: ' + '; '.join(slower)}")


_MODULE_CHILD = r"""
import sys, Quarnel
sys.stdout = None
Quarnel.analyze_logs(sys.argv[1])
"""


def peak_kb(cmd: list[str]) -> int:
    """Peak resident set of `cmd` in KB."""
    if os.path.exists("/usr/bin/time"):
        err = subprocess.run(["/usr/bin/time", "-v", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, check=False).stderr
        found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
        if found:
            return int(found.group(1))
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        with contextlib.suppress(OSError), open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        time.sleep(0.002)
    return peak


def largest_log(site: str) -> int:
    return max(os.path.getsize(os.path.join(site, n)) for n in os.listdir(site) if not n.startswith(SUMMARY_PREFIX))


def memory_runs(exe: str | None, sites: dict[str, str], jobs: list[int], do_module: bool) -> None:
    print("\npeak resident size (a fresh process each)")
    if do_module:
        base = peak_kb([sys.executable, "-c", "import Quarnel"]) / 1024
        print(f"  interpreter with the module imported: {base:.1f} MB")
        for name, site in sites.items():
            clear_summaries(site)
            limit = largest_log(site) / MB + 32
            mb = peak_kb([sys.executable, "-c", _MODULE_CHILD, site]) / 1024
            clear_summaries(site)
            print(f"  analyze_logs {name:<6} {mb:8.1f} MB   target <= largest log + 32 = {limit:.1f} MB "
                  f"{verdict(mb, limit)}", flush=True)
    if exe:
        for name, site in sites.items():
            if name != "big" and len(sites) > 1:
                continue
            for n in jobs:
                clear_summaries(site)
                limit = n * 8 + 32
                mb = peak_kb([exe, "--quiet", "-j", str(n), site]) / 1024
                clear_summaries(site)
                print(f"  quarnel -j {n:<3} {name:<6} {mb:8.1f} MB   target <= {n} x 8 + 32 = {limit} MB "
                      f"{verdict(mb, limit)}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", default="wide,many,big", help="which shapes, comma-separated")
    parser.add_argument("--quick", action="store_true", help="shapes ten times smaller")
    parser.add_argument("--shape", action="append", default=[], metavar="NAME=LOGSxBYTES",
                        help="set a shape by hand (also adds it to --shapes)")
    parser.add_argument("--pairs", type=int, default=7, help="interleaved pairs per figure")
    parser.add_argument("--jobs", default="", help="command job counts (default 1,4,cores)")
    parser.add_argument("--sites", default=os.path.join(tempfile.gettempdir(), "quarnel-floor-sites"),
                        help="where the generated sites are kept between runs")
    parser.add_argument("--no-module", action="store_true")
    parser.add_argument("--no-command", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args()

    table = dict(QUICK if args.quick else SHAPES)
    wanted = [s for s in args.shapes.split(",") if s]
    for given in args.shape:
        name, _, dims = given.partition("=")
        logs, _, size = dims.lower().partition("x")
        table[name] = (int(logs), int(size))
        if name not in wanted:
            wanted.append(name)
    unknown = [s for s in wanted if s not in table]
    if unknown:
        sys.exit(f"unknown shape(s): {', '.join(unknown)} (known: {', '.join(table)})")
    shapes = {s: table[s] for s in wanted}
    cores = os.cpu_count() or 1
    jobs = [int(j) for j in args.jobs.split(",") if j] or sorted({1, 4, cores})

    exe = None if args.no_command else gen_site.quarnel_on_path(" (or --no-command)")
    os.makedirs(args.sites, exist_ok=True)
    sites = make_sites(args.sites, shapes)
    with tempfile.TemporaryDirectory(prefix="quarnel-floor-") as tmp:
        floor = build_floor(tmp)
        print(f"{cores} cores; shapes: " + ", ".join(f"{s} {n} x {b / 1024:.0f} KB" for s, (n, b) in shapes.items()))
        if not args.no_module:
            module_runs(floor, sites, args.pairs, tmp)
        if exe:
            # The command is held to the floor on the first two shapes.
            first_two = {s: sites[s] for s in wanted if s != "big"} or sites
            command_runs(floor, exe, first_two, jobs, args.pairs)
        if not args.no_memory:
            memory_runs(exe, sites, jobs, not args.no_module)


if __name__ == "__main__":
    main()
