"""The campaign page (quarnel campaign --html, --html-dir) in real headless
Chromium.

Every check compares what the browser shows with what `quarnel campaign
--json` says of the same store, and the site pages of --html-dir with what
`quarnel report` writes for the same run.
"""

import base64
import datetime
import hashlib
import json
import os
import re
import sqlite3
import subprocess
from pathlib import Path

import pytest

from browser import artifact_dir, browser, chromium, open_page, severe  # noqa: F401 (fixtures)
from command import QUARNEL, skip_module_without_command  # noqa: F401 (an autouse fixture)
from test_store import CRITICAL, CUT_SHORT, FIRST, HEALTHY, LOW, SECOND, record, write_site

skip_module_without_command()

NOW = datetime.datetime.now(datetime.timezone.utc)
# The procedures' store keys in their fixed order, and their page labels.
KEYS = ["image_partition_swap", "devshell", "simple_archive_download", "image_integrity_failed",
        "low_flash_cleanup", "enable_mode_failed"]
LABELS = ["SWAP", "DEVSHELL", "ARCHIVE", "INTEGRITY", "CLEANUP", "ENABLE"]
URGENCY = [1, 3, 0, 2, 4, 5]  # most urgent first
SAFE_FILE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_-]{0,39}-[0-9a-f]{16}(?:-\d+)?\.html")


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, text=True, **kw)


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def utc(days_ago):
    return (NOW - datetime.timedelta(days=days_ago)).strftime("%Y-%m-%dT%H:%M:%S.000000Z")


def set_started(db, run_id, days_ago):
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE run SET started_utc = ? WHERE id = ?", (utc(days_ago), run_id))
    con.close()


def campaign_json(db):
    r = quarnel("campaign", "--db", db, "--json")
    assert r.returncode in (0, 1), r.stderr
    return json.loads(r.stdout)


def worst_first(sites):
    """The sites as the page first lists them: the most urgent procedure
    present, then the most newly exposed, the most exposed, the most
    unverified APs; then by name."""
    def key(s):
        present = [URGENCY.index(i) for i, k in enumerate(KEYS) if s["procedures"][k]]
        return (min(present, default=6), -s["newly_exposed"], -s["exposed"], -s["unverified"], s["site"])
    return [s["site"] for s in sorted(sites, key=key)]


def rows(driver):
    return js(driver, "return [...document.querySelectorAll('#site-rows tr')].map(tr => ({"
                      "name: tr.cells[1].querySelector('a, span').textContent.toWellFormed(), stale: tr.classList.contains('stale'), "
                      "when: tr.cells[2].textContent, worst: tr.cells[0].textContent, "
                      "href: (tr.cells[1].querySelector('a') || {}).getAttribute ? "
                      "tr.cells[1].querySelector('a').getAttribute('href') : null, "
                      "urgent: [...tr.cells[8].querySelectorAll('.ap')].map(e => e.textContent)}));")


def names(driver):
    return [r["name"] for r in rows(driver)]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """Five sites: north-a twice (an AP newly exposed between), south-b once
    ten days ago (stale), north-c low flash only, east-d healthy, west-e a
    cut-short capture (unverified only)."""
    root = tmp_path_factory.mktemp("campaign")
    db = root / "runs.db"
    a = write_site(root / "north-a", FIRST)
    assert record(db, a).returncode == 1
    (a / "ap-gone.log").unlink()
    write_site(a, SECOND)
    b = write_site(root / "south-b", {"ap-b1": CRITICAL, "ap-b2": CUT_SHORT, "ap-b3": HEALTHY})
    c = write_site(root / "north-c", {"ap-c1": LOW, "ap-c2": HEALTHY})
    d = write_site(root / "east-d", {"ap-d1": HEALTHY})
    e = write_site(root / "west-e", {"ap-e1": CUT_SHORT, "ap-e2": HEALTHY})
    for site in (b, c, d, e, a):  # runs 2 to 6
        assert record(db, site).returncode in (0, 1, 4)
    set_started(db, 1, 3)
    set_started(db, 2, 10)
    set_started(db, 3, 1)
    r = quarnel("campaign", "--db", db, "--html-dir", root / "pages")
    assert r.returncode == 1, r.stderr
    assert quarnel("campaign", "--db", db, "--html", root / "one.html").returncode == 1
    return root, db, campaign_json(db)


@pytest.fixture
def page(browser, store):
    root, _, doc = store
    assert severe(open_page(browser, root / "pages" / "index.html")) == []
    return browser, doc


# ---------------------------------------------------------------------------
# What the page shows
# ---------------------------------------------------------------------------

def test_every_site_is_shown_worst_first_with_its_counts(page):
    driver, doc = page
    assert names(driver) == worst_first(doc["sites"])
    assert names(driver)[0] == "north-a"  # devshell and an AP newly exposed
    by_name = {s["site"]: s for s in doc["sites"]}
    for r in rows(driver):
        s = by_name[r["name"]]
        # The row's worst procedure, and its most urgent APs as the store ranks them.
        present = [i for i in URGENCY if s["procedures"][KEYS[i]]]
        assert r["worst"] == (LABELS[present[0]] if present else "UNVERIFIED" if s["unverified"] else "OK")
        assert [u[len(LABELS[KEYS.index(a["procedure"])]):] for u, a in zip(r["urgent"], s["urgent"])] == \
            [a["name"] for a in s["urgent"]]
        # Stale in words as well as by its row's look.
        assert r["stale"] == s["stale"] and ("STALE" in r["when"]) == s["stale"]
    assert [s["site"] for s in doc["sites"] if s["stale"]] == ["south-b"]
    cards = js(driver, "return Object.fromEntries([...document.querySelectorAll('.card[id]')].map(c => "
                       "[c.id, +c.querySelector('.count').dataset.count]));")
    t = doc["totals"]
    assert cards == {"c-sites": t["sites"], "c-aps": t["aps"], "c-exposed": t["exposed"],
                     "c-unverified": t["unverified"], "c-newly": t["newly_exposed"],
                     "c-newly-unverified": t["newly_unverified"], "c-gone": t["no_longer_exposed"],
                     "c-stale": t["stale_sites"]}
    per = js(driver, "return [...document.querySelectorAll('.card[data-procedure]')].map(c => "
                     "[+c.dataset.procedure, +c.querySelector('.count').dataset.count]);")
    assert per == [[i, t["procedures"][KEYS[i]]] for i in URGENCY]
    driver.save_screenshot(str(artifact_dir() / "campaign.png"))


def test_the_progress_chart_has_a_point_per_day_round_ticks_and_its_label(page):
    driver, doc = page
    points = js(driver, "return [...document.querySelectorAll('#chart-progress circle title')]"
                        ".map(t => t.textContent);")
    assert [p.split(":")[0] for p in points] == [d["day"] for d in doc["progress"]]
    assert [int(p.split(": ")[1].split(" ")[0]) for p in points] == [d["exposed"] for d in doc["progress"]]
    # Every day from ten days ago to today, the days without a run carried.
    days = [datetime.date.fromisoformat(d["day"]) for d in doc["progress"]]
    assert days[0] == datetime.date.fromisoformat(utc(10)[:10]) and len(days) >= 11
    assert all((b - a).days == 1 for a, b in zip(days, days[1:]))
    ticks = [float(x.replace(",", "")) for x in js(
        driver, "return [...document.querySelectorAll('#chart-progress text[text-anchor=end]')].map(t => t.textContent);")]
    step = ticks[1]
    assert ticks == [k * step for k in range(len(ticks))] and len(ticks) <= 6
    assert any(step == m * 10 ** n for m in (1, 2, 5) for n in range(6))
    most = max(d["exposed"] for d in doc["progress"])
    assert ticks[-2] < most <= ticks[-1]
    label = js(driver, "return document.querySelector('#chart-progress .line-label').textContent;")
    assert label == f"exposed {doc['progress'][-1]['exposed']}"
    # Day ticks a whole number of days apart: ten days in steps of two.
    days = js(driver, "return [...document.querySelectorAll('#chart-progress text[text-anchor=middle]')]"
                      ".map(t => t.textContent).filter(t => /^\\d{4}-/.test(t));")
    assert days == [d["day"] for d in doc["progress"]][::2]


@pytest.mark.parametrize("choice, keep", [
    ("exposed", lambda s: s["exposed"] > 0),
    ("newly", lambda s: s["newly_exposed"] > 0 or s["newly_unverified"] > 0),
    ("unverified", lambda s: s["unverified"] > 0),
    ("stale", lambda s: s["stale"]),
    ("clean", lambda s: not s["exposed"] and not s["unverified"]),
    ("all", lambda s: True),
])
def test_the_sites_filter_shows_exactly_its_sites(page, choice, keep):
    from selenium.webdriver.support.ui import Select
    driver, doc = page
    Select(driver.find_element("id", "show")).select_by_value(choice)
    wanted = [n for n in worst_first(doc["sites"]) if keep(next(s for s in doc["sites"] if s["site"] == n))]
    assert names(driver) == wanted and wanted
    assert int(js(driver, "return document.getElementById('count').dataset.matching;")) == len(wanted)


@pytest.mark.parametrize("text, wanted", [
    ("north", ["north-a", "north-c"]),
    ("AP-STAYS", ["north-a"]),   # an urgent AP's name, any case
    ("ap-b1", ["south-b"]),
    ("no such", []),
])
def test_the_text_filter_matches_site_and_urgent_ap_names(page, text, wanted):
    driver, _ = page
    driver.find_element("id", "filter").send_keys(text)
    assert sorted(names(driver)) == wanted


def test_sorting_by_a_column_and_back_to_worst_first(page):
    driver, doc = page
    heading = lambda key: driver.find_element("css selector", f"#sites th[data-key={key}] button")  # noqa: E731
    heading("name").click()
    assert names(driver) == sorted(s["site"] for s in doc["sites"])
    heading("name").click()
    assert names(driver) == sorted((s["site"] for s in doc["sites"]), reverse=True)
    heading("exposed").click()
    assert [next(s["exposed"] for s in doc["sites"] if s["site"] == n) for n in names(driver)] == \
        sorted(s["exposed"] for s in doc["sites"])
    heading("worst").click()
    assert names(driver) == worst_first(doc["sites"])
    assert js(driver, "return document.querySelector('#sites th[data-key=worst]').getAttribute('aria-sort');") == \
        "ascending"


def test_a_large_campaign_shows_the_worst_sites_a_page_at_a_time(browser, tmp_path):
    """130 sites of four kinds: newly exposed (one AP) must come before more
    exposed (two APs, none new), before low flash, before healthy."""
    db = tmp_path / "runs.db"
    logs = {k: write_site(tmp_path / f"logs-{k}", aps) for k, aps in {
        "new": {"ap-1": CRITICAL, "ap-2": HEALTHY}, "more": {"ap-1": CRITICAL, "ap-2": CRITICAL},
        "low": {"ap-1": LOW, "ap-2": HEALTHY}, "ok": {"ap-1": HEALTHY, "ap-2": HEALTHY}}.items()}
    runs = [("ok", "new"), ("more", "more"), ("low",), ("ok",)]
    for i in range(130):
        for kind in runs[i % 4]:
            assert record(db, logs[kind], "--site", f"site-{i:03}").returncode in (0, 1)
    assert quarnel("campaign", "--db", db, "--html", tmp_path / "p.html").returncode == 1
    order = worst_first(campaign_json(db)["sites"])
    assert [int(n[5:]) % 4 for n in order] == sorted(int(n[5:]) % 4 for n in order)
    assert severe(open_page(browser, tmp_path / "p.html")) == []
    more = browser.find_element("id", "more")
    for shown in (100, 130):
        assert names(browser) == order[:shown]
        assert browser.find_element("id", "count").text == (
            f"Showing {shown} of 130 matching sites (130 in all)" if shown < 130 else "130 matching sites (130 in all)")
        assert more.is_displayed() == (shown < 130)
        if shown < 130:
            more.click()
    # A filter starts again from its own first page.
    from selenium.webdriver.support.ui import Select
    Select(browser.find_element("id", "show")).select_by_value("exposed")
    assert names(browser) == [n for n in order if int(n[5:]) % 4 < 3][:100]


def test_the_single_page_is_the_directory_s_index_without_links(store):
    root, _, _ = store
    one, index = (root / "one.html").read_text(), (root / "pages" / "index.html").read_text()
    strip = lambda html: re.sub(r'made [^<]*<|"[a-zA-Z0-9_-]+-[0-9a-f]{16}\.html"', "", html)  # noqa: E731
    assert strip(one).replace("null", "") == strip(index).replace("null", "")
    assert '.html"' not in one.split('id="page-data">')[1]


def test_the_policy_admits_only_the_page_s_own_script_and_style(store):
    root, _, _ = store
    html = (root / "pages" / "index.html").read_text()
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', html).group(1)
    scripts = re.findall(r"<script>(.*?)</script>", html, re.S)
    styles = re.findall(r"<style>(.*?)</style>", html, re.S)
    assert len(scripts) == 1 and len(styles) == 1

    def source(text):
        return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"

    assert policy == (f"default-src 'none'; script-src {source(scripts[0])}; style-src {source(styles[0])}; "
                      "img-src data:; base-uri 'none'; form-action 'none'")
    assert re.findall(r"(?:src|href)=\"([^\"]*)\"", html) == ["data:,"]


# ---------------------------------------------------------------------------
# --html-dir: the site pages beside the index
# ---------------------------------------------------------------------------

def _open_each_link(driver, index, doc):
    """Follows every site's link from the index (file://) and returns, per
    site name, what its page shows: its directory and its run."""
    seen = {}
    for i in range(len(doc["sites"])):
        assert severe(open_page(driver, index)) == []
        link = driver.find_elements("css selector", "#site-rows td.site a")[i]
        name = js(driver, "return arguments[0].textContent.toWellFormed();", link)
        link.click()
        assert driver.current_url.startswith("file://") and driver.current_url.endswith(".html")
        seen[name] = (js(driver, "return document.getElementById('site').textContent.toWellFormed();"),
                      js(driver, "return document.getElementById('run').textContent;"))
        assert severe(driver.get_log("browser")) == []
    return seen


def test_each_link_opens_that_site_s_page_of_its_latest_run(browser, store):
    root, db, doc = store
    seen = _open_each_link(browser, root / "pages" / "index.html", doc)
    assert seen == {s["site"]: (s["site_dir"], f"run {s['run']}") for s in doc["sites"]}
    # Each page is the one `quarnel report` makes of that run.
    files = sorted(p.name for p in (root / "pages").iterdir())
    assert len(files) == len(doc["sites"]) + 1 and all(SAFE_FILE.fullmatch(f) for f in files if f != "index.html")
    s = doc["sites"][0]
    assert quarnel("report", "--db", db, "--run", s["run"], "--html", root / "report.html").returncode == 0
    linked = next(p for p in (root / "pages").iterdir() if p.name.startswith(s["site"] + "-"))
    assert linked.read_bytes() == (root / "report.html").read_bytes()


def test_the_site_pages_come_from_either_engine(browser, tmp_path, store_engine):
    """Two hosts' sites in one store, SQLite or the PostgreSQL server: the
    index lists both and each link opens its site's latest run."""
    db = store_engine.db
    for name, aps in (("north-a", {"ap-1": CRITICAL, "ap-2": HEALTHY}), ("south-b", {"ap-3": LOW})):
        site = write_site(tmp_path / name, aps)
        for _ in range(2):
            assert record(db, site).returncode == 1
    store_engine.execute("UPDATE run SET host = 'collector-south' WHERE site = 'south-b'")
    out = tmp_path / "pages"
    r = quarnel("campaign", "--db", db, "--html-dir", out)
    assert r.returncode == 0, r.stderr
    doc = campaign_json(db)
    seen = _open_each_link(browser, out / "index.html", doc)
    assert seen == {s["site"]: (s["site_dir"], f"run {s['run']}") for s in doc["sites"]}
    assert severe(open_page(browser, out / "index.html")) == []
    hosts = js(browser, "return [...document.querySelectorAll('#site-rows .host')].map(e => e.textContent);")
    assert len(hosts) == 2 and "from collector-south" in hosts


HOSTILE_SITES = [
    "../../etc/passwd",
    "-rf",
    "a/b\\c",
    ".",
    "..",
    "\"><img src=x onerror=alert(1)>",
    "</script><script>alert(2)</script>",
    "tab\there\x1b[31mred",
    "Site",   # and "site": one file each, even where case is not told apart
    "site",
    "\u00e9t\u00e9 \u2028 nord",
    "x" * 3000,
]


def test_hostile_site_names_map_to_safe_unique_files_and_show_as_text(browser, tmp_path):
    db = tmp_path / "runs.db"
    logs = write_site(tmp_path / "logs", {"ap-h1": CRITICAL, "ap-h2": HEALTHY})
    for name in HOSTILE_SITES:
        r = record(db, logs, "--site", name)
        assert r.returncode == 1, (name, r.stderr)
    # A name that is no UTF-8, as a store another host filled can hold.
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE run SET site = CAST(? AS TEXT) WHERE id = 1", (b"bad\xff\xfe/../name",))
    con.close()
    out = tmp_path / "share" / "pages"
    out.parent.mkdir()
    r = quarnel("campaign", "--db", db, "--html-dir", out)
    assert r.returncode == 1, r.stderr
    files = sorted(p.name for p in out.iterdir())
    assert sorted(os.listdir(tmp_path / "share")) == ["pages"]  # nothing outside the folder
    assert len(files) == len(HOSTILE_SITES) + 1 and "index.html" in files
    assert all(SAFE_FILE.fullmatch(f) for f in files if f != "index.html"), files
    doc = campaign_json(db)
    assert severe(open_page(browser, out / "index.html")) == []
    from selenium.common.exceptions import NoAlertPresentException
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text
    assert js(browser, "return document.querySelectorAll('img, iframe, object, #site-rows script').length;") == 0
    # Each name as text, a long one cut short with an ellipsis.
    shown = sorted(names(browser))
    wanted = sorted(s["site"] if len(s["site"].encode("utf-8", "surrogateescape")) <= 160 else
                    s["site"][:160] + "\u2026" for s in doc["sites"])
    assert shown == sorted(re.sub("[\udc80-\udcff]", "\ufffd", n) for n in wanted)
    # Every link is a bare file name in the folder, and opens its own site.
    hrefs = [r["href"] for r in rows(browser)]
    assert sorted(hrefs) == sorted(f for f in files if f != "index.html")
    seen = _open_each_link(browser, out / "index.html", doc)
    assert sorted(run for _, run in seen.values()) == sorted(f"run {s['run']}" for s in doc["sites"])
    # The same names give the same files on the next page.
    again = tmp_path / "again"
    assert quarnel("campaign", "--db", db, "--html-dir", again).returncode == 1
    assert sorted(os.listdir(again)) == files


def test_the_page_stays_within_2_kb_a_site(tmp_path):
    """Sites with the longest names, escapes and all, and every urgent AP
    named long: the page's cost of one more site."""
    db = tmp_path / "runs.db"
    logs = write_site(tmp_path / "logs", {("ap-" + "n" * 80 + f"-{i}"): CRITICAL for i in range(8)})
    sizes = {}
    for count in (10, 40):
        for i in range(len(sizes) and 10, count):
            # Long names of letters, and of what must be escaped.
            name = f"{i:04}" + ("\u00e9" * 400 if i % 2 else "<\x01&\u2028" * 300)
            assert record(db, logs, "--site", name).returncode == 1
        assert quarnel("campaign", "--db", db, "--html", tmp_path / f"{count}.html").returncode == 1
        sizes[count] = (tmp_path / f"{count}.html").stat().st_size
    per_site = (sizes[40] - sizes[10]) / 30
    print(f"campaign page: {per_site:.0f} bytes a site")
    assert per_site <= 2048


# ---------------------------------------------------------------------------
# Refusals: nothing asked, nothing left
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("make, args, words", [
    (lambda t: (t / "f").write_text("x"), lambda t: ["--html-dir", t / "f"], "is not a directory"),
    (lambda t: None, lambda t: ["--html-dir", t / "no" / "such"], "cannot be made"),
    (lambda t: None, lambda t: ["--html-dir", "/proc/self"], "cannot be written"),  # a directory no file goes in
    (lambda t: None, lambda t: ["--html", t / "no" / "p.html"], "cannot be written"),
    (lambda t: None, lambda t: ["--html", t / "p.html", "--html-dir", t / "d"], "cannot be given together"),
    (lambda t: None, lambda t: ["--html-dir", ""], "--html-dir needs a directory"),
])
def test_a_page_target_that_cannot_be_written_refuses_the_run(tmp_path, make, args, words):
    db = tmp_path / "runs.db"
    assert record(db, write_site(tmp_path / "logs", {"ap-1": HEALTHY})).returncode == 0
    make(tmp_path)
    # The store's own files aside (opening it may leave its shared memory).
    files = lambda: sorted(p.name for p in tmp_path.rglob("*") if not p.name.startswith("runs.db"))  # noqa: E731
    before = files()
    r = quarnel("campaign", "--db", db, *args(tmp_path))
    assert r.returncode == 2 and words in r.stderr, r.stderr
    assert r.stdout == "" and len(r.stderr.splitlines()) == 1
    assert files() == before


def test_the_directory_is_made_and_a_refused_run_leaves_none(tmp_path):
    db = tmp_path / "runs.db"
    assert record(db, write_site(tmp_path / "logs", {"ap-1": HEALTHY})).returncode == 0
    # A store that cannot be read: no directory is made.
    r = quarnel("campaign", "--db", tmp_path / "missing.db", "--html-dir", tmp_path / "new")
    assert r.returncode == 2 and not (tmp_path / "new").exists()
    r = quarnel("campaign", "--db", db, "--html-dir", tmp_path / "new")
    assert r.returncode == 0, r.stderr
    made = sorted(p.name for p in (tmp_path / "new").iterdir())
    assert len(made) == 2 and "index.html" in made and SAFE_FILE.fullmatch(made[0] if made[1] == "index.html" else made[1])
