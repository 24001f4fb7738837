"""What the report page costs the run, its size, and how fast it filters.

Usage: python3 bench/bench_html.py [--aps N] [--size BYTES] [--repeat R] [--seed S]

Generates a site (default 20,000 logs of 16 KB), warms the page cache, then
times `quarnel --quiet LOG_DIR` and `quarnel --quiet --html PAGE LOG_DIR`
alternately, R runs each, and prints the medians and their ratio.  Then it
prints the page's bytes per AP without the evidence lines, against the
budget of 300, and opens the page in headless Chromium (Debian's chromium
and chromium-driver, Selenium): the load until the table is built, and, R
times each, the medians of the filter's re-render (by text, by procedure,
back to all, a sort) up to the next painted frame, against the budget of
200 ms.

Targets: the page re-renders a filter of a 20,000-AP site in under 200 ms;
it holds under 300 bytes per AP besides the evidence.  Numbers are noisy on a
shared machine: the medians of interleaved runs are what to compare.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_site  # noqa: E402

# Each step: what it does to the page, as a function body that starts the
# re-render; the time runs until the frame after it is painted.
STEPS = {
    "text 'bldg' ": "var q = document.getElementById('filter'); q.value = 'bldg'; q.dispatchEvent(new Event('input'));",
    "text (none) ": "var q = document.getElementById('filter'); q.value = 'no-such-ap'; q.dispatchEvent(new Event('input'));",
    "text cleared": "var q = document.getElementById('filter'); q.value = ''; q.dispatchEvent(new Event('input'));",
    "procedure 1 ": "var s = document.getElementById('procedure'); s.value = '1'; s.dispatchEvent(new Event('change'));",
    "procedure all": "var s = document.getElementById('procedure'); s.value = 'all'; s.dispatchEvent(new Event('change'));",
    "sort by free": "document.querySelector(\"th[data-key='target'] button\").click();",
}

TIMED = """
var done = arguments[arguments.length - 1];
var t0 = performance.now();
%s
document.body.offsetHeight;
var sync = performance.now() - t0;
requestAnimationFrame(function () { setTimeout(function () { done([sync, performance.now() - t0]); }, 0); });
"""


def timed(argv: list[str]) -> float:
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    elapsed = time.perf_counter() - t
    if r.returncode not in (0, 1, 4):
        sys.exit(f"{' '.join(argv)}: exit status {r.returncode}")
    return elapsed


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not (binary and driver):
        sys.exit("headless Chromium is needed: apt-get install chromium chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--disable-gpu", "--window-size=1400,1800", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service(driver), options=options)
    d.set_script_timeout(60)
    return d


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    gen_site.site_arguments(parser, aps=20000, size=16 * 1024, repeat=7, jobs=True)
    args = parser.parse_args()

    exe = gen_site.quarnel_on_path()
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-") as tmp:
        site = os.path.join(tmp, "site")
        gen_site.make_site(site, args.aps, args.size, args.seed)
        page = os.path.join(tmp, "page.html")
        timed([exe, "--quiet", site])  # page cache
        plain, with_page = [], []
        for _ in range(args.repeat):
            plain.append(timed([exe, "--quiet", "-j", str(args.jobs), site]))
            with_page.append(timed([exe, "--quiet", "-j", str(args.jobs), "--html", page, site]))
        p, h = statistics.median(plain), statistics.median(with_page)
        print(f"{args.aps} APs of {args.size} bytes, -j {args.jobs}, median of {args.repeat} alternating runs")
        print(f"  --quiet            {p:8.3f} s")
        print(f"  --quiet --html     {h:8.3f} s   ratio {h / p:.3f}")

        html = Path(page).read_text(encoding="utf-8")
        data = json.loads(re.search(r'id="page-data">(.*?)</script>', html, re.S).group(1))
        aps = data["aps"]
        evidence = sum(len(json.dumps(a[10], ensure_ascii=False).encode()) for a in aps if a[10])
        size = len(html.encode("utf-8"))
        per_ap = (size - evidence) / len(aps)
        print(f"  page               {size:8d} bytes, {evidence} of them evidence lines")
        print(f"  per AP (no evidence) {per_ap:6.1f} bytes   ratio to the budget of 300: {per_ap / 300:.3f}")

        d = browser()
        try:
            t = time.perf_counter()
            d.get(Path(page).as_uri())
            d.execute_async_script("var done = arguments[0]; requestAnimationFrame(() => setTimeout(done, 0));")
            print(f"  load to first frame  {time.perf_counter() - t:6.3f} s  "
                  f"({d.find_element('id', 'count').text})")
            samples = {name: [] for name in STEPS}
            for _ in range(args.repeat):
                for name, body in STEPS.items():
                    samples[name].append(d.execute_async_script(TIMED % body))
            print("  re-render (median ms: script and layout / to the next painted frame; ratio to 200 ms)")
            for name, values in samples.items():
                sync = statistics.median(v[0] for v in values)
                frame = statistics.median(v[1] for v in values)
                print(f"    {name:14s} {sync:7.1f} / {frame:7.1f}   ratio {frame / 200:.3f}")
        finally:
            d.quit()


if __name__ == "__main__":
    main()
