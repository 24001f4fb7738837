"""Memory stays flat over long runs of every entry point.

The collector calls the module once per AP on every sweep, for weeks, inside
one long-lived process, so a few bytes lost per call add up.  Each test warms
its path up first (first-call allocations, interned strings, free lists),
then runs it many times, good calls and failing calls mixed, and reads three
gauges before and after:

* resident memory of the process, from /proc/self/statm: catches C++ buffers
  and anything else lost outside the interpreter's allocator;
* the number of objects that the cycle collector tracks: catches leaked
  tuples, lists, dicts, exceptions and tracebacks;
* the interpreter's count of allocated memory blocks: catches leaked objects
  of every kind, strings and floats included, which the collector never sees.
"""

import gc
import io
import os
import sys

import pytest

import Quarnel

PAGE = os.sysconf("SC_PAGE_SIZE")

CALLS = 100_000
RUNS = 2_000

RSS_BOUND = 4 * 1024 * 1024  # bytes
OBJECTS_BOUND = 25           # objects tracked by the collector
BLOCKS_BOUND = 500           # allocator blocks

# A short but complete capture: every extractor finds its evidence, and the
# AP is exposed (buggy running image, part2 low), so a run builds records.
CAPTURE = """\
<run hostname='ap-stock-03' ip='10.20.30.13' user='netops' job='flash-audit-0307'>
ap-stock-03#show version
Korvane AP Software, (zr4ma), release 17.12.4.212, build korv-rel-17124212
AP Running Image     : 17.12.4.212
Primary Boot Image   : 17.12.4.212
Backup Boot Image    : 17.9.4.100

ap-stock-03#show boot
BOOT path-list:      part1
Console baud rate:   9600

ap-stock-03#show filesystems
Filesystem                Size      Used Available Use% Mounted on
/dev/ubivol/part1       340.0M    189.3M    150.7M  56% /part1
/dev/ubivol/part2       340.0M    265.6M     74.4M  78% /part2

ap-stock-03#show flash logs
-rw-r--r--    1 root     root        419545 Mar  7 09:01 cnssdaemon.log

ap-stock-03#show image integrity
/part1 (Primary)
 part.bin : Good
 ramfs_data_korvane.cpio : Good
 ovra.tar.gz : Good
/part2 (Backup)
 part.bin : Good
 ramfs_data_korvane.cpio : Bad
 ovra.tar.gz : Good

ap-stock-03#exit
</run>
"""

# A capture whose free-space figure for both partitions is not a number: the
# free-space extractors raise ValueError from inside their bodies.
BROKEN_FREE_SPACE = """\
<run hostname='ap-dock-04' ip='10.20.30.14'>
ap-dock-04#show filesystems
/dev/ubivol/part1       340.0M    189.3M    1.2.3M  56% /part1
/dev/ubivol/part2       340.0M    189.3M    1.2.3M  56% /part2
"""

# No run header, no evidence: named after its file, not exposed.
BARE = "ap9#show clock\n*09:03:21.549 UTC Thu Mar 7 2024\n"

from names import EXTRACTORS  # noqa: E402


class PathText(str):
    """A text subclass: refused, with a note added to the error."""


def gauges():
    gc.collect()
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * PAGE
    return resident, len(gc.get_objects()), sys.getallocatedblocks()


def assert_flat(before, after, what):
    rss = after[0] - before[0]
    objects = after[1] - before[1]
    blocks = after[2] - before[2]
    assert rss < RSS_BOUND, f"{what}: resident memory grew by {rss} bytes"
    assert abs(objects) <= OBJECTS_BOUND, f"{what}: {objects:+d} objects tracked by the collector"
    assert abs(blocks) <= BLOCKS_BOUND, f"{what}: {blocks:+d} allocated blocks"


@pytest.fixture
def logs(tmp_path):
    good = tmp_path / "ap-stock-03.log"
    good.write_text(CAPTURE, encoding="utf-8")
    broken = tmp_path / "ap-dock-04.log"
    broken.write_text(BROKEN_FREE_SPACE, encoding="utf-8")
    return {"good": str(good), "broken": str(broken),
            "missing": str(tmp_path / "gone.log"), "dir": str(tmp_path)}


def call_plan(fn, logs):
    """One cycle of calls: mostly good ones, by position and by keyword, and a
    share of every kind of refused or failing call.  Each entry returns
    normally or raises one of the errors that the interface promises."""
    name = fn.__name__
    kw = "fp" if name == "ap_ip_from_run_header" else "path"
    good = logs["good"]
    plan = [lambda: fn(good)] * 10
    plan += [
        lambda: fn(**{kw: good}),
        lambda: fn(*(good,)),
        lambda: fn(logs["broken"]),      # ValueError for the free-space pair
        lambda: fn(logs["missing"]),     # FileNotFoundError, or the empty result
        lambda: fn(logs["dir"]),         # IsADirectoryError, or the empty result
        lambda: fn(7),
        lambda: fn(None),
        lambda: fn(good.encode()),
        lambda: fn(PathText(good)),      # type error with a note
        lambda: fn(good, good),
        lambda: fn(good, **{kw: good}),
        lambda: fn(paht=good),
        lambda: fn(),
    ]
    return plan


def run_plan(plan, count):
    n = len(plan)
    for i in range(count):
        try:
            plan[i % n]()
        except (OSError, TypeError, ValueError):
            pass


@pytest.mark.parametrize("name", EXTRACTORS)
def test_extractor_calls_do_not_leak(name, logs):
    plan = call_plan(getattr(Quarnel, name), logs)
    run_plan(plan, 5_000)
    before = gauges()
    run_plan(plan, CALLS)
    after = gauges()
    assert_flat(before, after, f"{CALLS} calls of {name}")


def make_site(root, name, files):
    site = root / name
    site.mkdir()
    for fn, text in files.items():
        (site / fn).write_text(text, encoding="utf-8")
    return str(site)


def test_analyze_logs_runs_do_not_leak(tmp_path):
    site = make_site(tmp_path, "site-a", {
        "ap-stock-03.log": CAPTURE,
        "ap9.log": BARE,
        "notes.txt": "walk list only\n",
    })
    sub = tmp_path / "site-a" / "floor2"
    sub.mkdir()
    (sub / "ap-stock-03-rescan.log").write_text(CAPTURE.replace("part1", "part2"), encoding="utf-8")
    broken = make_site(tmp_path, "site-b", {"ap-dock-04.log": BROKEN_FREE_SPACE})
    # A file name that cannot be written to the UTF-8 summary file: the run
    # ends with UnicodeEncodeError in the middle of the status table.
    unnamed = tmp_path / "site-c"
    unnamed.mkdir()
    fd = os.open(os.fsencode(unnamed) + b"/ap\xff.log", os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, BARE.encode())
    os.close(fd)
    unnamed = str(unnamed)
    summaries = [os.path.join(d, f"Status_check_results_{os.path.basename(d)}.log")
                 for d in (site, unnamed)]

    enable = [{"name": "ap-roof-09", "model": "(zr4mb)", "ip": "10.20.30.19"},
              {"name": 4711, "ip": b"10.20.30.20"},  # caller values travel back unchanged
              {}]
    plan = [lambda: Quarnel.analyze_logs(site, enable)] * 6
    plan += [
        lambda: Quarnel.analyze_logs(log_dir=site),
        lambda: Quarnel.analyze_logs(str(tmp_path / "no-such-site")),
        lambda: Quarnel.analyze_logs(broken),           # ValueError from an extractor
        lambda: Quarnel.analyze_logs(unnamed),          # UnicodeEncodeError from the report
        lambda: Quarnel.analyze_logs(site, ["ap-x"]),   # AttributeError in the enable-mode intake
        lambda: Quarnel.analyze_logs(site, ({},)),
        lambda: Quarnel.analyze_logs(None),
        lambda: Quarnel.analyze_logs(site, [], None),
    ]

    def run(count):
        real = sys.stdout
        try:
            for i in range(count):
                sys.stdout = io.StringIO()
                try:
                    plan[i % len(plan)]()
                except (OSError, TypeError, ValueError, AttributeError):
                    pass
                if i % 100 == 99:
                    for path in summaries:
                        if os.path.exists(path):
                            os.remove(path)
        finally:
            sys.stdout = real

    run(200)
    before = gauges()
    run(RUNS)
    after = gauges()
    assert_flat(before, after, f"{RUNS} runs of analyze_logs")


def test_imports_of_the_loaded_module_do_not_leak():
    # Every import after the first hands the same module object back, and
    # the import system gives it a fresh state block each time: the one it
    # had must not be lost, nor freed twice.
    import importlib

    def reimport(count):
        for _ in range(count):
            del sys.modules["Quarnel"]
            assert importlib.import_module("Quarnel") is Quarnel

    reimport(500)
    before = gauges()
    reimport(20_000)
    after = gauges()
    assert_flat(before, after, "20000 imports of the loaded module")
