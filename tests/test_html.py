"""The report page (--html, quarnel report) in real headless Chromium.

Every check reads the page as a browser builds it and compares it with
what the command says elsewhere: the records and APs of its --json
document, `quarnel explain --json` for the evidence lines, and `quarnel
changes --json` for the changes between two recorded runs.
"""

import base64
import collections
import hashlib
import itertools
import json
import re
import resource
import shutil
import sqlite3
import subprocess
from pathlib import Path

import pytest
import pyzstd

from browser import artifact_dir, browser, chromium, open_page, severe  # noqa: F401 (fixtures)
from captures import capture
from evidence import MISSING_WORDS
from store_engines import SqliteEngine, evidence_of, pack_evidence
from command import (QUARNEL, command_installed, finish_with_the_lock_taken, held_run,  # noqa: F401
                     skip_module_without_command)  # (an autouse fixture)

skip_module_without_command()

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "site"

# The procedures in their fixed order: the card's title, the record's text.
PROCEDURES = [
    ("Recover with image partition swap", "Recover with image partition swap"),
    ("Recover with devshell", "Recover with devshell"),
    ("Safe state but buggy backup image", "Safe state but AP has buggy image in the backup partition"),
    ("Image integrity failed", "Image integrity check has failed for these APs"),
    ("Partition safe but low flash", "Partition is safe but the flash storage is low"),
    ("Failed to enter enable mode", "Failed to enter enable mode. This may be caused by high storage utilization "
     "on the active boot partition or a missing 'secret' parameter. Please ensure the 'secret' parameter is "
     "provided and retry."),
]
ENTRY = "ap-annex-07,(zr4ma),10.20.30.77"
# The procedures most urgent first, by their record texts: the page's
# default order of the status table and of its cards.
URGENCY = [PROCEDURES[i][1] for i in (1, 3, 0, 2, 4, 5)]
LABELS = ["SWAP", "DEVSHELL", "ARCHIVE", "INTEGRITY", "CLEANUP", "ENABLE"]

HOSTILE_NAMES = ["<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>"]


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, text=True, **kw)


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def visible_rows(driver):
    """The table as the page shows it: per row, its cells' text."""
    return js(driver, "return [...document.querySelectorAll('#ap-rows tr')]"
                      ".map(tr => [...tr.cells].map(td => td.textContent));")


def matching_count(driver):
    return int(js(driver, "return document.getElementById('count').dataset.matching;"))


def by_urgency(aps):
    """The --json document's APs in the order the page first shows them:
    exposed APs by procedure, most urgent first, and within one the least
    free target partition first (none last); then unverified APs; then
    the rest; the status table's order breaking ties."""
    def key(indexed):
        i, a = indexed
        if a["recovery"]:
            target = _target_mb(a) if a["file"] else None
            return (0, URGENCY.index(a["recovery"]), target is None, target or 0, i)
        return (1 if a["unverified"] else 2, 0, False, 0, i)
    return [a for _, a in sorted(enumerate(aps), key=key)]


def assert_round_ticks(driver, chart, most):
    """A count axis from 0 in steps of 1, 2 or 5 times a power of ten, at most
    five of them, reaching `most`."""
    ticks = [float(t) for t in js(driver, f"return [...document.querySelectorAll('#{chart} text[text-anchor=end]')]"
                                          ".map(t => t.textContent);")]
    step = ticks[1]
    assert ticks == [k * step for k in range(len(ticks))] and len(ticks) <= 6, ticks
    assert any(step == m * 10 ** n for m in (1, 2, 5) for n in range(12)), ticks
    assert ticks[-2] < most <= ticks[-1], (ticks, most)


def no_alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    with pytest.raises(NoAlertPresentException):
        driver.switch_to.alert.text


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The example site, with one enable-mode entry and one capture cut short, analysed with --json and --html."""
    root = tmp_path_factory.mktemp("example")
    site = root / "site"
    shutil.copytree(EXAMPLE, site)
    # A capture cut short: an unverified AP, whose row must say what it lacks.
    (site / "ap-cut-09.log").write_text(capture(host="ap-cut-09", tail=False))
    r = quarnel("--quiet", "--json", root / "run.json", "--html", root / "page.html", "--enable-failed", ENTRY, site)
    assert r.returncode == 1, r.stderr
    return site, root / "page.html", json.loads((root / "run.json").read_text())


@pytest.fixture
def page(browser, example):
    _, path, doc = example
    entries = open_page(browser, path)
    assert severe(entries) == []
    return browser, doc


# ---------------------------------------------------------------------------
# What the page shows
# ---------------------------------------------------------------------------

def test_cards_and_table_hold_what_the_json_document_holds(page, example):
    driver, doc = page
    counts = collections.Counter(r["recovery"] for r in doc["records"])
    cards = js(driver, "return [...document.querySelectorAll('.card')].map(c => "
                       "[c.querySelector('h3').textContent, +c.querySelector('.count').dataset.count, "
                       "c.classList.contains('zero')]);")
    # The procedures with APs first, most urgent first; the empty ones after.
    wanted = sorted(URGENCY, key=lambda text: counts[text] == 0)
    by_text = {text: (label, title) for label, (title, text) in zip(LABELS, PROCEDURES)}
    assert cards == [["".join(by_text[text]), counts[text], counts[text] == 0] for text in wanted]
    assert cards[0][1] > 0
    # Every AP of the status table, the APs to act on first at the top,
    # with its procedure's label.
    rows = visible_rows(driver)
    aps = by_urgency(doc["aps"])
    assert [r[0] for r in rows] == [a["ap_name"] for a in aps]
    assert [r[2] for r in rows] == [a["ap_ip"] for a in aps]
    assert [r[5] for r in rows] == ["".join(by_text[a["recovery"]]) if a["recovery"] else "NONE" for a in aps]
    # An unverified AP's row says what its log lacks.
    assert [r[6] for r in rows] == [
        "Missing: " + "; ".join(MISSING_WORDS[f] for f in a["unverified"]) if not a["recovery"] and a["unverified"]
        else ", ".join(a["failures"]) for a in aps]
    assert any(r[7] == "UNVERIFIED" for r in rows), "the example site has no unverified AP: the case is lost"
    # The first row: an exposed AP of the most urgent procedure present.
    assert rows[0][7] == "EXPOSED" and rows[0][5] == "".join(by_text[wanted[0]])
    assert matching_count(driver) == len(doc["aps"])
    # The header: the site, the run's time and the tool's version.
    site, _, _ = example
    assert js(driver, "return document.getElementById('site').textContent;") == str(site.resolve())
    version = quarnel("--version").stdout.split()[1]
    assert js(driver, "return document.getElementById('version').textContent;") == f"quarnel {version}"
    assert re.fullmatch(r"started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC",
                        js(driver, "return document.getElementById('started').textContent;"))
    # The free-space chart counts every AP whose log gave the target's space.
    bars = js(driver, "return [...document.querySelectorAll('#chart-space rect')].map(r => "
                      "+r.querySelector('title').textContent.split(': ')[1].split(' ')[0]);")
    assert sum(bars) == sum(1 for a in doc["aps"] if a["file"] and _target_mb(a) is not None)
    assert js(driver, "return [...document.querySelectorAll('#chart-space text')].map(t => t.textContent);")[-2:] == \
        ["20 MB: critical", "80 MB: low"]
    driver.save_screenshot(str(artifact_dir() / "example-site.png"))
    js(driver, "quarnelPage.open(arguments[0]);", next(i for i, a in enumerate(doc["aps"]) if a["ap_name"] == "ap-stock-03"))
    driver.save_screenshot(str(artifact_dir() / "example-site-detail.png"))


def _target_mb(ap):
    facts = ap["facts"]
    boot = facts["current_boot_partition"]["value"][0]
    key = "part1_mem_available_mb" if boot == "part2" else "part2_mem_available_mb"
    return facts[key]["value"][0]


def test_the_policy_admits_only_the_page_s_own_script_and_style(example):
    _, path, _ = example
    html = path.read_text()
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', html).group(1)
    scripts = re.findall(r"<script>(.*?)</script>", html, re.S)
    styles = re.findall(r"<style>(.*?)</style>", html, re.S)
    assert len(scripts) == 1 and len(styles) == 1

    def source(text):
        return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"

    assert policy == (f"default-src 'none'; script-src {source(scripts[0])}; style-src {source(styles[0])}; "
                      "img-src data:; base-uri 'none'; form-action 'none'")
    # Nothing is loaded from anywhere: no URL but the empty icon.
    assert re.findall(r"(?:src|href)=\"([^\"]*)\"", html) == ["data:,"]


@pytest.mark.parametrize("choice", ["0", "1", "2", "3", "4", "5", "none", "unverified"])
def test_filtering_by_procedure_shows_exactly_its_aps(page, choice):
    from selenium.webdriver.support.ui import Select
    driver, doc = page
    Select(driver.find_element("id", "procedure")).select_by_value(choice)
    texts = [text for _, text in PROCEDURES]
    if choice == "none":
        wanted = [a["ap_name"] for a in by_urgency(doc["aps"]) if not a["recovery"]]
    elif choice == "unverified":
        wanted = [a["ap_name"] for a in by_urgency(doc["aps"]) if not a["recovery"] and a["unverified"]]
    else:
        wanted = [a["ap_name"] for a in by_urgency(doc["aps"]) if a["recovery"] == texts[int(choice)]]
    assert [r[0] for r in visible_rows(driver)] == wanted
    assert matching_count(driver) == len(wanted)


@pytest.mark.parametrize("text", ["dock", "10.20.30.1", "low_memory", "ZR4MB", "ap-stock-03.log", "no-such-ap"])
def test_filtering_by_text_shows_exactly_the_matching_aps(page, text):
    driver, doc = page
    box = driver.find_element("id", "filter")
    box.send_keys(text)
    needle = text.lower()
    wanted = [a["ap_name"] for a in by_urgency(doc["aps"])
              if any(needle in (v or "").lower() for v in
                     (a["ap_name"], a["ap_model"], a["ap_ip"], a["file"], " ".join(a["failures"])))]
    assert [r[0] for r in visible_rows(driver)] == wanted
    assert js(driver, "return document.getElementById('count').textContent;").startswith(
        f"{len(wanted)} matching AP")


def test_sorting_orders_the_rows_from_the_keyboard(page):
    from selenium.webdriver.common.keys import Keys
    driver, doc = page

    def sort(key):
        button = driver.find_element("css selector", f"th[data-key='{key}'] button")
        button.send_keys(Keys.ENTER)  # a header is a button: no mouse needed
        return driver.find_element("css selector", f"th[data-key='{key}']").get_attribute("aria-sort")

    assert sort("name") == "ascending"
    names = [r[0] for r in visible_rows(driver)]
    assert names == sorted((a["ap_name"] for a in doc["aps"]), key=str.lower)
    assert sort("name") == "descending"
    assert [r[0] for r in visible_rows(driver)] == names[::-1]
    assert sort("target") == "ascending"
    free = [float(r[4]) if r[4] else None for r in visible_rows(driver)]
    known = [v for v in free if v is not None]
    assert known == sorted(known) and free[len(known):] == [None] * (len(free) - len(known))
    assert sort("target") == "descending"
    assert [float(r[4]) for r in visible_rows(driver) if r[4]] == sorted(known, reverse=True)
    # Every header is a real column header.
    assert js(driver, "return [...document.querySelectorAll('#aps thead th')].every(th => th.scope === 'col' && "
                      "th.querySelector('button'));")


@pytest.mark.parametrize("ap", ["ap-dock-04", "ap-stock-03"])
def test_the_detail_view_shows_explain_s_evidence(page, example, ap):
    driver, doc = page
    site, _, _ = example
    from selenium.webdriver.common.keys import Keys
    row = next(a for a in doc["aps"] if a["ap_name"] == ap)
    driver.find_element("css selector", f"#ap-rows button[aria-label='Details of {ap}']").send_keys(Keys.ENTER)
    assert js(driver, "return document.getElementById('detail').hidden;") is False
    assert driver.switch_to.active_element.get_attribute("id") == "detail"
    shown = js(driver, "return [...document.querySelectorAll('#evidence tbody tr')].map(tr => "
                       "[tr.cells[0].querySelector('.key').textContent, tr.cells[1].textContent, "
                       "tr.cells[2].textContent, tr.cells[0].firstChild.textContent]);")
    explained = json.loads(quarnel("explain", "--json", row["file"]).stdout)[0]["facts"]
    # Each fact in plain words, the extractor's name beneath it.
    assert [s[3] for s in shown] == list(FACT_LABELS.values())
    assert list(FACT_LABELS) == list(explained)
    # A fact with no deciding line shows an empty line number.
    assert [s[:2] for s in shown] == [[fact, "" if v["line"] is None else str(v["line"])] for fact, v in explained.items()]
    assert {s[0]: s[2] for s in shown if s[1]} == {fact: v["text"] for fact, v in explained.items() if v["line"]}
    detail = driver.find_element("id", "detail").text
    assert ("Failure codes\n" + (", ".join(row["failures"]) or "none")) in detail
    # Escape closes it and gives the focus back to the AP's name.
    driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert js(driver, "return document.getElementById('detail').hidden;") is True
    assert driver.switch_to.active_element.get_attribute("aria-label") == f"Details of {ap}"


FACT_LABELS = {
    "ap_hostname_from_run_header": "Host name (run header)", "ap_model_from_log": "Model",
    "ap_ip_from_run_header": "IP address (run header)", "cnssdaemon_log_present": "Radio daemon log",
    "primary_version_check": "Running image", "backup_version_check": "Backup image",
    "current_boot_partition": "Boot partition", "image_integrity_failed": "Image integrity failed",
    "part2_mem_available_mb": "Part2 free space (MB)", "part1_mem_available_mb": "Part1 free space (MB)",
}


def test_the_enable_mode_entry_has_no_evidence(page):
    driver, _ = page
    driver.find_element("css selector", "#ap-rows button[aria-label='Details of ap-annex-07']").click()
    assert "failed to enter enable mode, so there is no evidence" in driver.find_element("id", "detail").text


def test_a_large_site_shows_its_matching_rows_a_page_at_a_time(browser, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    for i in range(450):
        (site / f"ap-{i:03}.log").write_text(capture(host=f"ap-{i:03}", part2="12.0M" if i % 3 == 0 else "312.4M"))
    assert quarnel("--quiet", "--json", tmp_path / "run.json", "--html", tmp_path / "p.html", site).returncode == 1
    order = [a["ap_name"] for a in by_urgency(json.loads((tmp_path / "run.json").read_text())["aps"])]
    assert severe(open_page(browser, tmp_path / "p.html")) == []
    from selenium.webdriver.support.ui import Select
    Select(browser.find_element("id", "procedure")).select_by_value("1")
    # 150 APs critically low, 300 with room: the axis of APs per bin.
    assert_round_ticks(browser, "chart-space", 300)
    wanted = [name for name in order if int(name[3:]) % 3 == 0]
    assert [r[0] for r in visible_rows(browser)] == wanted and matching_count(browser) == 150
    Select(browser.find_element("id", "procedure")).select_by_value("all")
    more = browser.find_element("id", "more")
    for shown in (200, 400, 450):
        assert [r[0] for r in visible_rows(browser)] == order[:shown]
        assert browser.find_element("id", "count").text == (
            f"Showing {shown} of 450 matching APs (450 in all)" if shown < 450 else "450 matching APs (450 in all)")
        assert more.is_displayed() == (shown < 450)
        if shown < 450:
            more.click()


# ---------------------------------------------------------------------------
# Hostile logs
# ---------------------------------------------------------------------------

def test_hostile_names_show_as_text_and_run_nothing(browser, tmp_path):
    site = tmp_path / "\"><svg onload=alert(3)>"
    site.mkdir()
    (site / "ap-plain.log").write_text(capture(host="ap-plain"))
    db = tmp_path / "runs.db"
    # A first run without them, so that the second lists them as changes.
    assert quarnel("--quiet", "--db", db, site).returncode == 0
    for i, name in enumerate(HOSTILE_NAMES):
        (site / f"ap-{i}.log").write_text(capture(host=name, ip=f"10.0.0.{i}<b>x</b>", part2="12.0M"))
    r = quarnel("--quiet", "--db", db, "--html", tmp_path / "live.html", site)
    assert r.returncode == 1, r.stderr
    assert quarnel("report", "--db", db, "--html", tmp_path / "stored.html", site).returncode == 0
    for page in ("live.html", "stored.html"):
        assert severe(open_page(browser, tmp_path / page)) == []
        no_alert(browser)
        names = [row[0] for row in visible_rows(browser)]
        assert sorted(names) == sorted(HOSTILE_NAMES + ["ap-plain"])
        assert js(browser, "return document.getElementById('site').textContent;") == str(site.resolve())
        assert js(browser, "return document.querySelectorAll('img, svg script, iframe, object').length;") == 0
        assert js(browser, "return document.scripts.length;") == 2
        # The changes since the first run are drawn by the command, not the page's script.
        listed = js(browser, "return [...document.querySelectorAll('[data-group=appeared] .name')]"
                             ".map(e => e.textContent);")
        assert sorted(listed) == sorted(HOSTILE_NAMES)
        for name in HOSTILE_NAMES:
            browser.find_element("id", "filter").clear()
            js(browser, "quarnelPage.open([...document.querySelectorAll('#ap-rows tr')].find("
                        "tr => tr.cells[0].textContent === arguments[0]).dataset.index);", name)
            no_alert(browser)
            lines = js(browser, "return [...document.querySelectorAll('#evidence tbody tr')].map(tr => "
                                "tr.cells[2].textContent);")
            assert f"<run hostname='{name}' ip='10.0.0." in lines[0]
        assert severe(browser.get_log("browser")) == []


def test_the_embedded_data_cannot_end_its_script_element(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    name = "</script><script>alert(1)</script>\u2028<!--"
    (site / "ap-x.log").write_text(capture(host=name))
    assert quarnel("--quiet", "--html", tmp_path / "p.html", site).returncode == 0
    html = (tmp_path / "p.html").read_text()
    data = re.search(r'<script type="application/json" id="page-data">(.*?)</script>', html, re.S).group(1)
    assert not re.search("[<>&\u2028\u2029]", data)
    assert json.loads(data)["aps"][0][0] == name


# ---------------------------------------------------------------------------
# Recorded runs: the campaign, quarnel report, schema version 2
# ---------------------------------------------------------------------------

def _two_runs(root):
    site = root / "site-a"
    site.mkdir()
    for name, kind in {"ap-steady": {}, "ap-turns": {}, "ap-fixed": {"part2": "12.0M"}}.items():
        (site / f"{name}.log").write_text(capture(host=name, **kind))
    db = root / "runs.db"
    assert quarnel("--quiet", "--db", db, site).returncode == 1
    (site / "ap-turns.log").write_text(capture(host="ap-turns", part2="60.0M"))
    (site / "ap-fixed.log").write_text(capture(host="ap-fixed"))
    (site / "ap-new.log").write_text(capture(host="ap-new", tail=False))
    return site, db


def test_the_campaign_shows_the_trend_and_the_changes_of_quarnel_changes(browser, tmp_path):
    site, db = _two_runs(tmp_path)
    r = quarnel("--quiet", "--db", db, "--json", tmp_path / "run.json", "--html", tmp_path / "live.html", site)
    assert r.returncode == 1, r.stderr
    assert quarnel("report", "--db", db, "--html", tmp_path / "stored.html").returncode == 0
    changes = json.loads(quarnel("changes", "--db", db, "--json", site).stdout)
    runs = json.loads(quarnel("runs", "--db", db, "--json", site).stdout)
    for page in ("live.html", "stored.html"):
        assert severe(open_page(browser, tmp_path / page)) == []
        groups = js(browser, "return Object.fromEntries([...document.querySelectorAll('[data-group]')].map(g => "
                             "[g.dataset.group, [...g.querySelectorAll('.name')].map(n => n.textContent)]));")
        assert groups == {k: [c["name"] for c in changes[k]] for k in changes["counts"]}
        points = js(browser, "return [...document.querySelectorAll('#chart-trend g[data-procedure]')].map(g => "
                             "[...g.querySelectorAll('circle title')].map(t => +t.textContent.split(': ')[1]));")
        keys = list(runs[0]["procedures"])
        assert points == [[run["procedures"][k] for run in runs] for k in keys]
        assert_round_ticks(browser, "chart-trend", max(max(p) for p in points))
        # Each line's label beside its last point: right of it, in the order
        # of the lines' last values, none on top of another.
        labels = js(browser, "return [...document.querySelectorAll('#chart-trend g[data-procedure]')].map(g => {"
                             "var c = [...g.querySelectorAll('circle')].pop(), t = g.querySelector('text.line-label');"
                             "return [+c.getAttribute('cx'), +t.getAttribute('x'), +t.getAttribute('y'), t.textContent];});")
        last = [p[-1] for p in points]
        assert all(x > cx for cx, x, _, _ in labels)
        assert [t.split()[-1] for *_, t in labels] == [str(v) for v in last]
        for a, b in itertools.combinations(range(len(labels)), 2):
            assert abs(labels[a][2] - labels[b][2]) >= 12
            if last[a] != last[b]:
                assert (labels[a][2] < labels[b][2]) == (last[a] > last[b])
        assert js(browser, "return document.getElementById('run').textContent;") == f"run {runs[-1]['run']}"
        # The stored page shows the evidence too.
        browser.find_element("css selector", "#ap-rows button[aria-label='Details of ap-turns']").click()
        assert "BOOT path-list:      part1" in browser.find_element("id", "evidence").text
    # The stored run's page holds the same APs as the live one.
    live = re.search(r'id="page-data">(.*?)</script>', (tmp_path / "live.html").read_text(), re.S).group(1)
    stored = re.search(r'id="page-data">(.*?)</script>', (tmp_path / "stored.html").read_text(), re.S).group(1)
    assert json.loads(live)["aps"] == json.loads(stored)["aps"]


def test_a_run_recorded_without_evidence_has_a_page_without_evidence(browser, tmp_path):
    site, db = _two_runs(tmp_path)
    # As a database of schema version 1 brought forward holds its runs.
    with sqlite3.connect(db) as con:
        con.execute("DELETE FROM evidence")
    assert quarnel("report", "--db", db, "--html", tmp_path / "v1.html").returncode == 0
    assert severe(open_page(browser, tmp_path / "v1.html")) == []
    browser.find_element("css selector", "#ap-rows button[aria-label='Details of ap-fixed']").click()
    assert "recorded before the run store kept evidence" in browser.find_element("id", "detail").text
    # A new run keeps its evidence; the old run stays without.
    assert quarnel("--quiet", "--db", db, site).returncode == 1
    engine = SqliteEngine(db)
    assert evidence_of(engine, 1) == []
    names = [n for (n,) in engine.rows("SELECT name FROM ap WHERE run_id = 2 ORDER BY row")]
    evidence = evidence_of(engine, 2)[names.index("ap-new")]
    # One entry per fact in extractor order; a fact read on an earlier fact's
    # line (the run header's IP address) names the line only.
    explained = json.loads(quarnel("explain", "--json", site / "ap-new.log").stdout)[0]["facts"]
    texts = {e[0]: e[1] for e in evidence if e and len(e) == 2}
    assert [e and [e[0], texts[e[0]]] for e in evidence] == \
        [v["line"] and [v["line"], v["text"]] for v in explained.values()]
    assert evidence[2] == [1] and evidence[6][1] == "BOOT path-list:      part1"
    assert quarnel("report", "--db", db, "--run", "1", "--html", tmp_path / "old.html").returncode == 0
    assert "recorded before the run store kept evidence" in (tmp_path / "old.html").read_text()


@pytest.mark.parametrize("forged", ['"]}</script><script>alert(1)</script>', '[[1, "x"]]]]', '[[1, "\\q"]]',
                                    "[" + ", ".join(["null"] * 11) + "]", '{"a": [1, "x"]}'])
def test_a_forged_evidence_cell_spoils_only_its_own_detail_view(browser, tmp_path, forged):
    site, db = _two_runs(tmp_path)
    # The latest run's one block, with ap-fixed's entry forged.
    engine = SqliteEngine(db)
    run = engine.rows("SELECT max(id) FROM run")[0][0]
    names = [n for (n,) in engine.rows(f"SELECT name FROM ap WHERE run_id = {run} ORDER BY row")]
    entries = [None if e is None else json.dumps(e).encode() for e in evidence_of(engine, run)]
    entries[names.index("ap-fixed")] = forged.encode()
    raw = pack_evidence(entries)
    with sqlite3.connect(db) as con:
        con.execute("UPDATE evidence SET data = ?, raw_bytes = ? WHERE run_id = ?", (pyzstd.compress(raw, 3), len(raw), run))
    assert quarnel("report", "--db", db, "--html", tmp_path / "p.html").returncode == 0
    assert severe(open_page(browser, tmp_path / "p.html")) == []
    no_alert(browser)
    for name, words in [("ap-fixed", "The recorded evidence of this AP cannot be read."),
                        ("ap-steady", "BOOT path-list:      part1")]:
        browser.find_element("css selector", f"#ap-rows button[aria-label='Details of {name}']").click()
        assert words in browser.find_element("id", "detail").text


def test_a_run_that_could_not_be_recorded_still_has_its_page(browser, tmp_path):
    site, db = _two_runs(tmp_path)
    for i in range(200):  # a trace that outgrows the pipe: the run waits mid-way
        (site / f"ap-fill-{i:03}.log").write_text(capture(host=f"ap-fill-{i:03}"))
    page = tmp_path / "p.html"
    p, read_end = held_run("--db-wait", "0", "--db", db, "--html", page, site, stderr=subprocess.PIPE, text=True)
    err = finish_with_the_lock_taken(p, read_end, db)
    assert p.returncode == 5, err
    assert severe(open_page(browser, page)) == []
    assert browser.find_element("id", "store-note").text == \
        "This run could not be recorded in the run store: no trend and no changes are shown."
    assert matching_count(browser) == 204


# ---------------------------------------------------------------------------
# The file and the exit status
# ---------------------------------------------------------------------------

def _site(root):
    site = root / "site"
    site.mkdir()
    (site / "ap-1.log").write_text(capture(host="ap-1", part2="12.0M"))
    return site


@pytest.mark.parametrize("target, words", [
    ("missing/page.html", "cannot be written (No such file or directory); nothing was run"),
    (".", "cannot be written (Is a directory); nothing was run"),
])
def test_a_page_that_cannot_be_written_stops_the_run_before_it_starts(tmp_path, target, words):
    site = _site(tmp_path)
    r = quarnel("--quiet", "--json", tmp_path / "run.json", "--html", tmp_path / target, site)
    assert r.returncode == 2
    assert r.stderr == f"quarnel: --html {tmp_path / target}: {words}\n"
    assert sorted(p.name for p in site.iterdir()) == ["ap-1.log"] and not (tmp_path / "run.json").exists()


def test_a_page_that_fails_at_the_end_is_status_6_and_leaves_the_old_page(tmp_path):
    site = _site(tmp_path)
    page = tmp_path / "page.html"
    page.write_text("the old page")

    def small_files():  # the summary file fits, the page does not
        resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))

    r = quarnel("--quiet", "--html", page, site, preexec_fn=small_files)
    assert r.returncode == 6
    assert r.stderr == f"quarnel: --html {page}: cannot be written (File too large); the report was written\n"
    assert page.read_text() == "the old page"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.html", "site"]
    assert (site / "Status_check_results_site.log").exists()


def test_a_written_page_replaces_the_old_one_whole(tmp_path):
    site = _site(tmp_path)
    page = tmp_path / "page.html"
    page.write_text("the old page")
    page.chmod(0o600)
    assert quarnel("--quiet", "--html", page, site).returncode == 1
    assert page.read_text().startswith("<!DOCTYPE html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.html", "site"]


@pytest.mark.parametrize("args, status, words", [
    (["report", "--db", "{db}"], 2, "report needs --html FILE"),
    (["report", "--db", "{db}", "--run", "9", "--html", "{tmp}/p.html"], 2, "no run 9 is recorded"),
    (["report", "--db", "{db}", "--html", "{tmp}/p.html", "{tmp}/elsewhere"], 2, "no run of elsewhere is recorded"),
    (["report", "--db", "{tmp}/none.db", "--html", "{tmp}/p.html"], 2, "none.db"),
    (["report", "--db", "{db}", "--html", "{tmp}/missing/p.html"], 2, "cannot be written (No such file or directory)"),
    (["report", "--db", "{db}", "--from", "1", "--html", "{tmp}/p.html"], 2, "unknown option '--from' for report"),
    (["report", "--db", "{db}", "--html", "-"], 2, "--html needs a file name"),
    (["--html", "-", "{tmp}/site"], 2, "--html needs a file name"),
])
def test_report_refusals(tmp_path, args, status, words):
    site = _site(tmp_path)
    db = tmp_path / "runs.db"
    assert quarnel("--quiet", "--db", db, site).returncode == 1
    r = quarnel(*[a.format(db=db, tmp=tmp_path) for a in args])
    assert r.returncode == status and words.format(tmp=tmp_path) in r.stderr, r.stderr
    assert len(r.stderr.splitlines()) == 1 and not (tmp_path / "p.html").exists()
