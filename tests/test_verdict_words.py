"""The words said about a verdict are true of the AP they are said of.

A generated site walks every row of the image and flash decision table
(running image buggy, safe or unreadable; booting from part1, part2 or an
unknown partition; the target partition critically low, low, roomy or not
shown; the backup image buggy, safe or unreadable), with models the image
checks do not cover, logs without the radio daemon row and failed integrity
checks beside.  Every text `quarnel explain` and the page show about an AP
(its verdict, what the image checks found, why each failure was found, what
to do) is read for the claims it makes, and each claim is held against the
AP's facts as the extractors read them.
"""

import itertools
import json
import re
import subprocess

import pytest

from browser import browser, chromium, open_page, severe  # noqa: F401 (fixtures)
from captures import capture
from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)
from evidence import MISSING_WORDS

skip_module_without_command()

RUNNING = {"buggy": "17.12.4.200", "safe": "17.12.4.213", "unreadable": "17.x.4.1"}
BACKUP = {"buggy": "17.9.4.1", "safe": "17.9.7.1", "unreadable": "unknown"}
# The target partition's free space; None leaves its usage line out.
TARGET = {"critical": "12.0M", "low": "50.0M", "room": "300.0M", "unshown": None}
BOOTS = ["part1", "part2", None]


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, text=True, **kw)


def build_log(name, running, backup, boot, target, model="(zr4ma)", cnss=True, integrity="Good"):
    # Booting from part2 a new image goes to part1; the boot partition then
    # holds 50 MB, so that a roomy part1 gives the booting-from-part2 note.
    target_device = "part1" if boot == "part2" else "part2"
    space = {"part1": "150.7M", "part2": "50.0M" if boot == "part2" else "150.7M"}
    space[target_device] = target or "1.0M"
    text = capture(host=name, running=running, backup=backup, boot=boot or "part1", model=model,
                   integrity=integrity, **space)
    dropped = []
    if target is None:
        dropped.append(f"/dev/ubivol/{target_device} ")
    if boot is None:
        dropped.append("BOOT path-list")
    if not cnss:
        dropped.append("cnssdaemon.log")
    return "\n".join(line for line in text.split("\n") if not any(d in line for d in dropped))


def site_logs():
    logs = {}
    for k, (run, back, boot, target) in enumerate(itertools.product(RUNNING, BACKUP, BOOTS, TARGET)):
        logs[f"ap-grid-{k:03}"] = dict(running=RUNNING[run], backup=BACKUP[back], boot=boot, target=TARGET[target])
    # The image checks do not apply: a model they do not cover, no radio
    # daemon log.  And integrity failures beside other failures or alone.
    for k, (boot, target) in enumerate(itertools.product(BOOTS, TARGET)):
        buggy = dict(running=RUNNING["buggy"], backup=BACKUP["buggy"], boot=boot, target=TARGET[target])
        logs[f"ap-model-{k:02}"] = dict(buggy, model="(kv2s)")
        logs[f"ap-nocnss-{k:02}"] = dict(buggy, cnss=False)
        logs[f"ap-integ-{k:02}"] = dict(buggy, backup=BACKUP["safe"], integrity="Failed")
    logs["ap-integ-alone"] = dict(running=RUNNING["safe"], backup=BACKUP["safe"], boot="part1",
                                  target=TARGET["room"], integrity="Failed")
    return logs


# ---------------------------------------------------------------------------
# The facts, from explain's values, and the decision table read literally
# ---------------------------------------------------------------------------

class Facts:
    def __init__(self, explained):
        v = {name: fact["value"] for name, fact in explained["facts"].items()}
        self.prim = v["primary_version_check"][1]
        self.back = v["backup_version_check"][1]
        self.boot = v["current_boot_partition"][0]
        self.part1_flag = v["current_boot_partition"][1] is True
        self.model_covered = v["ap_model_from_log"][1] is True
        self.cnss = v["cnssdaemon_log_present"] is True
        self.integrity_failed = v["image_integrity_failed"] is True
        self.part1 = v["part1_mem_available_mb"][0]
        self.part2 = v["part2_mem_available_mb"][0]
        self.target_name = "part1" if self.boot == "part2" else "part2"
        self.target = self.part1 if self.boot == "part2" else self.part2
        self.boot_free = self.part2 if self.boot == "part2" else (self.part1 if self.boot == "part1" else None)
        self.failures = [f["code"] for f in explained["failures"]]

    def below(self, mb, limit):
        return mb is not None and mb < limit


# (running buggy, booting part1, target low, target critical, backup buggy) -> appended;
# None is the dash of the table: the value is not looked at.
TABLE = [
    ((True, True, True, None, None), "PARTITION_SWAP"),
    ((True, True, False, None, None), None),
    ((True, False, True, True, None), "LOW_FLASH"),
    ((True, False, True, None, True), "BUGGY_BACKUP_LOW_MEM"),
    ((True, False, False, None, True), "BUGGY_BACKUP"),
    ((True, False, None, None, False), None),
    ((False, None, True, None, True), "BUGGY_BACKUP_LOW_MEM"),
    ((False, None, False, None, True), "BUGGY_BACKUP"),
    ((False, None, None, None, False), None),
]


def table_row(f):
    values = (f.prim is True, f.part1_flag, f.below(f.target, 80), f.below(f.target, 20), f.back is True)
    for k, (conditions, appended) in enumerate(TABLE):
        if all(c is None or c == v for c, v in zip(conditions, values)):
            return k, appended
    raise AssertionError("the table has a row for every combination")


# ---------------------------------------------------------------------------
# What the words claim, and when each claim is true
# ---------------------------------------------------------------------------

CLAIMS = [
    (r"running image (is )?buggy", lambda f: f.prim is True),
    (r"running image (is )?safe", lambda f: f.prim is False),
    (r"running image not judged", lambda f: f.prim is None),
    (r"backup image (is )?buggy", lambda f: f.back is True),
    (r"backup image (is )?safe", lambda f: f.back is False),
    (r"backup image not judged", lambda f: f.back is None),
    (r"backup image is not looked at", lambda f: f.prim is True and f.part1_flag),
    (r"boots from part1|booted from part1", lambda f: f.boot == "part1"),
    (r"boots from part2", lambda f: f.boot == "part2"),
    (r"does not show the AP booting from part1", lambda f: not f.part1_flag),
    (r"(part[12]), where a new image would go", lambda f, m: m.group(1) == f.target_name),
    (r"where a new image would go, has less than 20 MB free", lambda f: f.below(f.target, 20)),
    (r"where a new image would go, has less than 80 MB free", lambda f: f.below(f.target, 80)),
    (r"where a new image would go, is critically low", lambda f: f.below(f.target, 20)),
    (r"where a new image would go, is low on space", lambda f: f.below(f.target, 80)),
    (r"is not shown to be low", lambda f: not f.below(f.target, 80)),
    (r"part2, which has less than 80 MB free", lambda f: f.below(f.part2, 80)),
    (r"part1, where a new image would go, has room", lambda f: f.part1 is not None and f.part1 >= 80),
    (r"critically low \(below 20 MB\), or the AP has more than one failure",
     lambda f: f.below(f.target, 20) or len(f.failures) > 1),
    (r"Flash space is low, on the partition a new image would go to or on the one the AP boots from",
     lambda f: f.below(f.target, 80) or f.below(f.boot_free, 80)),
    (r"image file failed its integrity check", lambda f: f.integrity_failed),
    (r"not one the image checks cover", lambda f: not f.model_covered),
    (r"no radio daemon log row", lambda f: not f.cnss),
    (r"could not enter enable mode", lambda f: False),  # no log of these APs is an enable-mode entry
]


def false_claims(text, f):
    """The claims of `text` that the facts contradict; and whether it made any."""
    wrong, made = [], False
    for pattern, holds in CLAIMS:
        for m in re.finditer(pattern, text):
            made = True
            ok = holds(f, m) if holds.__code__.co_argcount == 2 else holds(f)
            if not ok:
                wrong.append(m.group(0))
    return wrong, made


def assert_true_of(text, f, where):
    wrong, made = false_claims(text, f)
    assert made, f"{where}: {text!r} claims nothing the test can check"
    assert wrong == [], f"{where}: {text!r} says {wrong} of an AP it is not true of"


# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    root = tmp_path_factory.mktemp("grid")
    site = root / "site"
    site.mkdir()
    logs = site_logs()
    for name, kind in logs.items():
        (site / f"{name}.log").write_text(build_log(name, **kind))
    paths = sorted(site.glob("*.log"))
    explained = json.loads(quarnel("explain", "--json", *paths).stdout)
    text = quarnel("explain", *paths).stdout
    r = quarnel("--quiet", "--html", root / "page.html", site)
    assert r.returncode == 1, r.stderr
    return {e["ap_name"]: e for e in explained}, text, root / "page.html"


def test_the_site_walks_every_row_of_the_decision_table(grid):
    explained, _, _ = grid
    rows = set()
    for name, e in explained.items():
        f = Facts(e)
        if not (f.model_covered and f.cnss):
            assert not {"PARTITION_SWAP", "LOW_FLASH", "BUGGY_BACKUP_LOW_MEM", "BUGGY_BACKUP"} & set(f.failures)
            continue
        k, appended = table_row(f)
        rows.add(k)
        image_codes = [c for c in f.failures if c in ("PARTITION_SWAP", "LOW_FLASH", "BUGGY_BACKUP_LOW_MEM",
                                                      "BUGGY_BACKUP")]
        assert image_codes == ([appended] if appended else []), (name, k)
    assert rows == set(range(len(TABLE)))


def test_explain_s_words_are_true_of_each_ap(grid):
    explained, _, _ = grid
    for name, e in explained.items():
        f = Facts(e)
        assert_true_of(e["images"], f, f"{name} images")
        for failure in e["failures"]:
            assert_true_of(failure["reason"], f, f"{name} {failure['code']}")
        if e["action"] is not None:
            assert_true_of(e["action"], f, f"{name} action")


def test_explain_leads_with_the_verdict(grid):
    explained, text, _ = grid
    blocks = text.split("\n\n")
    assert len(blocks) == len(explained)
    for block in blocks:
        head, *rest = block.rstrip("\n").split("\n")
        name = head.rsplit(": ", 1)[1]
        e = explained[name]
        assert head.startswith(e["verdict"] + ": ")
        if e["recovery"]:
            assert e["verdict"].startswith("EXPOSED (")
        elif e["unverified"]:
            assert e["verdict"] == "UNVERIFIED (" + "; ".join(MISSING_WORDS[m] for m in e["unverified"]) + ")"
            # Nothing after it may read as a clean bill.
            assert "recovery: none" not in block and "failures: none" not in block
        else:
            assert e["verdict"] == "OK"


def test_the_page_s_words_are_true_of_each_ap(browser, grid):
    explained, _, page = grid
    assert severe(open_page(browser, page)) == []
    # Each AP's detail view: its verdict line and why each failure was found.
    shown = browser.execute_script("""
        var out = {};
        document.querySelectorAll('#ap-rows tr').forEach(function (tr) {
          quarnelPage.open(+tr.dataset.index);
          var dds = [...document.querySelectorAll('#detail dl > dd')];
          var verdict = dds[6].textContent;
          var why = [...document.querySelectorAll('#reasons li')].map(function (li) { return li.textContent; });
          out[tr.cells[0].textContent] = [verdict, why, tr.cells[5].textContent];
        });
        return out;""")
    assert set(shown) == set(explained)
    for name, (verdict, why, _) in shown.items():
        e = explained[name]
        f = Facts(e)
        # The page says what explain says.
        assert why == [fl["code"] + ": " + fl["reason"] for fl in e["failures"]], name
        for line in why:
            assert_true_of(line, f, f"{name} page reason")
        if e["action"] is not None:
            assert verdict.endswith(e["action"]), name
            assert_true_of(verdict, f, f"{name} page verdict")
    # A card's action is said of every AP of its procedure.
    cards = browser.execute_script(
        "return [...document.querySelectorAll('.card:not(.zero)')].map(c => "
        "[c.querySelector('h3').textContent, c.querySelector('p.action').textContent]);")
    assert cards
    for title, action in cards:
        members = [n for n, (_, _, proc) in shown.items() if proc == title]
        assert members, title
        for name in members:
            assert_true_of(action, Facts(explained[name]), f"{name} card {title}")


@pytest.mark.parametrize("data, verdict, last", [
    (b"", "UNVERIFIED (no software banner with a model; no boot partition line; no six readable integrity "
          "statuses; no part2 free space)", "  no failure found in what the log shows; it does not show: "),
    (bytes(range(256)) * 8, "UNVERIFIED (no software banner with a model; no boot partition line; no six readable "
                            "integrity statuses; no part2 free space)",
     "  no failure found in what the log shows; it does not show: "),
    (capture(host="ap-fine").encode(), "OK", "  failures: none; recovery: none needed"),
    (capture(host="ap-low", part2="50.0M").encode(), "EXPOSED (Partition safe but low flash)", "      Flash space is low"),
], ids=["empty", "random", "healthy", "exposed"])
def test_the_verdict_line_of_a_single_log(tmp_path, data, verdict, last):
    path = tmp_path / "ap.log"
    path.write_bytes(data)
    r = quarnel("explain", path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.rstrip("\n").split("\n")
    assert lines[0].startswith(verdict + ": ")
    assert lines[-1].startswith(last)
