"""quarnel campaign: every site's latest recorded run side by side, on every
engine of tests/store_engines.py.

Sites are recorded with the installed command; what the command cannot be
made to record (another collecting host, a run of an earlier day) is then
written into the rows with the engine's own client, as a host elsewhere or
a run last week would have left them.  The campaign is checked against what
`runs` and `changes` say of each site, never against its own arithmetic.
"""

import csv
import datetime
import io
import json
import os

import pytest
from prometheus_client.parser import text_string_to_metric_families

from command import skip_module_without_command  # noqa: F401  (an autouse fixture)
from promtool import check_metrics, promtool  # noqa: F401  (a fixture)
from test_store import (BUGGY_BACKUP, CRITICAL, CUT_SHORT, FIRST, HEALTHY, LOW, SECOND, query, quarnel, record,
                        write_site)

skip_module_without_command()

# The latest run of all is ten minutes old; the others are on days before its
# own, whatever the time of day the tests run at.
LATEST = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)


def utc(days_ago=None, hour=12):
    if days_ago is None:
        return LATEST.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    t = (LATEST - datetime.timedelta(days=days_ago)).replace(hour=hour, minute=0, second=0, microsecond=0)
    return t.strftime("%Y-%m-%dT%H:%M:%S.000000Z")


def set_run(engine, run_id, **columns):
    for column, value in columns.items():
        engine.execute(f"UPDATE run SET {column} = ? WHERE id = ?", (value, run_id))


def campaign(db, *args):
    r = quarnel("campaign", "--db", db, "--json", *args)
    assert r.returncode in (0, 1), r.stderr
    return r.returncode, json.loads(r.stdout)


def latest_runs(db):
    """Each site's latest run as `runs --json` gives it."""
    _, runs = query("runs", "--db", db, "--json")
    return {r["site"]: r for r in runs}


@pytest.fixture
def fleet(tmp_path, store_engine):
    """Three sites collected from two hosts: north-a twice (every kind of
    change in between), south-b once ten days ago, north-c twice alike two
    days ago."""
    db = store_engine.db
    a = write_site(tmp_path / "north-a", FIRST)
    assert record(db, a).returncode == 1                         # run 1
    (a / "ap-gone.log").unlink()
    write_site(a, SECOND)
    b = write_site(tmp_path / "south-b", {"ap-b1": CRITICAL, "ap-b2": CUT_SHORT, "ap-b3": HEALTHY})
    c = write_site(tmp_path / "north-c", {"ap-c1": LOW, "ap-c2": HEALTHY})
    for site in (b, c, c, a):                                      # runs 2, 3, 4, 5
        assert record(db, site).returncode in (1, 4)
    set_run(store_engine, 1, host="collector-north", started_utc=utc(3))
    set_run(store_engine, 2, host="collector-south", started_utc=utc(10))
    set_run(store_engine, 3, host="collector-north", started_utc=utc(2, hour=8))
    set_run(store_engine, 4, host="collector-north", started_utc=utc(2, hour=9))
    set_run(store_engine, 5, host="collector-north", started_utc=utc())
    return store_engine


def test_every_site_with_its_latest_run_changes_and_staleness(fleet):
    db = fleet.db
    status, doc = campaign(db)
    assert status == 1  # north-a has an AP newly exposed, south-b's first run is all news
    sites = {s["site"]: s for s in doc["sites"]}
    assert [s["site"] for s in doc["sites"]] == ["north-a", "north-c", "south-b"]
    latest = latest_runs(db)
    for name, s in sites.items():
        run = latest[name]
        assert s["run"] == run["run"] and s["host"] == run["host"] and s["started_utc"] == run["started_utc"]
        for k in ("exit_status", "aps", "exposed", "unverified", "procedures", "site_dir"):
            assert s[k] == run[k], (name, k)
    assert {n: (s["host"], s["previous_run"]) for n, s in sites.items()} == {
        "north-a": ("collector-north", 1), "north-c": ("collector-north", 3), "south-b": ("collector-south", None)}

    # The change since the run before, as `changes` counts it.
    for name in ("north-a", "north-c"):
        _, ch = query("changes", "--db", db, "--site", name, "--json")
        got = {k: sites[name][k] for k in ("newly_exposed", "no_longer_exposed", "newly_unverified")}
        assert got == {k: ch["counts"][k] for k in got}, name
    assert (sites["north-a"]["newly_exposed"], sites["north-a"]["no_longer_exposed"]) == (1, 1)
    assert sites["north-c"]["newly_exposed"] == sites["north-c"]["newly_unverified"] == 0
    # A first run: every exposed and unverified AP is news.
    b = sites["south-b"]
    assert (b["newly_exposed"], b["newly_unverified"], b["no_longer_exposed"]) == (b["exposed"], 1, 0)

    assert {n: s["stale"] for n, s in sites.items()} == {"north-a": False, "north-c": False, "south-b": True}
    t = doc["totals"]
    assert (t["sites"], t["stale_sites"], t["sites_with_news"]) == (3, 1, 2)
    for k in ("aps", "exposed", "unverified", "newly_exposed", "no_longer_exposed", "newly_unverified"):
        assert t[k] == sum(s[k] for s in doc["sites"]), k
    assert t["procedures"] == {p: sum(s["procedures"][p] for s in doc["sites"]) for p in t["procedures"]}


@pytest.mark.parametrize("stale, flagged", [
    ("90s", {"north-a", "north-c", "south-b"}),
    ("36h", {"north-c", "south-b"}),
    ("7d", {"south-b"}),
    ("12d", set()),
])
def test_stale_is_a_latest_run_older_than_the_limit(fleet, stale, flagged):
    _, doc = campaign(fleet.db, "--stale", stale)
    assert {s["site"] for s in doc["sites"] if s["stale"]} == flagged
    assert doc["totals"]["stale_sites"] == len(flagged)


def test_progress_sums_each_sites_latest_run_at_each_days_end(fleet):
    _, doc = campaign(fleet.db)
    runs = {r["run"]: r for r in query("runs", "--db", fleet.db, "--json")[1]}
    e = {i: runs[i]["exposed"] for i in runs}
    day = {i: runs[i]["started_utc"][:10] for i in runs}
    expected = [
        (day[2], e[2], 1),                      # south-b
        *[(None, e[2], 1)] * 6,                 # days without a run carry the figure on
        (day[1], e[2] + e[1], 2),               # north-a's first run
        (day[4], e[2] + e[1] + e[4], 3),        # north-c's two runs that day: the later counts
        (None, e[2] + e[1] + e[4], 3),
        (day[5], e[2] + e[5] + e[4], 3),        # north-a again
    ]
    got = [(d["day"], d["exposed"], d["sites"]) for d in doc["progress"]]
    assert len(got) == len(expected)
    for g, x in zip(got, expected):
        assert (x[0] or g[0], x[1], x[2]) == g
    days = [datetime.date.fromisoformat(d) for d, _, _ in got]
    assert all((b - a).days == 1 for a, b in zip(days, days[1:]))


def test_the_table_lists_every_site_with_its_marks(fleet):
    r = quarnel("campaign", "--db", fleet.db)
    assert r.returncode == 1, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split()[:3] == ["site", "run", "started"]
    rows = {line.split()[0]: line.split() for line in lines[1:4]}
    assert set(rows) == {"north-a", "north-c", "south-b"}
    assert rows["south-b"][-1] == "STALE" and rows["north-a"][-1] == "-"
    assert rows["south-b"][3] == "collector-south"
    assert lines[4].startswith("(all 3)")
    assert "1 stale" in lines[5]


@pytest.mark.parametrize("pattern, shown", [
    ("%", ["north-a", "north-c", "south-b"]),
    ("north-%", ["north-a", "north-c"]),
    ("north-_", ["north-a", "north-c"]),
    ("_outh%", ["south-b"]),
    ("NORTH%", []),              # case-sensitive on every engine
    ("north-a", ["north-a"]),
    ("north\\_a", []),           # an escaped "_" is the character itself
    ("north%a", ["north-a"]),
])
def test_site_like_narrows_the_sites(fleet, pattern, shown):
    status, doc = campaign(fleet.db, "--site-like", pattern)
    assert [s["site"] for s in doc["sites"]] == shown
    assert doc["site_like"] == pattern and doc["totals"]["sites"] == len(shown)
    assert status == (1 if {"north-a", "south-b"} & set(shown) else 0)


def test_site_like_takes_wildcards_and_quotes_as_characters(tmp_path, store_engine):
    db = store_engine.db
    names = ["a_1", "ab1", "a%1", "a'1", "a*1", "a[1", "a\\1"]
    for n in names:
        assert record(db, write_site(tmp_path / n, {"ap-1": HEALTHY})).returncode == 0
    cases = {"a\\_1": ["a_1"], "a\\%1": ["a%1"], "a'1": ["a'1"], "a*1": ["a*1"], "a[1": ["a[1"],
             "a\\\\1": ["a\\1"], "a_1": names}
    for pattern, shown in cases.items():
        _, doc = campaign(db, "--site-like", pattern)
        assert sorted(s["site"] for s in doc["sites"]) == sorted(shown), pattern


def test_no_news_is_status_0_and_the_urgent_aps_come_most_urgent_first(tmp_path, store_engine):
    db = store_engine.db
    site = write_site(tmp_path / "site-u", {
        "ap-cleanup": LOW, "ap-archive": BUGGY_BACKUP, "ap-dev-18": {"part2": "18.0M"},
        "ap-dev-12": CRITICAL, "ap-dev-15": {"part2": "15.0M"}, "ap-fine": HEALTHY,
        "ap-boots-2": {"boot": "part2", "part1": "14.0M"}})
    entry = ("--enable-failed", "ap-locked")
    assert record(db, site, *entry).returncode == 1
    assert record(db, site, *entry).returncode == 1
    status, doc = campaign(db)
    assert status == 0
    (s,) = doc["sites"]
    assert s["newly_exposed"] == s["no_longer_exposed"] == s["newly_unverified"] == 0
    assert [(a["name"], a["procedure"], a["target_free_mb"]) for a in s["urgent"]] == [
        ("ap-dev-12", "devshell", 12.0), ("ap-boots-2", "devshell", 14.0), ("ap-dev-15", "devshell", 15.0),
        ("ap-dev-18", "devshell", 18.0), ("ap-archive", "simple_archive_download", 312.4)]
    assert s["urgent"][0]["ip"].startswith("10.20.30.")


def test_an_empty_store_is_an_empty_campaign(tmp_path, store_engine):
    db = store_engine.db
    site = write_site(tmp_path / "site-a", {"ap-1": HEALTHY})
    assert record(db, site).returncode == 0
    status, doc = campaign(db, "--site-like", "nothing%")
    assert status == 0 and doc["sites"] == [] and doc["progress"] == [] and doc["totals"]["sites"] == 0


# ---------------------------------------------------------------------------
# --csv and --metrics
# ---------------------------------------------------------------------------

HOSTILE = ["=HYPERLINK(\"http:x\")", "+1", "-2", "@SUM(A1)", "tab\there", 'quo"te,comma', "back\\slash",
           "line\nfeed"]


@pytest.fixture
def hostile(tmp_path, store_engine):
    for i, name in enumerate(HOSTILE):
        kinds = {"ap-x": CRITICAL if i % 2 else HEALTHY, "=cmd|calc!A0": LOW}
        assert record(store_engine.db, write_site(tmp_path / "sites" / name, kinds)).returncode == 1
    return store_engine


def test_csv_has_the_jsons_rows_and_no_live_formula(hostile, tmp_path):
    out = tmp_path / "campaign.csv"
    r = quarnel("campaign", "--db", hostile.db, "--json", "--csv", out)
    assert r.returncode == 1, r.stderr
    doc = json.loads(r.stdout)
    raw = out.read_bytes()
    assert raw.endswith(b"\r\n")
    rows = list(csv.reader(io.StringIO(raw.decode("utf-8"), newline="")))
    head, body = rows[0], rows[1:]
    assert len(body) == len(doc["sites"]) == len(HOSTILE)
    for cells in body:
        for cell in cells:
            assert cell[:1] not in ("=", "+", "@") and not (cell[:1] == "-" and not cell[1:].isdigit()), cell
    col = {h: i for i, h in enumerate(head)}

    def text(cell):
        return cell[1:] if cell[:1] == "'" and cell[1:2] in ("=", "+", "-", "@", "\t", "\r") else cell

    for cells, s in zip(body, doc["sites"]):
        assert text(cells[col["Site"]]) == s["site"]
        assert [int(cells[col[k]]) for k in ("Run", "APs", "Exposed", "Unverified", "Newly Exposed")] == [
            s["run"], s["aps"], s["exposed"], s["unverified"], s["newly_exposed"]]
        assert cells[col["Stale"]] == str(s["stale"])
        assert [text(line) for line in cells[col["Most Urgent APs"]].split("\n") if line] == [
            f"{a['name']} [{a['ip']}]" for a in s["urgent"]]


def test_the_table_shows_hostile_names_escaped(hostile):
    r = quarnel("campaign", "--db", hostile.db)
    assert r.returncode == 1, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 1 + len(HOSTILE) + 2  # no name breaks a line
    assert any(line.startswith("line\\x0afeed ") for line in lines)
    assert any(line.startswith("tab\\x09here ") for line in lines)


def test_metrics_pass_the_formats_own_checks_with_hostile_site_names(hostile, tmp_path, promtool):  # noqa: F811
    out = tmp_path / "campaign.prom"
    r = quarnel("campaign", "--db", hostile.db, "--metrics", out)
    assert r.returncode == 1, r.stderr
    text = out.read_text()
    status, said = check_metrics(promtool, text.encode())
    assert status == 0, said
    latest = latest_runs(hostile.db)
    seen = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            seen[(sample.name, sample.labels["site"], sample.labels.get("procedure"))] = sample.value
    assert {site for _, site, _ in seen} == set(HOSTILE)
    for site, run in latest.items():
        assert seen[("quarnel_aps", site, None)] == run["aps"]
        assert seen[("quarnel_last_run_exit_status", site, None)] == run["exit_status"]
        assert seen[("quarnel_exposed_aps", site, "devshell")] == run["procedures"]["devshell"]
        started = datetime.datetime.fromisoformat(run["started_utc"].replace("Z", "+00:00")).timestamp()
        assert abs(seen[("quarnel_last_run_timestamp_seconds", site, None)] - started) < 0.001


@pytest.mark.parametrize("args, said", [
    (["--stale", "7"], "--stale takes"),
    (["--stale", "7w"], "--stale takes"),
    (["--stale", "-1d"], "--stale takes"),
    (["--stale", "1.5h"], "--stale takes"),
    (["--stale", "99999999999d"], "--stale takes"),
    (["--site-like", "ab\\"], "--site-like"),
    (["--site-like", "a\\b"], "--site-like"),
    (["logs/site-a"], "campaign takes no LOG_DIR"),
    (["--csv", "-"], "--csv needs a file name"),
    (["--site", "x"], "unknown option '--site' for campaign"),
])
def test_usage_errors_are_status_2(tmp_path, args, said):
    r = quarnel("campaign", "--db", tmp_path / "runs.db", *args)
    assert r.returncode == 2 and said in r.stderr and r.stdout == ""


@pytest.mark.parametrize("option", ["--csv", "--metrics"])
@pytest.mark.parametrize("where", ["missing/x.out", "a-directory"])
def test_a_file_that_cannot_be_made_stops_the_campaign_with_nothing_written(fleet, tmp_path, option, where):
    (tmp_path / "a-directory").mkdir()
    other = "--metrics" if option == "--csv" else "--csv"
    good = tmp_path / "good.out"
    r = quarnel("campaign", "--db", fleet.db, other, good, option, tmp_path / where)
    assert r.returncode == 2 and option in r.stderr and r.stdout == ""
    assert not good.exists() and os.listdir(tmp_path / "a-directory") == []
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".good.out")]


def test_a_store_that_is_not_there_is_status_2_and_stays_away(tmp_path):
    r = quarnel("campaign", "--db", tmp_path / "none.db")
    assert r.returncode == 2 and not (tmp_path / "none.db").exists()
