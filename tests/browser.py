"""Headless Chromium for the tests of the report page.

The page is only proven in a real browser: its Content-Security-Policy, its
script and its escaping are what a browser makes of them.  The browser and
its driver are Debian's ``chromium`` and ``chromium-driver``; when they are
missing the fixture installs them (as root, with apt-get) and, if they still
cannot be found, fails: a page test never skips.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def artifact_dir():
    """Where tests leave what a person should look at (the example site's
    screenshot): $QUARNEL_ARTIFACTS, or tests-artifacts/ in the worktree."""
    where = Path(os.environ.get("QUARNEL_ARTIFACTS") or ROOT / "tests-artifacts")
    where.mkdir(parents=True, exist_ok=True)
    return where


def _found():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    return browser, driver


def _install():
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        return "not root, or no apt-get"
    packages = ["apt-get", "install", "-y", "chromium", "chromium-driver"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(packages, capture_output=True, env=env).returncode == 0:
        return ""
    subprocess.run(["apt-get", "update"], capture_output=True, env=env)
    r = subprocess.run(packages, capture_output=True, text=True, env=env)
    return "" if r.returncode == 0 else r.stderr.strip().splitlines()[-1:]


@pytest.fixture(scope="session")
def chromium():
    """(browser, driver) paths, installed first when missing."""
    browser, driver = _found()
    why = ""
    if not (browser and driver):
        why = _install()
        browser, driver = _found()
    if not (browser and driver):
        pytest.fail(f"headless Chromium is needed for the page tests and could not be installed ({why})",
                    pytrace=False)
    return browser, driver


@pytest.fixture(scope="session")
def browser(chromium):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.fail("selenium is needed for the page tests: pip install '.[test]'", pytrace=False)
    binary, driver_path = chromium
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--disable-gpu", "--window-size=1400,1800", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not under test: the sanitizer stage's preloaded runtimes
    # and their options stay with the command.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    driver = webdriver.Chrome(service=Service(driver_path, env=env), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


def open_page(driver, path):
    """Loads the page from file:// and returns the browser's log entries of
    the load (the driver's log is emptied by each read)."""
    driver.get("about:blank")
    driver.get_log("browser")
    driver.get(Path(path).resolve().as_uri())
    return driver.get_log("browser")


def severe(entries):
    return [e for e in entries if e.get("level") == "SEVERE"]
