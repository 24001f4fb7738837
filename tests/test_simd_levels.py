"""QUARNEL_SIMD: every level of vector code gives the same results.

The variable is read once per process, so each level runs in a subprocess of
its own over one corpus: the example site and the test logs, each also with
"\r\n" and lone "\r" line breaks, with stray and multi-byte sequences spread
through it, and grown past the reader's piece size, so that the block loop,
its packing of dropped bytes, the look for markers as the text is decoded
and the steps after each piece all run.  Every extractor's result and
analyze_logs' records, trace and summary bytes must be the same at every
level (and for a value no level has, which leaves the choice to the
processor).
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# A summary file that a run over the example folder itself left there is no
# capture: it is left out.
SOURCES = [p for p in sorted((ROOT / "examples" / "site").glob("*.log")) + sorted((ROOT / "tests" / "logs").glob("*.log"))
           if not p.name.startswith("Status_check_results_")]

# What the child prints: one repr per extractor per log, then the run's
# records, trace and summary file, for the parent to compare byte for byte.
CHILD = r"""
import contextlib, io, os, re, sys
sys.path.insert(0, sys.argv[2])
import Quarnel
from names import EXTRACTORS
site = sys.argv[1]
out = []
for name in sorted(os.listdir(site)):
    if not name.endswith(".log"):
        continue
    for ex in EXTRACTORS:
        try:
            got = ("ok", getattr(Quarnel, ex)(os.path.join(site, name)))
        except Exception as exc:
            got = ("raise", type(exc).__name__, str(exc))
        out.append(repr((name, ex, got)))
trace = io.StringIO()
with contextlib.redirect_stdout(trace):
    records = Quarnel.analyze_logs(site)
out.append(repr(records))
out.append(re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "<time>", trace.getvalue()))
for name in sorted(os.listdir(site)):
    if name.startswith("Status_check_results_"):
        with open(os.path.join(site, name), "rb") as f:
            # The run's own time is the one thing two runs may differ in.
            out.append(repr(re.sub(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", b"<time>", f.read())))
        os.remove(os.path.join(site, name))
sys.stdout.write("\n".join(out))
"""


def variants(raw: bytes) -> dict[str, bytes]:
    lines = raw.split(b"\n")
    # Every 37th line gains a stray continuation byte, a truncated three-byte
    # lead and a lone 0xff; every 11th an accented word and a line separator.
    marred = b"\n".join(
        line + (b"\x80 \xe2\x80 \xff" if i % 37 == 5 else b"") + (" café\u2028".encode() if i % 11 == 3 else b"")
        for i, line in enumerate(lines)
    )
    crlf = raw.replace(b"\n", b"\r\n")
    # A "\r" before a byte that is dropped, then "\n": one line break.
    cr_drop = raw.replace(b"\n", b"\r\xff\n")
    lone_cr = raw.replace(b"\n", b"\r")
    big = b"padding line with nothing of note in it\r\n" * 16000 + marred
    return {"plain": raw, "marred": marred, "crlf": crlf, "cr_drop": cr_drop, "lone_cr": lone_cr, "big": big}


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Path:
    d = tmp_path_factory.mktemp("simd") / "site"
    d.mkdir()
    for src in SOURCES:
        for kind, data in variants(src.read_bytes()).items():
            (d / f"{src.stem}-{kind}.log").write_bytes(data)
    return d


def run_at(site: Path, level: str | None) -> str:
    env = dict(os.environ)
    env.pop("QUARNEL_SIMD", None)
    if level is not None:
        env["QUARNEL_SIMD"] = level
    done = subprocess.run([sys.executable, "-c", CHILD, str(site), str(ROOT / "tests")],
                          env=env, capture_output=True, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stderr == b""  # the module never speaks of the level
    return done.stdout.decode()


@pytest.fixture(scope="module")
def native(site) -> str:
    return run_at(site, None)


def test_corpus_reaches_the_block_loop(site):
    assert len(SOURCES) >= 4
    assert max(p.stat().st_size for p in site.iterdir()) > 4 * 128 * 1024


@pytest.mark.parametrize("level", ["scalar", "sse2", "avx2", "no-such-level", ""])
def test_every_level_gives_the_same_results(site, native, level):
    assert run_at(site, level) == native
