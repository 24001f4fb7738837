"""The layout check: README's table of who may include whom, held to the code.

The check is run as CI runs it, on the real tree and on small trees made
here, each with one fault planted.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / ".ci" / "check_layout.py"

if not SCRIPT.exists():
    pytest.skip("the layout check is not in this tree (an installed copy of the tests)", allow_module_level=True)

TABLE = """\
# A tree

## Layout

Text before the table.

| Folder | Purpose | Key types | May include |
|---|---|---|---|
| `sys/` | system calls | `Host` | `sys/errors.hpp` |
| `extract/` | extractors | `Log` | `sys/` |
| `report/` | outputs | | `extract/`, `sys/` |
| `store/` | the store | | `report/`, `sys/system.hpp` |
| `module/` | binding | | `<Python.h>`, `report/`, `extract/` |
| `tests/` | tests | | - |

## After
"""


def check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=60)


@pytest.fixture
def tree(tmp_path):
    """A small tree that passes: each folder uses what its row allows."""
    files = {
        "README.md": TABLE,
        "sys/errors.hpp": "#pragma once\n",
        "sys/system.hpp": '#pragma once\n#include "sys/errors.hpp"\n',
        "extract/reader.cpp": '#include "sys/system.hpp"\n#include <string>\n#include "reader.hpp"\n',
        "report/summary.cpp": '#include "extract/reader.hpp"\n// #include "module/never.hpp"\n',
        "store/db.cpp": '#include "sys/system.hpp"\n#include "report/summary.hpp"\n',
        "module/module.cpp": '#define PY_SSIZE_T_CLEAN\n#  include <Python.h>\n#include "report/summary.hpp"\n',
        "tests/test_x.py": "",
    }
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_the_real_tree_passes():
    run = check(ROOT)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1].endswith(" 0 offending includes or names")


def test_a_small_tree_that_keeps_to_its_table_passes(tree):
    run = check(tree)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize(
    "rel, text, expected",
    [
        # The core reaching up into the binding.
        ("report/trace.cpp", '#include "report/summary.hpp"\n\n#include "module/convert.hpp"\n',
         'report/trace.cpp:3: includes "module/convert.hpp": report/ may not include module/ '
         "(may include: `extract/`, `sys/`)"),
        # The interpreter's header outside module/, in either spelling.
        ("extract/text.cpp", "#include <Python.h>\n",
         "extract/text.cpp:1: includes <Python.h>: extract/ may not include <Python.h> (may include: `sys/`)"),
        ("extract/text.cpp", '# include "python3.11/Python.h"\n',
         "extract/text.cpp:1: includes <Python.h>: extract/ may not include <Python.h>"),
        # One header of a folder allowed is not the whole folder.
        ("store/read.cpp", '#include "sys/system.hpp"\n#include "extract/reader.hpp"\n',
         'store/read.cpp:2: includes "extract/reader.hpp": store/ may not include extract/'),
        # A folder the table does not know, from either side of the include.
        ("report/page.cpp", '#include "gizmo/widget.hpp"\n',
         'report/page.cpp:1: includes "gizmo/widget.hpp": gizmo/ is no folder of the layout table'),
        ("gizmo/widget.cpp", "int x;\n",
         "gizmo/widget.cpp: a source file in gizmo/, which the layout table does not have"),
        # A second file of one base name, in another folder.
        ("store/summary.hpp", "#pragma once\n",
         "base name 'summary' in more than one folder: report/, store/"),
    ],
    ids=["core-includes-binding", "python-h-outside-module", "python-h-by-path", "one-header-not-folder",
         "unknown-folder-included", "unknown-folder-holds-code", "shared-base-name"],
)
def test_a_planted_fault_fails_with_its_line(tree, rel, text, expected):
    path = tree / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    run = check(tree)
    assert run.returncode == 1, run.stdout + run.stderr
    offending = [line for line in run.stdout.splitlines() if not line.startswith(("note:", "check_layout:"))]
    assert len(offending) == 1 and offending[0].startswith(expected), run.stdout


def test_a_name_shared_by_two_folders_fails_but_a_header_and_its_source_are_one(tree):
    for rel in ("report/explanation.cpp", "report/explanation.hpp"):
        (tree / rel).write_text("")
    assert check(tree).returncode == 0
    (tree / "store/explanation.py").write_text("")
    run = check(tree)
    assert run.returncode == 1
    assert "base name 'explanation' in more than one folder: report/, store/" in run.stdout


def test_build_trees_and_git_are_left_out(tree):
    for rel in ("build/CMakeFiles/x/summary.cpp", ".git/hooks/summary.py"):
        path = tree / rel
        path.parent.mkdir(parents=True)
        path.write_text('#include "module/x.hpp"\n')
    (tree / "build/CMakeCache.txt").write_text("")
    run = check(tree)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize(
    "readme, message",
    [
        ("# A tree\n", "no '## Layout' section"),
        ("## Layout\n\nOne paragraph per folder.\n", "the Layout section has no table"),
        ("## Layout\n\n| Folder | Purpose |\n|---|---|\n| `a/` | b |\n", "the Layout table's columns are"),
    ],
)
def test_a_readme_without_the_table_is_refused(tree, readme, message):
    (tree / "README.md").write_text(readme)
    run = check(tree)
    assert run.returncode == 2
    assert message in run.stderr
