"""Each subcommand's own help, `quarnel help`, and a mistyped command named
for what it was meant to be."""

import re
import subprocess

import pytest

from command import QUARNEL, command_installed, skip_module_without_command  # noqa: F401 (an autouse fixture)

skip_module_without_command()

COMMANDS = ["explain", "changes", "runs", "history", "report", "campaign", "help"]


def quarnel(*args, **kw):
    return subprocess.run([QUARNEL, *args], capture_output=True, text=True, timeout=60, **kw)


@pytest.mark.parametrize("command", COMMANDS)
def test_each_command_has_its_own_short_help(command):
    asked = [quarnel("help", command)]
    if command != "help":
        asked += [quarnel(command, "--help"), quarnel(command, "-h")]
    whole = quarnel("--help").stdout
    for proc in asked:
        assert (proc.returncode, proc.stderr) == (0, "")
        assert proc.stdout == asked[0].stdout
    text = asked[0].stdout
    assert text.startswith(f"usage: quarnel {command}")
    assert len(text.splitlines()) < 30 and text != whole
    # A real example, and what the exit status says.
    assert re.search(rf"^\s+quarnel {command} \S", text, re.M), text
    assert "exit status" in text


def test_help_alone_is_the_whole_help():
    assert quarnel("help").stdout == quarnel("--help").stdout
    assert "quarnel help [COMMAND]" in quarnel("--help").stdout


@pytest.mark.parametrize("args, message", [
    (["explian", "site/ap-dock-04.log"], "unknown command 'explian' (did you mean 'explain'?)"),
    (["chagnes", "--db", "runs.db"], "unknown command 'chagnes' (did you mean 'changes'?)"),
    (["histroy", "--db", "runs.db", "ap-1"], "unknown command 'histroy' (did you mean 'history'?)"),
    (["rnus"], "unknown command 'rnus' (did you mean 'runs'?)"),
    (["reprot", "--db", "runs.db"], "unknown command 'reprot' (did you mean 'report'?)"),
    (["expl\x1bain"], "unknown command 'expl\\x1bain' (did you mean 'explain'?)"),
    (["help", "explian"], "no command 'explian' (did you mean 'explain'?); the commands are explain, changes, "
                          "runs, history, report, campaign, help"),
], ids=["transposed", "transposed-changes", "transposed-history", "short-name", "report", "escaped", "help-of"])
def test_mistyped_command_is_named(tmp_path, args, message):
    proc = quarnel(*args, cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", f"quarnel: {message}\n")
    assert list(tmp_path.iterdir()) == []


def test_a_directory_named_like_a_command_is_the_site(tmp_path):
    # Only a word that names no directory is taken for a slip; one far from
    # every command is a log directory that is missing.
    (tmp_path / "explian").mkdir()
    proc = quarnel("--quiet", "explian", cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (7, "quarnel: no AP log found under explian\n")
    far = quarnel("bldg-a", cwd=tmp_path)
    assert far.returncode == 2 and far.stderr.startswith("quarnel: bldg-a: no such directory")
