"""What the campaign page weighs and how soon a browser shows it.

Usage: python3 bench/bench_campaign_page.py [--sites N] [--aps N] [--runs N] [--repeat R] [--quick]

Generates a run store straight in SQLite (default 1,000 sites x 2 runs x
2,000 APs; the schema made by the command itself on a one-AP site first),
then:

- times `quarnel campaign --db DB` and `quarnel campaign --db DB --html
  PAGE` alternately, R runs each: the page's cost on the query, as a ratio;
- prints the page's bytes per site against the budget of 2,048;
- opens the page in headless Chromium (Debian's chromium and
  chromium-driver, Selenium) R times, alternating with the site page of
  one 2,000-AP site (`quarnel report`), the yardstick of a page that "opens
  at once": the medians of the time to the first frame with the table
  built, and their ratio.

Target: the page for 1,000 sites of 2,000 APs shows its first frame no
later than one site's page does (ratio <= 1.25), and holds at most 2 KB per
site.  Numbers are noisy on a shared machine: the medians of interleaved
runs are what to compare.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402

KEYS = ["image_partition_swap", "devshell", "simple_archive_download", "image_integrity_failed",
        "low_flash_cleanup", "enable_mode_failed"]


def make_store(quarnel: str, db: Path, sites: int, runs: int, aps: int) -> None:
    """The store's schema from a real recording, then every site's runs and
    APs from SQL alone: a site's share of exposed APs and their procedures
    vary with its number, and its later run differs from its earlier."""
    seed = Path(tempfile.mkdtemp(prefix="seed-", dir=db.parent))
    seed.mkdir(exist_ok=True)
    (seed / "ap-seed.log").write_text("<run hostname='ap-seed' ip='10.0.0.1'>\nAP#exit\n")
    subprocess.run([quarnel, "--quiet", "--db", str(db), str(seed)], capture_output=True)
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    with con:
        template = con.execute("SELECT tool_version, options FROM run LIMIT 1").fetchone() or ("0.1.0", "[]")
        con.execute("DELETE FROM ap")
        con.execute("DELETE FROM evidence")
        con.execute("DELETE FROM run")
        start = datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)
        rows = []
        run_id = 0
        for s in range(sites):
            for r in range(runs):
                run_id += 1
                # Runs spread over a month; a site in twenty was last seen long ago.
                day = (s * 7 + r * 11) % 30 if s % 20 else r
                when = (start + datetime.timedelta(days=day, seconds=s)).strftime("%Y-%m-%dT%H:%M:%S.000000Z")
                rows.append((run_id, when, f"/srv/collect/site-{s:04}", f"site-{s:04}", f"collector-{s % 3}",
                             template[0], template[1]))
        con.executemany("INSERT INTO run (id, started_utc, banner_local, site_dir, site, host, tool_version, options, "
                        "summary_file, exit_status, aps, exposed, unverified, n_image_partition_swap, n_devshell, "
                        "n_simple_archive_download, n_image_integrity_failed, n_low_flash_cleanup, "
                        "n_enable_mode_failed) VALUES (?, ?, '', ?, ?, ?, ?, ?, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
                        [(i, w, d, n, h, v, o) for i, w, d, n, h, v, o in rows])
        # Per AP of run k (site s, its run r): exposed when its hash falls
        # below the site's rate, which grows with r for some sites and falls
        # for others; the procedure from the hash as well.
        con.execute(f"""
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {aps}),
            k AS (SELECT id, (id - 1) / {runs} AS s, (id - 1) % {runs} AS r FROM run)
            INSERT INTO ap (run_id, row, name, ip, model, procedure_id, failures, unverified, boot_partition,
                            part1_free_mb, part2_free_mb, file)
            SELECT k.id, n.i, printf('ap-%05d', n.i), printf('10.%d.%d.%d', k.s % 250, n.i / 250, n.i % 250),
                   '(zr4ma)',
                   CASE WHEN (n.i * 7919 + k.s * 104729) % 1000 < (k.s % 40) + (CASE WHEN k.s % 2 THEN k.r ELSE -k.r END) * 3
                        THEN 1 + ((n.i * 31 + k.s) % 5) END,
                   '', CASE WHEN (n.i + k.s) % 997 = 0 THEN 'show_image_integrity' ELSE '' END,
                   CASE WHEN n.i % 3 THEN 'part1' ELSE 'part2' END,
                   150.5, ((n.i * 13 + k.s) % 300) + 0.5, printf('ap-%05d.log', n.i)
            FROM k, n""")
        counts = ", ".join(f"n_{key} = (SELECT count(*) FROM ap WHERE run_id = run.id AND procedure_id = {i + 1})"
                           for i, key in enumerate(KEYS))
        con.execute(f"""UPDATE run SET aps = {aps},
            exposed = (SELECT count(*) FROM ap WHERE run_id = run.id AND procedure_id IS NOT NULL),
            unverified = (SELECT count(*) FROM ap WHERE run_id = run.id AND procedure_id IS NULL AND unverified != ''),
            {counts}""")
        con.execute("UPDATE run SET exit_status = CASE WHEN exposed > 0 THEN 1 ELSE 0 END")
    con.close()


def timed(argv: list[str]) -> float:
    t = time.perf_counter()
    r = subprocess.run(argv, capture_output=True)
    if r.returncode not in (0, 1):
        sys.exit(f"{argv[:3]}: status {r.returncode}: {r.stderr.decode()[-400:]}")
    return time.perf_counter() - t


FIRST_FRAME = """
var done = arguments[arguments.length - 1];
requestAnimationFrame(function () { setTimeout(function () { done(performance.now()); }, 0); });
"""


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--window-size=1400,1800", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(120)
    return driver


def first_frame_ms(driver, page: Path, rows: str) -> float:
    """From the navigation's start to the first frame painted after the
    page's script built its table (`rows`: the selector of its rows)."""
    driver.get("about:blank")
    driver.get(page.resolve().as_uri())
    ms = driver.execute_async_script(FIRST_FRAME)
    if driver.execute_script(f"return document.querySelectorAll('{rows}').length;") == 0:
        sys.exit(f"{page}: no rows were built")
    return ms


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--aps", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="200 sites x 2 runs x 500 APs, 3 repeats")
    parser.add_argument("--keep", type=Path, help="make the store there, or use the one already there")
    a = parser.parse_args()
    if a.quick:
        a.sites, a.aps, a.repeat = 200, 500, 3
    quarnel = gen_site.quarnel_on_path()
    with tempfile.TemporaryDirectory(prefix="quarnel-campaign-page-") as tmp:
        tmp = Path(tmp)
        db = a.keep or tmp / "runs.db"
        t = time.perf_counter()
        if not db.exists():
            make_store(quarnel, db, a.sites, a.runs, a.aps)
        print(f"store: {a.sites:,} sites x {a.runs} runs x {a.aps:,} APs in {time.perf_counter() - t:.1f} s "
              f"({db.stat().st_size / 1e6:.0f} MB)")
        page = tmp / "campaign.html"
        plain, with_page = [], []
        for _ in range(a.repeat):
            plain.append(timed([quarnel, "campaign", "--db", str(db)]))
            with_page.append(timed([quarnel, "campaign", "--db", str(db), "--html", str(page)]))
        p, w = statistics.median(plain), statistics.median(with_page)
        print(f"campaign          {p * 1000:8.1f} ms (median of {a.repeat})")
        print(f"campaign --html   {w * 1000:8.1f} ms   ratio {w / p:.2f}")
        empty = tmp / "empty.db"
        make_store(quarnel, empty, 0, a.runs, a.aps)
        subprocess.run([quarnel, "campaign", "--db", str(empty), "--html", str(tmp / "empty.html")], capture_output=True)
        per_site = (page.stat().st_size - (tmp / "empty.html").stat().st_size) / max(a.sites, 1)
        print(f"page: {page.stat().st_size / 1e6:.2f} MB, {per_site:.0f} bytes a site; budget 2,048: "
              f"ratio {per_site / 2048:.2f}")
        site_page = tmp / "site.html"
        r = subprocess.run([quarnel, "report", "--db", str(db), "--run", "1", "--html", str(site_page)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"report: {r.stderr}")
        driver = browser()
        try:
            campaign_ms, site_ms = [], []
            for _ in range(a.repeat):
                campaign_ms.append(first_frame_ms(driver, page, "#site-rows tr"))
                site_ms.append(first_frame_ms(driver, site_page, "#ap-rows tr"))
        finally:
            driver.quit()
        c, s = statistics.median(campaign_ms), statistics.median(site_ms)
        print(f"first frame: campaign page ({a.sites:,} sites) {c:7.0f} ms; one site's page ({a.aps:,} APs) "
              f"{s:7.0f} ms; ratio {c / s:.2f} (target <= 1.25)")


if __name__ == "__main__":
    main()
