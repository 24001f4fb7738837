"""Holds the tree to the layout table in README.md, and to one file name per idea.

    python3 .ci/check_layout.py [ROOT]

ROOT is the project's top directory (default: the one this script sits in).

The table under "## Layout" has the columns folder, purpose, key types and
may include.  A "may include" cell lists, in backquotes, what that folder's
code may name in an #include besides its own headers: a folder (`extract/`),
one header of a folder (`sys/errors.hpp`), or `<Python.h>`; "-" or
nothing means nothing.  Every C and C++ file in a folder of the table is
read, and every #include "..." (and <Python.h>, in either spelling) is held
to its folder's row.  A source file in a folder that the table lacks, or an
include of a folder that it lacks, fails too: a new folder gets its row
before its first line of code.

Name check: no two source files anywhere in the tree (build directories
and .git left out) share a base name, unless they are one idea's header and
source in one folder.  The names below were shared before the check
existed; each is reported, without failing, until its files are renamed,
and whoever renames them empties this list.

Exit status: 0 nothing offends; 1 an include or a name offends (one line
each on standard output, file:line first); 2 README's table cannot be read.
"""

import os
import sys

# Base name -> the folders that may share it, until the renames land.
KNOWN_DUPLICATES: dict[str, set[str]] = {}

CODE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SOURCE_SUFFIXES = CODE_SUFFIXES + (".py", ".pyi")
PYTHON_H = "<Python.h>"
# Directories that only tools make: never part of the tree that is checked.
SKIPPED_DIRS = {".git", "__pycache__", ".pytest_cache", ".mypy_cache", ".hypothesis", "_skbuild", "dist"}


class TableError(Exception):
    pass


def cells(line):
    """The cells of one Markdown table row, stripped."""
    line = line.strip()
    if not line.startswith("|"):
        return None
    return [c.strip() for c in line.strip("|").split("|")]


def quoted(cell):
    """The backquoted words of a cell, in order."""
    parts = cell.split("`")
    return [parts[i].strip() for i in range(1, len(parts), 2) if parts[i].strip()]


def read_table(readme):
    """{folder: set of allowed entries} from the Layout section's table."""
    try:
        with open(readme, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise TableError(f"{readme}: {e.strerror}") from None
    try:
        start = lines.index("## Layout") + 1
    except ValueError:
        raise TableError(f"{readme}: no '## Layout' section") from None
    section = []
    for line in lines[start:]:
        if line.startswith("## "):
            break
        section.append(line)
    rows = [c for c in map(cells, section) if c is not None]
    if len(rows) < 3:
        raise TableError(f"{readme}: the Layout section has no table")
    header = [h.lower() for h in rows[0]]
    wanted = ["folder", "purpose", "key types", "may include"]
    if header != wanted:
        raise TableError(f"{readme}: the Layout table's columns are {rows[0]}, not {wanted}")
    table = {}
    for row in rows[2:]:
        if len(row) != len(wanted):
            raise TableError(f"{readme}: Layout table row {row} has {len(row)} cells, not {len(wanted)}")
        names = quoted(row[0])
        if not names or not names[0].endswith("/"):
            raise TableError(f"{readme}: Layout table row {row}: no `folder/` in its first cell")
        table[names[0].rstrip("/")] = set(quoted(row[3]))
    return table


def skipped(root, dirpath, name):
    """A directory that tools make: a build tree holds CMake's cache."""
    if name in SKIPPED_DIRS or name.endswith(".egg-info"):
        return True
    return os.path.exists(os.path.join(dirpath, name, "CMakeCache.txt"))


def tree_files(root):
    """Every file under ROOT, as a path relative to it, build trees left out."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not skipped(root, dirpath, d))
        for name in sorted(filenames):
            yield os.path.relpath(os.path.join(dirpath, name), root)


def includes(path):
    """(line number, target) for every #include of the file: "a/b.hpp" for a
    quoted one, <Python.h> for that one whichever way it is written; other
    angle-bracket includes are the system's and of no concern here."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            text = line.lstrip()
            if not text.startswith("#"):
                continue
            text = text[1:].lstrip()
            if not text.startswith("include"):
                continue
            text = text[len("include"):].lstrip()
            if not text:
                continue
            close = {'"': '"', "<": ">"}.get(text[0])
            end = text.find(close, 1) if close else -1
            if end < 0:
                continue
            target = text[1:end]
            if target.rsplit("/", 1)[-1] == "Python.h":
                yield number, PYTHON_H
            elif text[0] == '"':
                yield number, target


def allowed(folder, target, table):
    """None when FOLDER's code may include TARGET, else why not."""
    rule = table[folder]
    shown = ", ".join(f"`{r}`" for r in sorted(rule)) or "nothing"
    if target == PYTHON_H:
        return None if PYTHON_H in rule else f"{folder}/ may not include <Python.h> (may include: {shown})"
    if "/" not in target:
        return None  # beside the including file: its own folder
    top = target.split("/", 1)[0]
    if top == folder or top + "/" in rule or target in rule:
        return None
    if top not in table:
        return f"{top}/ is no folder of the layout table"
    return f"{folder}/ may not include {top}/ (may include: {shown})"


def check_includes(root, table, files):
    problems = []
    for rel in files:
        if not rel.endswith(CODE_SUFFIXES):
            continue
        top = rel.split(os.sep, 1)[0] if os.sep in rel else ""
        if top not in table:
            where = f"{top}/" if top else "the top directory"
            problems.append(f"{rel}: a source file in {where}, which the layout table does not have")
            continue
        for number, target in includes(os.path.join(root, rel)):
            why = allowed(top, target, table)
            if why:
                shown = target if target == PYTHON_H else f'"{target}"'
                problems.append(f"{rel}:{number}: includes {shown}: {why}")
    return problems


def check_names(files):
    """(problems, notes): base names that two folders share."""
    folders = {}
    for rel in files:
        if not rel.endswith(SOURCE_SUFFIXES):
            continue
        folder, name = os.path.split(rel)
        folders.setdefault(os.path.splitext(name)[0], set()).add(folder or ".")
    problems, notes = [], []
    for base in sorted(folders):
        where = folders[base]
        if len(where) < 2:
            continue
        listed = ", ".join(f"{w}/" for w in sorted(where))
        if where <= KNOWN_DUPLICATES.get(base, set()):
            notes.append(f"known, until renamed: base name {base!r} in {listed}")
        else:
            problems.append(f"base name {base!r} in more than one folder: {listed}")
    for base in sorted(KNOWN_DUPLICATES):
        if len(folders.get(base, ())) < 2:
            notes.append(f"{base!r} is no longer shared: take it out of KNOWN_DUPLICATES")
    return problems, notes


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        table = read_table(os.path.join(root, "README.md"))
    except TableError as e:
        print(f"check_layout: {e}", file=sys.stderr)
        return 2
    files = list(tree_files(root))
    problems = check_includes(root, table, files)
    name_problems, notes = check_names(files)
    for line in problems + name_problems:
        print(line)
    for line in notes:
        print(f"note: {line}")
    failed = len(problems) + len(name_problems)
    print(f"check_layout: {len(table)} folders, {failed} offending "
          f"{'include or name' if failed == 1 else 'includes or names'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
