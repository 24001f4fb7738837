"""Differential tests: the native Quarnel module against tests/reference.py.

Hypothesis builds AP logs out of the line shapes that real CLI captures
contain (run headers, software banners, directory listings, image labels,
boot path lists, file-system usage rows, image integrity listings) together
with their near misses, odd line breaks, stray bytes and Unicode blanks.
Each log is handed to every extractor of both implementations, and small
generated sites go through ``analyze_logs`` of both; results, raised errors,
the debug trace and the summary file have to agree exactly.
"""

import contextlib
import io
import os
import random
import re
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import Quarnel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

from names import EXTRACTORS  # noqa: E402

SETTINGS = dict(
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.large_base_example,
    ],
)


# ---------------------------------------------------------------------------
# Comparison helpers
# ---------------------------------------------------------------------------

def outcome(fn, *args):
    """Either ("ok", value) or ("raise", exception type, message)."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return ("raise", type(exc), str(exc))


def same(a, b):
    """Equal value and equal type all the way down; floats by repr."""
    if a is None or a is True or a is False or b is None or b is True or b is False:
        return a is b
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def same_outcome(got, want):
    if got[0] != want[0]:
        return False
    if got[0] == "ok":
        return same(got[1], want[1])
    return got[1] is want[1] and got[2] == want[2]


def compare_extractors(path, data=None):
    mismatches = []
    for name in EXTRACTORS:
        got = outcome(getattr(Quarnel, name), path)
        want = outcome(getattr(reference, name), path)
        if not same_outcome(got, want):
            mismatches.append(f"{name}: module {got!r}, reference {want!r}")
    assert not mismatches, (
        f"log bytes {data!r}\n" + "\n".join(mismatches))


# ---------------------------------------------------------------------------
# Log fragments
# ---------------------------------------------------------------------------

# Characters that Unicode counts as white space (and that str.split and
# str.strip therefore remove) mixed with look-alikes that are not.
BLANKS = [" ", "  ", "\t", "\u00a0", "\u2003", "\u3000", "\x1c", "\x1f",
          "\x85", "\x0b", "\x0c", "\u2028", "\u202f", "\u1680"]
NOT_BLANKS = ["\u200b", "\u180e", "\ufeff"]
blank = st.sampled_from([" "] * 12 + BLANKS + NOT_BLANKS)
sep = st.lists(blank, min_size=1, max_size=3).map("".join)

names = st.one_of(
    st.sampled_from(["ap-1", "AP_2", "lobby-ap-03", "ap 3", "ap-\u00fc",
                     "a", "ap-1\u00a0", "ap-7", "ap7"]),
    st.text(st.characters(blacklist_characters="'\r\n",
                          blacklist_categories=("Cs",)),
            min_size=1, max_size=8),
)
ips = st.one_of(
    st.sampled_from(["10.0.0.1", "192.0.2.10", "10.1.1.5", "10.1.1.9",
                     "fe80::1", "0.0.0.0", "10.0.0.1 ", ""]),
    st.text(st.characters(blacklist_characters="'",
                          blacklist_categories=("Cs",)), max_size=6),
)


@st.composite
def run_header(draw):
    prefix = draw(st.sampled_from(
        ["<run "] * 6 + [" <run ", "<RUN ", "<run\t", "x<run ", "<run"]))
    attrs = draw(st.lists(st.sampled_from([
        "hostname='{n}'", "hostname='{n}'", "hostname=\"{n}\"", "hostname=''",
        "myhostname='{n}'", "hostname= '{n}'", "ip='{i}'", "ip='{i}'",
        "Ip='{i}'", "IP='{i}'", "iP='{i}'", "apip='{i}'", "ip=\"{i}\"",
        "ip=''", "user='admin'", "cmd='show version'", "ip='{i}",
        "xp='{i}'", "snmp='{i}'",
    ]), min_size=0, max_size=4))
    text = " ".join(a.format(n=draw(names), i=draw(ips)) for a in attrs)
    return [prefix + text + draw(st.sampled_from([">", "", " >"]))]


@st.composite
def got_ip(draw):
    lead = draw(st.sampled_from(["", "wlan0: ", "dhcp client: "]))
    form = draw(st.sampled_from([
        "GOT IP[{i}]", "GOT IP[{i}]", "GOT IP[]", "GOT IP[{i}", "GOT  IP[{i}]",
        "got ip[{i}]", "GOT IP [{i}]", "GOT IP[{i}]]", "GOT IP[[{i}]",
    ]))
    return [lead + form.format(i=draw(ips))]


@st.composite
def banner(draw):
    lead = draw(st.sampled_from(["", "", "  ", "Model AP-815, ", "\ufeff"]))
    text = draw(st.sampled_from([
        "Korvane AP Software"] * 4 + ["korvane AP Software",
                                      "Korvane AP  Software"]))
    pieces = draw(st.lists(st.sampled_from([
        " (zr4m)", " (zr4ma)", " (zr4mb)", "(zr4ma)", " (zr4mc)", " (ZR4MA)",
        " zr4ma", "", " ", "\t(zr4mb)\u3000", " (zr4ma) ", " (zr4m)\x1c",
        "\u200b(zr4m)", " Version 17.12.4.213", " RELEASE SOFTWARE",
    ]), max_size=3))
    return [lead + text + "".join("," + p for p in pieces)]


@st.composite
def listing_row(draw):
    return [draw(st.sampled_from([
        "-rw-r--r--    1 root     root         12345 Jan  1 00:00 cnssdaemon.log",
        "-rw-r--r--    1 admin    admin        12345 Jan  1 00:00 cnssdaemon.log",
        "cnssdaemon.log",
        "/rootfs/var/log/cnssdaemon.log",
        "-rw-r--r--    1 root     root             0 Jan  1 00:00 cnssdaemon.log.1",
        "-rw-r--r--    1 root     root             0 Jan  1 00:00 CNSSDAEMON.LOG",
        "-rw-r--r--    1 Root     Root             0 Jan  1 00:00 cnssdaemon.log",
        "drwxr-xr-x    2 root     root          4096 Jan  1 00:00 tmp",
        "cnssdaemon.lo root",
        "root cnssdaemon\u00a0.log",
    ]))]


FIRST = ["17"] * 6 + ["16", "9", "017", " 17", "17 ", "\uff11\uff17", "x", ""]
SECOND = ["12", "15", "18", "9", "3", "10", "8", "0", "x", "", "1_0", "09",
          "-1", "\uff11\uff12", "\u0669", " 9", "99999999999999999999", "12 "]
INTERESTING = [
    "0", "1", "2", "3", "4", "5", "6", "7", "-1", "+3", "-0", "003", "3 ",
    " 4", "4\u2003", "\u00a04", "212", "213", "214", "208", "209", "210",
    "200", "201", "202", "205", "206", "207", "211", "203", "204", "x", "",
    "213a", "1_0", "1__0", "_1", "1_", "2 13", "--1", "+-4", "+ 4",
    "\u0663", "\uff14", "\u0664\u0662\u0661", "\u09ea", "\u00b2", "\u00bd",
    "99999999999999999999", "-99999999999999999999", "18446744073709551616",
    "9223372036854775808", "-9223372036854775809", "1" * 45,
    "0" * 30 + "213",
]
component_cd = st.one_of(st.sampled_from(INTERESTING),
                         st.integers(-5, 300).map(str))


@st.composite
def version(draw):
    comps = [draw(st.sampled_from(FIRST)), draw(st.sampled_from(SECOND)),
             draw(component_cd), draw(component_cd)]
    comps += draw(st.lists(component_cd, max_size=2))
    n = draw(st.sampled_from([4] * 6 + [1, 2, 3, 5, 6]))
    return ".".join(comps[:n])


PRIMARY = "AP Running Image     :"
BACKUP = "Backup Boot Image    :"


@st.composite
def image_line(draw):
    label = draw(st.sampled_from([PRIMARY] * 4 + [BACKUP] * 4 + [
        "AP Running Image    :", "AP Running Image      :",
        "Backup Boot Image     :", "Backup Boot Image   :",
        "AP running Image     :", "AP Running Image\t:",
    ]))
    lead = draw(st.sampled_from(["", "", "", "  ", "12:00 ", "Mon 12:00:01 ",
                                 "AP-1# "]))
    gap = draw(st.sampled_from([" ", " ", "", "\t", "   ", "\u00a0"]))
    body = draw(st.one_of(version(), version(), st.text(max_size=8)))
    tail = draw(st.sampled_from(["", "", "", " ", " (remark)", "\u00a0",
                                 "\t", "\u2003"]))
    return [lead + label + gap + body + tail]


@st.composite
def boot_line(draw):
    lead = draw(st.sampled_from(["", "", "", "12:00:01 ", "  ", "AP-1# "]))
    label = draw(st.sampled_from(["BOOT path-list:"] * 5 + [
        "boot path-list:", "BOOT path-list :", "BOOT path_list:"]))
    value = draw(st.sampled_from([
        " part1", " part2", "   part1", "", "part1", " PART1", " part1 part2",
        " part1\u00a0", " part3", "\tpart2\x1c", " part1:primary", "  part2  ",
    ]))
    return [lead + label + value]


AVAIL = [
    "78.0M", "80M", "80.0M", "79.9M", "1.5G", "40960K", "79", "2T", "-", ".",
    "1.2.3M", "12.", ".5", "40960\u212a", "78.0mb", "20.0M", "19.9M", "20M",
    "10M", "0", "0.0K", "500M", "1e3M", "007M", "81920K", "0.078125G",
    "12.5g", "5k", "M", "..", "1..2M", ".M", "\uff11\uff12M", "0.1",
    "3.3333333333333335M", "1" * 30, "1" * 320 + "M", "79.99999999999999M",
]
SAFE_AVAIL = [a for a in AVAIL if a not in (".", "1.2.3M", "..", "1..2M", ".M")]
DEVICES = ["/dev/ubivol/part1", "/dev/ubivol/part2", "/dev/ubivol/part10",
           "/dev/ubivol/part", "/dev/ubivol/part20", "/dev/ubivol/Part1",
           "ubi0:/dev/ubivol/part2"]


@st.composite
def usage_line(draw, avail=AVAIL):
    device = draw(st.sampled_from(DEVICES))
    fields = [draw(st.sampled_from(["120.0M", "250M", "1.0G", "-"])),
              draw(st.sampled_from(["42.0M", "170M", "0", "-"])),
              draw(st.sampled_from(avail)),
              draw(st.sampled_from(["35%", "99%", "-"])),
              draw(st.sampled_from(["/mnt/part1", "/mnt/part2", "/"]))]
    n = draw(st.sampled_from([5] * 4 + [0, 1, 2, 3, 4]))
    lead = draw(st.sampled_from(["", "", " ", "\t"]))
    out = lead + device
    for f in fields[:n]:
        out += draw(sep) + f
    return [out]


IMAGE_FILES = ["part.bin", "ramfs_data_korvane", "ovra.tar.gz",
               "part.bin.bak", "kernel.img", "ramfs_data_korvane part.bin"]


@st.composite
def status_line(draw):
    lead = draw(st.sampled_from(["", "", "/flash/", "  ", "\t"]))
    name = draw(st.sampled_from(IMAGE_FILES))
    colon = draw(st.sampled_from([" : ", " : ", ":", " ", "::", " :  ",
                                  ": : ", ":\u00a0"]))
    status = draw(st.sampled_from(["Good"] * 6 + [
        "good", "Failed", "GOOD", "Good (verified)", "", " ",
        "Good:abc123", "Good\u3000"]))
    return lead + name + colon + status


@st.composite
def integrity_block(draw):
    prompt = draw(st.sampled_from(["", "AP-1# ", "(lobby) # "]))
    marker = draw(st.sampled_from(["show image integrity"] * 4 + [
        "Show image integrity", "show image  integrity",
        "show image integrity part.bin : Bad"]))
    lines = [prompt + marker]
    body = draw(st.lists(st.one_of(status_line(), status_line(),
                                   st.sampled_from(["", "   ", "-----"])),
                         max_size=10))
    if draw(st.integers(0, 4)) == 0:
        pad = draw(st.integers(35, 50))
        at = draw(st.integers(0, len(body)))
        body[at:at] = [""] * pad
    return lines + body


NOISE = [
    "", "   ", "AP-1# show clock", "*12:00:01.123 UTC Mon Jan 1 2024",
    "Filesystem                Size      Used Available Use% Mounted on",
    "AP-1# show version", "AP-1# show boot", "Uptime is 3 days",
    "\t", "\x00", "Total: 42", "# end of capture",
]


@st.composite
def noise(draw):
    return [draw(st.one_of(st.sampled_from(NOISE),
                           st.text(max_size=12),
                           st.text(st.sampled_from("'[]:,.<> ip=GOTIP\u00a0"),
                                   max_size=12)))]


fragment = st.one_of(run_header(), got_ip(), banner(), listing_row(),
                     image_line(), boot_line(), usage_line(),
                     integrity_block(), noise())

BAD_BYTES = [b"\xff", b"\xc3", b"\x80", b"\xed\xa0\x80", b"\xc0\x80",
             b"\xf4\x90\x80\x80", b"\xe2\x82", b"\x00", b"\xef\xbb\xbf"]


@st.composite
def to_bytes(draw, lines):
    """Join lines with mixed line breaks and damage the bytes a little."""
    out = []
    for i, line in enumerate(lines):
        out.append(line)
        if i < len(lines) - 1 or draw(st.booleans()):
            out.append(draw(st.sampled_from(["\n"] * 6 + ["\r\n", "\r"])))
    data = "".join(out).encode("utf-8")
    if draw(st.integers(0, 9)) == 0:
        data = b"\xef\xbb\xbf" + data
    for _ in range(draw(st.integers(0, 3)) if draw(st.booleans()) else 0):
        at = draw(st.integers(0, len(data)))
        data = data[:at] + draw(st.sampled_from(BAD_BYTES)) + data[at:]
    return data


@st.composite
def soup_log(draw):
    frags = draw(st.lists(fragment, max_size=12))
    draw(st.randoms()).shuffle(frags)
    return draw(to_bytes([line for f in frags for line in f]))


@st.composite
def ap_log(draw):
    """A mostly well-formed AP capture whose values sit near the thresholds."""
    lines = []
    host = draw(st.sampled_from(["ap-1", "ap-2", "ap-3", "ap-1", None]))
    ip = draw(st.sampled_from(["10.0.0.1", "10.0.0.2", None]))
    if host or ip:
        parts = []
        if host:
            parts.append(f"hostname='{host}'")
        if ip:
            parts.append(f"ip='{ip}'")
        lines.append("<run " + " ".join(parts) + " user='admin'>")
    model = draw(st.sampled_from(["(zr4m)", "(zr4ma)", "(zr4mb)", "(zr4mc)",
                                  "", None]))
    if model is not None:
        lines.append(f"Korvane AP Software, {model}, Version 17.x")
    if draw(st.booleans()) or draw(st.booleans()):
        lines.append("-rw-r--r--    1 root     root      5120 Jan  1 00:00"
                     " cnssdaemon.log")
    good_versions = ["17.12.4.213", "17.15.5.1", "17.9.7.1", "17.18.2.201"]
    bad_versions = ["17.12.4.212", "17.10.1.1", "17.9.4.100", "9.1.2.3"]
    odd_versions = ["17.12.4", "17.x.1.1", ""]
    for label in (PRIMARY, BACKUP):
        v = draw(st.one_of(st.sampled_from(good_versions + bad_versions * 2
                                           + odd_versions + [None]),
                           version()))
        if v is not None:
            lines.append(f"{label} {v}")
    boot = draw(st.sampled_from(["part1", "part2", "part1", "part2", "",
                                 "PART1", None]))
    if boot is not None:
        lines.append(f"BOOT path-list:   {boot}")
    lines.append("Filesystem                Size      Used Available Use% Mounted on")
    sizes = ["10M", "19.9M", "20.0M", "20M", "75M", "79.9M", "80M", "80.0M",
             "500M", "1.5G", "40960K", "0", "-"]
    for dev in ("part1", "part2"):
        if draw(st.integers(0, 5)):
            avail = draw(st.one_of(st.sampled_from(sizes),
                                   st.sampled_from(SAFE_AVAIL)))
            lines.append(f"/dev/ubivol/{dev}        250.0M    100.0M"
                         f"    {avail}  40% /mnt/{dev}")
    if draw(st.booleans()):
        lines.append("AP-1# show image integrity")
        statuses = draw(st.lists(st.sampled_from(["Good"] * 8 + ["Failed"]),
                                 min_size=5, max_size=7))
        for k, status in enumerate(statuses):
            lines.append(f"{IMAGE_FILES[k % 3]} : {status}")
    for _ in range(draw(st.integers(0, 2))):
        at = draw(st.integers(0, len(lines)))
        lines[at:at] = draw(fragment)
    return draw(to_bytes(lines))


any_log = st.one_of(ap_log(), soup_log())


# ---------------------------------------------------------------------------
# Extractors
# ---------------------------------------------------------------------------

def write(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


@settings(max_examples=400, **SETTINGS)
@given(data=any_log)
@example(data=b"")
@example(data=b"<run hostname='ap-1' ip='10.0.0.1'>")
@example(data=b"\xef\xbb\xbf<run hostname='ap-1' ip='10.0.0.1'>\r\n")
@example(data=b"<run hostname='ap\xff-1'>\r\xff\nx\r\r\n")
@example(data="/dev/ubivol/part2 250M 100M 40960\u212a 40%\n".encode())
@example(data=b"/dev/ubivol/part1 250M 100M " + b"1" * 320 + b"M 40%\n")
@example(data=b"AP Running Image     : 17.12.4." + b"9" * 5000 + b"\n")
@example(data=b"AP Running Image     : 17.12.-" + b"9" * 5000 + b".1\n")
@example(data="Backup Boot Image    : 17.\u0669.\u0667.1\n".encode())
@example(data="AP Running Image     :\u180e17.12.4.213\n".encode())
@example(data=b"ip='10.0\n.0.1'\nGOT IP[10.1.1.9]\n")
@example(data=b"GOT IP[10.1.1.9\n]GOT IP[]\n")
@example(data="Korvane AP Software,\x85(zr4ma)\x1c,x\n".encode())
def test_extractors_agree(data):
    with tempfile.TemporaryDirectory() as d:
        compare_extractors(write(d, "ap.log", data), data)


def test_extractors_agree_on_missing_path_and_directory(tmp_path):
    compare_extractors(str(tmp_path / "absent.log"))
    compare_extractors(str(tmp_path))
    compare_extractors("")
    compare_extractors(str(tmp_path / "nul\x00byte.log"))
    (tmp_path / "dangling.log").symlink_to(tmp_path / "gone.log")
    compare_extractors(str(tmp_path / "dangling.log"))


# ---------------------------------------------------------------------------
# analyze_logs on generated sites
# ---------------------------------------------------------------------------

FILE_NAMES = ["ap{}.log", "ap{}.log", "ap{}.log", "AP{}.LOG", "x{}.Log",
              "ap{}.log.bak", "notes{}.txt", "Status_check_results_old.log",
              "status_check_results_{}.log", ".log", "ap {}.log",
              "ap-\u00fc{}.log"]
SUBDIRS = ["", "", "", "sub", "sub/deeper", "b"]
LOG_DIRS = ["site"] * 4 + ["site/", "./site", "top/site", "site//", ".",
                           "missing", ""]

entry_value = st.sampled_from([
    "ap-9", "ap-1", "", None, 0, False, 7, 3.5, "10.0.0.9", "10.0.0.1",
    "(zr4ma)", "UNKNOWN", "name-of-exactly-22-chr", "a-rather-long-ap-name-of-30ch",
])


@st.composite
def enable_entry(draw):
    if draw(st.integers(0, 30)) == 0:
        return draw(st.sampled_from(["ap-9", 5, None]))
    keys = draw(st.lists(st.sampled_from(["name", "model", "ip", "extra"]),
                         unique=True, max_size=4))
    return {k: draw(entry_value) for k in keys}


@st.composite
def site(draw):
    log_dir = draw(st.sampled_from(LOG_DIRS))
    files = []
    if log_dir not in ("missing", ""):
        base = log_dir.rstrip("/")
        seen = set()
        for i in range(draw(st.integers(1, 6))):
            sub = draw(st.sampled_from(SUBDIRS))
            name = draw(st.sampled_from(FILE_NAMES)).format(i)
            rel = os.path.normpath(os.path.join(base, sub, name))
            if rel in seen:
                continue
            seen.add(rel)
            log = draw(st.one_of(ap_log(), ap_log(), ap_log(), soup_log()))
            files.append(("file", rel, log))
        # Symbolic links: one to a directory (listed, never entered), one to
        # a log (processed like the file itself), and a dangling one whose
        # name selects it as a log although it cannot be read.
        for link, target in draw(st.lists(st.sampled_from([
                ("linkdir", "sub"), ("link.log", files[0][1]),
                ("dangling.log", "nowhere.log")]),
                unique=True, max_size=2) if draw(st.integers(0, 3)) == 0
                else st.just([])):
            rel = os.path.normpath(os.path.join(base, link))
            target = os.path.relpath(target, base) if link == "link.log" else target
            files.append(("link", rel, target))
        if draw(st.integers(0, 12)) == 0:
            # A log file given in place of the directory.
            log_dir = files[0][1]
    entries = draw(st.lists(enable_entry(), max_size=3))
    if entries:
        arg = ("given", entries)
    else:
        arg = draw(st.sampled_from([("omitted", None), ("given", None),
                                    ("given", [])]))
    runs = draw(st.sampled_from([1, 1, 1, 2]))
    return log_dir, files, arg, runs


def build(root, files):
    for kind, rel, payload in files:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "link":
            os.symlink(payload, path)
        else:
            with open(path, "wb") as f:
                f.write(payload)


def tree(root):
    """Every file under root with its bytes, the run timestamp masked."""
    out = {}
    for dirpath, _dirs, filenames in os.walk(root):
        for fn in filenames:
            path = os.path.join(dirpath, fn)
            if os.path.islink(path):
                out[os.path.relpath(path, root)] = os.readlink(path)
                continue
            with open(path, "rb") as f:
                data = f.read()
            out[os.path.relpath(path, root)] = re.sub(
                rb"Tessaly Run: [^\n]*", b"Tessaly Run: <TIMESTAMP>", data)
    return out


def listings(root):
    return {os.path.relpath(d, root): f for d, _s, f in os.walk(root)}


def run_analysis(module, root, log_dir, arg):
    buf = io.StringIO()
    with contextlib.chdir(root), contextlib.redirect_stdout(buf):
        if arg[0] == "omitted":
            result = outcome(module.analyze_logs, log_dir)
        else:
            result = outcome(module.analyze_logs, log_dir, arg[1])
    return result, buf.getvalue().replace(root, "<ROOT>")


@settings(max_examples=120, **SETTINGS)
@given(case=site())
@example(case=("site", [("file", "site/ap0.log", b"")], ("omitted", None), 1))
@example(case=("site/", [
    ("file", "site/lobby/ap7.log",
     b"<run hostname='ap7' ip='192.0.2.10'>\n"
     b"Korvane AP Software, (zr4ma), Version 17.10.1.1\n"
     b"-rw-r--r--    1 root     root      5120 Jan  1 00:00 cnssdaemon.log\n"
     b"AP Running Image     : 17.10.1.1\n"
     b"Backup Boot Image    : 17.9.4.100\n"
     b"BOOT path-list:   part1\n"
     b"/dev/ubivol/part1        250.0M    100.0M    150.0M  40% /mnt/part1\n"
     b"/dev/ubivol/part2        250.0M    175.0M     75.0M  70% /mnt/part2\n")],
    ("given", [{"name": "ap7", "ip": "192.0.2.10"}, {}]), 2))
def test_analyze_logs_agrees(case):
    log_dir, files, arg, runs = case
    with tempfile.TemporaryDirectory() as tmp:
        mod_root = os.path.join(tmp, "module")
        ref_root = os.path.join(tmp, "reference")
        os.mkdir(mod_root)
        os.mkdir(ref_root)
        build(mod_root, files)
        build(ref_root, files)
        # Both copies must list their directories in the same order, or the
        # walk order (and so the whole trace) could differ for no fault.
        assert listings(mod_root) == listings(ref_root)

        for _ in range(runs):
            got, got_trace = run_analysis(Quarnel, mod_root, log_dir, arg)
            want, want_trace = run_analysis(reference, ref_root, log_dir, arg)
            context = f"log_dir={log_dir!r} files={files!r} arg={arg!r}"
            assert got_trace == want_trace, context
            assert same_outcome(got, want), f"{context}\n{got!r}\n{want!r}"
            if got[0] == "ok":
                assert type(got[1]) is tuple
            got_tree, want_tree = tree(mod_root), tree(ref_root)
            assert got_tree == want_tree, context

        written = set(got_tree) - {rel for _kind, rel, _payload in files}
        for rel in written:
            if os.path.basename(rel).startswith("Status_check_results_"):
                with open(os.path.join(mod_root, rel), "rb") as f:
                    stamps = re.findall(rb"Tessaly Run: ([^\n]*)\n", f.read())
                for stamp in stamps:
                    assert re.fullmatch(
                        rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", stamp), stamp


# ---------------------------------------------------------------------------
# Logs read in pieces
#
# The analysis reads a log 128 KiB at a time, decoding each piece and looking
# for the extractors' markers in it before the next arrives.  A marker, a
# line break or a multi-byte character cut by the end of a piece must read as
# it does in one piece: each evidence line in turn is placed across the first
# cut (or just after a "\r\n" or a two-byte character that the cut splits).

PIECE = 128 * 1024

CUT_EVIDENCE = [
    b"<run hostname='ap-cut' user='netops'>",
    b"Korvane AP Software, (zr4ma), Version 17.10.1.1",
    b"  Ip='192.0.2.41' seen",
    b"-rw-r--r--    1 root     root      5120 Jan  1 00:00 cnssdaemon.log",
    b"AP Running Image     : 17.10.1.1",
    b"Backup Boot Image    : 17.9.4.100",
    b"BOOT path-list:   part2",
    b"/dev/ubivol/part1        250.0M    100.0M    150.0M  40% /mnt/part1",
    b"/dev/ubivol/part2        250.0M    175.0M     75.0M  70% /mnt/part2",
    b"ap-cut#show image integrity",
]
CUT_TAIL = [b" part.bin : Good", b" ramfs_data_korvane.cpio : Good", b" ovra.tar.gz : Good"] * 2
# The same lines with a two-byte character in what each one gives, where
# losing or splitting it changes the reading.
E = "é".encode()
CUT_CHARS = [
    b"<run hostname='ap-cut" + E + b"' user='netops'>",
    b"Korvane AP Software, (zr4m" + E + b"a), Version 17.10.1.1",
    b"  Ip='192.0.2.41" + E + b"' seen",
    b"-rw-r--r--    1 ro" + E + b"ot     wheel      5120 Jan  1 00:00 cnssdaemon.log",
    b"AP Running Image     : 17.10.1.1" + E,
    b"Backup Boot Image    : 17.9.4.100" + E,
    b"BOOT path-list:   part" + E + b"2",
    b"/dev/ubivol/part1        250.0M    100.0M    15" + E + b"0.0M  40% /mnt/part1",
    b"/dev/ubivol/part2        250.0M    175.0M     7" + E + b"5.0M  70% /mnt/part2",
    b"ap-cut#show image integrity",
]
CUT_MARKERS = [b"<run ", b"Korvane AP Software", b"p='", b"cnssdaemon.log", b"AP Running Image     :",
               b"Backup Boot Image    :", b"BOOT path-list:", b"/dev/ubivol/part1", b"/dev/ubivol/part2",
               b"show image integrity"]


def filler(n, eol):
    """Exactly n bytes of padding lines."""
    full, part = divmod(n, 70)
    if 0 < part < len(eol):
        full, part = full - 1, part + 70
    out = (b"x" * (70 - len(eol)) + eol) * full
    if part:
        out += b"x" * (part - len(eol)) + eol
    return out


def cut_log(line, cut, eol):
    """A log whose evidence line `line` meets the first piece's end as `cut` says."""
    # A run header without a host name first: the one that gives it may be
    # the one at the cut.
    before = [b"<run started='x'>"] + CUT_EVIDENCE[:line]
    lines = CUT_EVIDENCE[line:]
    head = eol.join(before) + eol
    if cut == "marker":    # the cut falls two bytes into the line's marker
        at = PIECE - 2 - lines[0].index(CUT_MARKERS[line])
    elif cut == "break":   # right after the line break before it, or inside "\r\n"
        at = PIECE + len(eol) - 1
    else:                  # its two-byte character is cut in two
        lines = [CUT_CHARS[line]] + lines[1:]
        at = PIECE - 1 - lines[0].find(E) if E in lines[0] else PIECE - 1
    return head + filler(at - len(head), eol) + eol.join(lines + CUT_TAIL) + eol


def agrees_on_one_log(tmp_path, files):
    """The module and the reference on a site of these files: the same
    trace, outcome and tree.  Returns the module's root."""
    mod_root, ref_root = tmp_path / "module", tmp_path / "reference"
    for root in (mod_root, ref_root):
        root.mkdir()
        build(str(root), files)
    got, got_trace = run_analysis(Quarnel, str(mod_root), "site", ("omitted", None))
    want, want_trace = run_analysis(reference, str(ref_root), "site", ("omitted", None))
    assert got_trace == want_trace
    assert same_outcome(got, want), f"{got!r}\n{want!r}"
    assert tree(str(mod_root)) == tree(str(ref_root))
    return mod_root


@pytest.mark.parametrize("eol", [b"\n", b"\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("cut", ["marker", "char", "break"])
@pytest.mark.parametrize("line", range(len(CUT_EVIDENCE)))
def test_analyze_logs_agrees_across_piece_cuts(tmp_path, line, cut, eol):
    agrees_on_one_log(tmp_path, [("file", "site/ap-cut.log", cut_log(line, cut, eol))])


# ---------------------------------------------------------------------------
# Markers far apart, among decoys
#
# The reader looks for the markers still wanted as it decodes, in a form that
# depends on how many are left: the pairs of bytes it goes by, exactly by
# the pair each byte's low nibble names, or the last one as a 16-bit word
# (and, in the scan of what the reader leaves, by nibble classes).  Long logs
# with the evidence lines spread through them in different orders, the
# padding full of those pairs, their mixes and bytes that share their low
# nibbles, and near misses of the markers, must read as the reference reads
# them whichever form finds each line.

DECOYS = [
    b"Korea ku-ring h-bridge n.a. Rubric l/s eg P[0] ='x' <rx",  # the pairs in other words
    b"<o K[ h. n- e/ lg R- k. =[ Pu",                            # one pair's first byte, another's second
    b"kO {r Lo ?/ w. hM ng gu '[ Z+ xe ~-",                       # bytes of the same low nibbles
    b"Sonar OTTO vortex p=q n.b. Rust kudos eg. <rx ROOT",         # the pairs in other words
    b"<o Sr p. On nu R= kT e/ vg OO",                              # one pair's first byte, another's second
    b"lr so P= _T N. ru Ku Eg fo ,r 3o 0= /T >. bu +u Ug &o",      # first bytes of the same low nibbles
    b"Korvane AP Softwar show image integrit /dev/ubivol/part3 cnssdaemon,log",
    b"AP Running Image    : Backup Boot Image     : BOOT path list: GOT IP(",
    "caf\u00e9 \u00b0C 5\u00b5s".encode(),
]


def spread_log(seed, eol):
    """The evidence lines in an order and at gaps the seed picks, decoys between."""
    rng = random.Random(seed)
    lines = list(CUT_EVIDENCE)
    if seed % 3 == 0:
        lines.reverse()
    elif seed % 3 == 1:
        rng.shuffle(lines)
    if seed % 2:
        lines.insert(rng.randrange(len(lines)), b"GOT IP[192.0.2.77]")
    out = [b"<run started='x'>"]
    for line in lines + CUT_TAIL:
        for _ in range(rng.randrange(0, 60)):
            out.append(rng.choice(DECOYS) + b" " + b"y" * rng.randrange(0, 40))
        out.append(line)
    return eol.join(out) + eol


@pytest.mark.parametrize("eol", [b"\n", b"\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("seed", range(12))
def test_analyze_logs_agrees_with_markers_spread_among_decoys(tmp_path, seed, eol):
    files = [("file", "site/ap-spread.log", spread_log(seed, eol))]
    mod_root = agrees_on_one_log(tmp_path, files)
    compare_extractors(str(mod_root / "site" / "ap-spread.log"), files[0][2])


# ---------------------------------------------------------------------------
# Partition information by AP name and address
#
# The quick summary's note for an AP comes from the last log or enable-mode
# entry stored under its "name|ip" key: later captures of one AP, keys that
# read alike once joined, and more entries than logs (so that the table of
# owners has to grow past the size the logs gave it) must all come out as the
# reference's.

def partition_log(host, ip, boot, part1_free, part2_free):
    return (f"<run hostname='{host}' ip='{ip}'>\n"
            "Korvane AP Software, (zr4ma), Version 17.10.1.1\n"
            "AP Running Image     : 17.10.1.1\n"
            "Backup Boot Image    : 17.9.4.100\n"
            f"BOOT path-list:   {boot}\n"
            f"/dev/ubivol/part1        250.0M    100.0M    {part1_free}M  40% /mnt/part1\n"
            f"/dev/ubivol/part2        250.0M    175.0M    {part2_free}M  70% /mnt/part2\n").encode()


def partition_site(logs):
    files = []
    for n, (host, ip) in enumerate(logs):
        boot = ("part1", "part2")[n % 2]
        part1, part2 = [("150.0", "75.0"), ("150.0", "30.0"), ("15.0", "60.0"), ("90.0", "10.0")][n % 4]
        files.append(("file", f"site/{'rescan/' if n % 3 == 2 else ''}{n:03d}.log",
                      partition_log(host, ip, boot, part1, part2)))
    return files


ALIKE = [("ap-a|10.0.0.1", "10.0.0.2"), ("ap-a", "10.0.0.1|10.0.0.2"), ("ap-a|10.0.0.1|", "10.0.0.2")]


@pytest.mark.parametrize("logs, entries", [
    # The same AP captured again and again, and keys alike once joined.
    ([(f"ap-{n % 5}", f"10.0.0.{n % 3}") for n in range(30)] + ALIKE * 2, []),
    # Far more entries than logs, some of them the logs' own APs.
    ([(f"ap-{n}", "10.0.1.1") for n in range(6)] + ALIKE,
     [{"name": f"ap-{n}", "ip": "10.0.1.1" if n % 2 else "10.0.1.9"} for n in range(60)]
     + [{"name": "ap-a", "ip": "10.0.0.1|10.0.0.2"}]),
], ids=["repeated-and-alike", "entries-outgrow-logs"])
def test_partition_notes_follow_the_last_owner(tmp_path, logs, entries):
    files = partition_site(logs)
    roots = {}
    for side in ("module", "reference"):
        roots[side] = str(tmp_path / side)
        os.mkdir(roots[side])
        build(roots[side], files)
    got, got_trace = run_analysis(Quarnel, roots["module"], "site", ("given", entries))
    want, want_trace = run_analysis(reference, roots["reference"], "site", ("given", entries))
    assert got_trace == want_trace
    assert same_outcome(got, want), f"{got!r}\n{want!r}"
    got_tree = tree(roots["module"])
    assert got_tree == tree(roots["reference"])
    summary = got_tree[os.path.join("site", "Status_check_results_site.log")]
    # The notes that only the owners give are there to compare.
    assert b"] -> " in summary.split(b"QUICK RECOVERY SUMMARY")[1]
