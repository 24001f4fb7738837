"""Host-side behaviour of the Quarnel extension module.

These tests look at the module only from the interpreter's side: what the
import leaves in the namespace, what the function objects tell introspection
tools, how arguments are bound and refused, how errors and their traceback
entries reach the caller, and where the debug trace of ``analyze_logs`` goes.
The extraction logic itself is exercised elsewhere; here a couple of tiny
captures are enough to tell a working call from a broken one.
"""

import builtins
import contextlib
import datetime
import functools
import importlib
import inspect
import io
import os
import pathlib
import pydoc
import re
import string
import subprocess
import sys
import textwrap
import traceback
import typing

import pytest

import Quarnel


# ---------------------------------------------------------------------------
# The function table: name, parameters with their annotations, the default of
# the last parameter (if any), the result annotation (None when the function
# has none) and the line number that an argument error's traceback entry
# carries.
# ---------------------------------------------------------------------------

OPT_STR = "Optional[str]"
PAIR_STR = "Tuple[Optional[str], Optional[bool]]"
PAIR_FLOAT = "Tuple[Optional[float], Optional[bool]]"

FUNCTIONS = [
    ("_read_lines", [("path", "str")], None, 13),
    ("ap_hostname_from_run_header", [("path", "str")], OPT_STR, 18),
    ("ap_model_from_log", [("path", "str")], PAIR_STR, 27),
    ("primary_version_check", [("path", "str")], PAIR_STR, 40),
    ("backup_version_check", [("path", "str")], PAIR_STR, 81),
    ("cnssdaemon_log_present", [("path", "str")], "bool", 122),
    ("current_boot_partition", [("path", "str")], PAIR_STR, 129),
    ("image_integrity_failed", [("path", "str")], "Optional[bool]", 137),
    ("part2_mem_available_mb", [("path", "str")], PAIR_FLOAT, 177),
    ("part1_mem_available_mb", [("path", "str")], PAIR_FLOAT, 210),
    ("analyze_logs", [("log_dir", "str"), ("enable_failed_aps", "Optional[List[Dict]]")], None, 242),
    ("ap_ip_from_run_header", [("fp", "str")], "str", 656),
]
FUNCTION_NAMES = [row[0] for row in FUNCTIONS]
TABLE = {row[0]: row for row in FUNCTIONS}

# The single-argument extractors (and the reader), with the name of their
# only parameter.
EXTRACTORS = [(name, params[0][0]) for name, params, _, _ in FUNCTIONS if name != "analyze_logs"]
EXTRACTOR_NAMES = [name for name, _ in EXTRACTORS]
PARAM_OF = dict(EXTRACTORS)

# Extractors whose bodies are guarded and turn any file problem into a value.
GUARDED = {"ap_ip_from_run_header": "", "image_integrity_failed": None}
UNGUARDED = [name for name in EXTRACTOR_NAMES if name not in GUARDED]

def fn(name):
    return getattr(Quarnel, name)


# ---------------------------------------------------------------------------
# Fixture captures
# ---------------------------------------------------------------------------

# A healthy AP: every kind of evidence is present and nothing is wrong with it.
LOBBY_AP_LOG = (
    b"<run cmd='show version' hostname='ap-lobby-03' ip='10.20.30.41' user='netops'>\n"
    b"(ap-lobby-03) #show version\n"
    b"Korvane AP Software, (zr4ma), Version 17.12.4.213\n"
    b"Compiled on 2023-11-02 by build@farm7\n"
    b"AP Running Image     : 17.12.4.213\n"
    b"Backup Boot Image    : 17.9.7.1\n"
    b"\n"
    b"(ap-lobby-03) #show boot\n"
    b"BOOT path-list:      part1\n"
    b"\n"
    b"(ap-lobby-03) #df -h\n"
    b"Filesystem                Size      Used Available Use% Mounted on\n"
    b"/dev/ubivol/part1       300.0M    120.5M    179.5M  40% /mnt/part1\n"
    b"/dev/ubivol/part2       300.0M    220.0M     80.0M  73% /mnt/part2\n"
    b"\n"
    b"(ap-lobby-03) #ls -l /var/log\n"
    b"-rw-r--r--    1 root     root         18342 Mar  7 09:04 cnssdaemon.log\n"
    b"\n"
    b"(ap-lobby-03) #show image integrity\n"
    b"part.bin                     : Good\n"
    b"ramfs_data_korvane           : Good\n"
    b"ovra.tar.gz                  : Good\n"
    b"part.bin (backup)            : Good\n"
    b"ramfs_data_korvane (backup)  : Good\n"
    b"ovra.tar.gz (backup)         : Good\n"
    b"(ap-lobby-03) #exit\n"
)

# A capture whose free-space column for part2 is garbled: the free-space
# extractor raises ValueError on it.
GARBLED_DF_LOG = (
    b"<run cmd='df -h' hostname='ap-dock-11' ip='10.20.31.7'>\n"
    b"(ap-dock-11) #df -h\n"
    b"Filesystem                Size      Used Available Use% Mounted on\n"
    b"/dev/ubivol/part2       300.0M    220.0M    1.2.3M  73% /mnt/part2\n"
)

ENABLE_FAILED = {"name": "ap-closet-9", "model": "(zr4m)", "ip": "10.20.30.99"}


@pytest.fixture
def lobby_log(tmp_path):
    p = tmp_path / "ap-lobby-03.log"
    p.write_bytes(LOBBY_AP_LOG)
    return str(p)


@pytest.fixture
def site(tmp_path):
    """A one-AP site directory."""
    d = tmp_path / "site-north"
    d.mkdir()
    (d / "ap-lobby-03.log").write_bytes(LOBBY_AP_LOG)
    return str(d)


@pytest.fixture
def missing(tmp_path):
    return str(tmp_path / "no-such-ap.log")


def good_args(name, tmp):
    """A valid positional argument tuple for the function."""
    if name == "analyze_logs":
        return (str(tmp),)
    return (str(tmp / "no-such-ap.log"),)


def run_python(code, *flags, cwd):
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )


def last_tb_entry(exc):
    return traceback.extract_tb(exc.__traceback__)[-1]


def tb_names(exc):
    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]


# ---------------------------------------------------------------------------
# Module namespace
# ---------------------------------------------------------------------------

BOUND_AT_IMPORT = ["os", "re", "string", "Dict", "List", "Optional", "Tuple", "datetime"]


def test_namespace_holds_imports_then_functions_in_binding_order():
    expected = BOUND_AT_IMPORT + FUNCTION_NAMES
    names = list(vars(Quarnel))
    assert [n for n in names if n in expected] == expected
    # Everything else is a dunder of the import machinery; no helper leaks.
    assert [n for n in names if not n.startswith("__")] == expected


def test_module_attributes():
    assert Quarnel.__name__ == "Quarnel"
    assert Quarnel.__doc__ is None
    assert Quarnel.__file__ == Quarnel.__spec__.origin
    assert Quarnel.__loader__ is Quarnel.__spec__.loader
    assert Quarnel.__package__ == ""
    assert not hasattr(Quarnel, "__path__")


def test_imported_names_are_the_real_objects():
    assert Quarnel.os is os
    assert Quarnel.re is re
    assert Quarnel.string is string
    assert Quarnel.Dict is typing.Dict
    assert Quarnel.List is typing.List
    assert Quarnel.Optional is typing.Optional
    assert Quarnel.Tuple is typing.Tuple
    assert Quarnel.datetime is datetime.datetime


# ---------------------------------------------------------------------------
# Function objects and introspection
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name, params, ret, _line", FUNCTIONS, ids=FUNCTION_NAMES)
def test_function_attributes(name, params, ret, _line):
    f = fn(name)
    assert callable(f)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "Quarnel"
    assert f.__doc__ is None
    assert f.__defaults__ == ((None,) if name == "analyze_logs" else None)
    assert f.__kwdefaults__ is None

    expected = dict(params)
    if ret is not None:
        expected["return"] = ret
    ann = f.__annotations__
    assert list(ann.items()) == list(expected.items())
    assert all(type(v) is str for v in ann.values())


@pytest.mark.parametrize("name, params, ret, _line", FUNCTIONS, ids=FUNCTION_NAMES)
def test_inspect_signature(name, params, ret, _line):
    sig = inspect.signature(fn(name))
    got = [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()]
    want = [(pname, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty, ann)
            for pname, ann in params]
    if name == "analyze_logs":
        want[1] = want[1][:2] + (None,) + want[1][3:]
    assert got == want
    assert sig.return_annotation == (inspect.Signature.empty if ret is None else ret)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_help_renders(name, capsys):
    text = pydoc.render_doc(fn(name), renderer=pydoc.plaintext)
    assert name in text
    help(fn(name))
    assert name in capsys.readouterr().out


def test_help_on_module_renders():
    text = pydoc.render_doc(Quarnel, renderer=pydoc.plaintext)
    # pydoc leaves out private names such as _read_lines.
    for name in FUNCTION_NAMES:
        if not name.startswith("_"):
            assert name in text


# ---------------------------------------------------------------------------
# Calling conventions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name, param", EXTRACTORS, ids=EXTRACTOR_NAMES)
def test_extractor_calling_conventions_agree(name, param, lobby_log):
    f = fn(name)
    expected = f(lobby_log)
    calls = {
        "keyword": lambda: f(**{param: lobby_log}),
        "star-args": lambda: f(*[lobby_log]),
        "star-kwargs": lambda: f(**dict([(param, lobby_log)])),
        "partial": functools.partial(f, lobby_log),
        "partial-keyword": functools.partial(f, **{param: lobby_log}),
        "dunder-call": lambda: f.__call__(lobby_log),
        "dunder-call-keyword": lambda: f.__call__(**{param: lobby_log}),
    }
    for how, call in calls.items():
        assert call() == expected, how


def test_analyze_logs_calling_conventions_agree(site, capsys):
    f = Quarnel.analyze_logs
    expected = f(site)
    calls = {
        "explicit-none": lambda: f(site, None),
        "empty-list": lambda: f(site, []),
        "keyword": lambda: f(log_dir=site),
        "both-keywords": lambda: f(enable_failed_aps=None, log_dir=site),
        "mixed": lambda: f(site, enable_failed_aps=None),
        "star-args": lambda: f(*(site, None)),
        "star-kwargs": lambda: f(**{"log_dir": site, "enable_failed_aps": []}),
        "partial": functools.partial(f, site),
        "partial-keyword": functools.partial(f, enable_failed_aps=None),
        "dunder-call": lambda: f.__call__(site, None),
    }
    for how, call in calls.items():
        result = call(site) if how == "partial-keyword" else call()
        assert result == expected, how
    capsys.readouterr()


def test_analyze_logs_accepts_a_list_of_anything(site, capsys):
    rows, path = Quarnel.analyze_logs(site, [ENABLE_FAILED])
    assert [r["ap_name"] for r in rows] == ["ap-closet-9"]
    capsys.readouterr()
    # The interface does not look into the list; the body's intake does, and
    # an entry without key lookup fails there, after the trace has started.
    with pytest.raises(AttributeError):
        Quarnel.analyze_logs(site, [42])
    assert "TESSALY DEBUG START" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Argument errors
# ---------------------------------------------------------------------------


def count_msg(name, how, n, given):
    return f"{name}() takes {how} {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def unexpected_msg(name, kw):
    return f"{name}() got an unexpected keyword argument '{kw}'"


def multiple_msg(name, kw):
    return f"{name}() got multiple values for keyword argument '{kw}'"


def type_msg(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("name, param", EXTRACTORS, ids=EXTRACTOR_NAMES)
def test_extractor_binding_errors(name, param, missing):
    # The path does not exist: an implementation that touched the file before
    # binding its arguments would raise an OSError here instead.
    f = fn(name)
    cases = [
        (lambda: f(), count_msg(name, "exactly", 1, 0)),
        (lambda: f(missing, missing), count_msg(name, "exactly", 1, 2)),
        (lambda: f(missing, missing, bogus=1), count_msg(name, "exactly", 1, 2)),
        (lambda: f(missing, **{param: missing}), multiple_msg(name, param)),
        (lambda: f(bogus=missing), unexpected_msg(name, "bogus")),
        (lambda: f(missing, bogus=1), unexpected_msg(name, "bogus")),
        (lambda: f(**{param: missing, "verbose": True}), unexpected_msg(name, "verbose")),
        # Keyword names are compared exactly.
        (lambda: f(**{param.upper(): missing}), unexpected_msg(name, param.upper())),
        (lambda: f.__call__(missing, missing), count_msg(name, "exactly", 1, 2)),
        (lambda: functools.partial(f, missing)(missing), count_msg(name, "exactly", 1, 2)),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_analyze_logs_binding_errors(site, capsys):
    f = Quarnel.analyze_logs
    cases = [
        (lambda: f(), count_msg("analyze_logs", "at least", 1, 0)),
        (lambda: f(enable_failed_aps=None), count_msg("analyze_logs", "at least", 1, 0)),
        (lambda: f(enable_failed_aps=[ENABLE_FAILED]), count_msg("analyze_logs", "at least", 1, 0)),
        (lambda: f(site, None, None), count_msg("analyze_logs", "at most", 2, 3)),
        (lambda: f(site, None, None, None), count_msg("analyze_logs", "at most", 2, 4)),
        (lambda: f(site, log_dir=site), multiple_msg("analyze_logs", "log_dir")),
        (lambda: f(site, None, enable_failed_aps=None), multiple_msg("analyze_logs", "enable_failed_aps")),
        (lambda: f(site, bogus=1), unexpected_msg("analyze_logs", "bogus")),
        (lambda: f(enable_failed_aps=None, bogus=1), unexpected_msg("analyze_logs", "bogus")),
        (lambda: f(logdir=site), unexpected_msg("analyze_logs", "logdir")),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    # Refused before the body: no trace line, no summary file.
    assert capsys.readouterr().out == ""
    assert os.listdir(site) == ["ap-lobby-03.log"]


class _Holder:
    class Weird:
        pass


class MyStr(str):
    pass


class MyList(list):
    pass


BAD_TEXT_VALUES = [
    (None, "NoneType"),
    (b"/var/log/ap1.log", "bytes"),
    (bytearray(b"/var/log/ap1.log"), "bytearray"),
    (pathlib.Path("/var/log/ap1.log"), "PosixPath"),
    (7, "int"),
    (7.5, "float"),
    (("/var/log/ap1.log",), "tuple"),
    (_Holder.Weird(), "Weird"),
]


@pytest.mark.parametrize("value, type_name", BAD_TEXT_VALUES, ids=[t for _, t in BAD_TEXT_VALUES])
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_text_parameter_type_error(name, value, type_name, capsys):
    param = TABLE[name][1][0][0]
    for call in (lambda: fn(name)(value), lambda: fn(name)(**{param: value})):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == type_msg(param, "str", type_name)
        assert getattr(info.value, "__notes__", []) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value, type_name", [
    ((), "tuple"),
    ((ENABLE_FAILED,), "tuple"),
    ({"name": "ap-closet-9"}, "dict"),
    ("ap-closet-9", "str"),
    (0, "int"),
    (_Holder.Weird(), "Weird"),
])
def test_enable_failed_aps_type_error(value, type_name, site, capsys):
    with pytest.raises(TypeError) as info:
        Quarnel.analyze_logs(site, value)
    assert str(info.value) == type_msg("enable_failed_aps", "list", type_name)
    assert getattr(info.value, "__notes__", []) == []
    assert capsys.readouterr().out == ""
    assert os.listdir(site) == ["ap-lobby-03.log"]


def test_log_dir_is_checked_before_enable_failed_aps(capsys):
    with pytest.raises(TypeError) as info:
        Quarnel.analyze_logs(None, ())
    assert str(info.value) == type_msg("log_dir", "str", "NoneType")
    with pytest.raises(TypeError) as info:
        Quarnel.analyze_logs(enable_failed_aps=MyList(), log_dir=b"logs")
    assert str(info.value) == type_msg("log_dir", "str", "bytes")
    assert capsys.readouterr().out == ""


def assert_single_note(exc):
    notes = getattr(exc, "__notes__", None)
    assert isinstance(notes, list) and len(notes) == 1, "exactly one non-empty note"
    assert isinstance(notes[0], str) and notes[0].strip(), "exactly one non-empty note"


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_str_subclass_is_refused_with_a_note(name, lobby_log, capsys):
    param = TABLE[name][1][0][0]
    with pytest.raises(TypeError) as info:
        fn(name)(MyStr(lobby_log))
    assert str(info.value) == type_msg(param, "str", "MyStr")
    assert_single_note(info.value)
    assert capsys.readouterr().out == ""


def test_list_subclass_is_refused_with_a_note(site, capsys):
    with pytest.raises(TypeError) as info:
        Quarnel.analyze_logs(site, MyList([ENABLE_FAILED]))
    assert str(info.value) == type_msg("enable_failed_aps", "list", "MyList")
    assert_single_note(info.value)
    assert capsys.readouterr().out == ""
    assert os.listdir(site) == ["ap-lobby-03.log"]


# ---------------------------------------------------------------------------
# Traceback entries
# ---------------------------------------------------------------------------


def argument_error_calls(name, tmp):
    args = good_args(name, tmp)
    return {
        "count": lambda: fn(name)(*args, *args, *args),
        "keyword": lambda: fn(name)(*args, bogus=1),
        "type": lambda: fn(name)(None),
        "subclass": lambda: fn(name)(MyStr(args[0])),
    }


@pytest.mark.parametrize("kind", ["count", "keyword", "type", "subclass"])
@pytest.mark.parametrize("name, _params, _ret, line", FUNCTIONS, ids=FUNCTION_NAMES)
def test_argument_error_traceback_entry(name, _params, _ret, line, kind, tmp_path, capsys):
    with pytest.raises(TypeError) as info:
        argument_error_calls(name, tmp_path)[kind]()
    entry = last_tb_entry(info.value)
    assert entry.name == f"Quarnel.{name}"
    assert entry.lineno == line
    assert tb_names(info.value).count(f"Quarnel.{name}") == 1


@pytest.mark.parametrize("name", UNGUARDED)
def test_os_error_traceback_names_the_reader_innermost(name, missing):
    with pytest.raises(FileNotFoundError) as info:
        fn(name)(missing)
    # Outer function first, the reader innermost (last), each named once.
    names = tb_names(info.value)
    assert names[-1] == "Quarnel._read_lines"
    assert names.count("Quarnel._read_lines") == 1
    if name != "_read_lines":
        assert names.count(f"Quarnel.{name}") == 1
        assert names.index(f"Quarnel.{name}") < names.index("Quarnel._read_lines")


def test_value_error_from_body_carries_function_entry(tmp_path):
    log = tmp_path / "ap-dock-11.log"
    log.write_bytes(GARBLED_DF_LOG)
    with pytest.raises(ValueError) as info:
        Quarnel.part2_mem_available_mb(str(log))
    assert "Quarnel.part2_mem_available_mb" in tb_names(info.value)


def test_errors_leaving_analyze_logs_carry_its_entry(tmp_path, capsys):
    d = tmp_path / "site-dock"
    d.mkdir()
    (d / "ap-dock-11.log").write_bytes(GARBLED_DF_LOG)
    with pytest.raises(ValueError) as info:
        Quarnel.analyze_logs(str(d))
    names = tb_names(info.value)
    assert "Quarnel.analyze_logs" in names
    assert "Quarnel.part2_mem_available_mb" in names
    assert names.index("Quarnel.analyze_logs") < names.index("Quarnel.part2_mem_available_mb")

    with pytest.raises(AttributeError) as info:
        Quarnel.analyze_logs(str(tmp_path / "empty-site"), ["ap-closet-9"])
    assert "Quarnel.analyze_logs" in tb_names(info.value)
    capsys.readouterr()


# ---------------------------------------------------------------------------
# Operating-system errors: the same as the interpreter's own open()
# ---------------------------------------------------------------------------


def read_as_open_does(path):
    with open(path, encoding="utf-8", errors="ignore") as handle:
        handle.read()


def reference_open_error(path):
    with pytest.raises(BaseException) as info:
        read_as_open_does(path)
    return info.value


def _path_missing(base):
    return str(base / "gone" / "ap-missing.log")


def _path_directory(base):
    d = base / "ap-logs.log"
    d.mkdir()
    return str(d)


def _path_unreadable(base):
    p = base / "ap-locked.log"
    p.write_bytes(LOBBY_AP_LOG)
    p.chmod(0)
    return str(p)


def _path_empty(base):
    return ""


OS_ERROR_PATHS = {
    "missing": _path_missing,
    "directory": _path_directory,
    "unreadable": _path_unreadable,
    "empty": _path_empty,
}


ERROR_FIELDS = ("error", "errno", "strerror", "filename", "filename2", "message")


@pytest.mark.parametrize("case", OS_ERROR_PATHS)
@pytest.mark.parametrize("name", UNGUARDED)
def test_os_error_matches_open(name, case, shared_dir, unprivileged):
    path = OS_ERROR_PATHS[case](shared_dir)
    # Both run where file modes bind, or root would read the locked log.
    ref = unprivileged(lambda: read_as_open_does(path))
    got = unprivileged(lambda: fn(name)(path))
    assert "error" in ref, ref
    assert issubclass(getattr(builtins, ref["error"]), OSError)
    assert {k: got.get(k) for k in ERROR_FIELDS} == {k: ref[k] for k in ERROR_FIELDS}


@pytest.mark.parametrize("name", UNGUARDED)
def test_nul_in_path_matches_open(name, tmp_path):
    path = str(tmp_path / "ap1.log") + "\0.bak"
    ref = reference_open_error(path)
    with pytest.raises(ValueError) as info:
        fn(name)(path)
    assert type(info.value) is type(ref)
    assert str(info.value) == str(ref)


@pytest.mark.parametrize("name", UNGUARDED)
def test_unencodable_path_matches_open(name, tmp_path):
    path = str(tmp_path / "ap-\ud800.log")
    ref = reference_open_error(path)
    with pytest.raises(Exception) as info:
        fn(name)(path)
    assert type(info.value) is type(ref)


@pytest.mark.parametrize("case", [*OS_ERROR_PATHS, "nul", "surrogate"])
@pytest.mark.parametrize("name", GUARDED)
def test_guarded_extractors_absorb_file_problems(name, case, shared_dir, unprivileged):
    if case == "nul":
        path = str(shared_dir / "ap1.log") + "\0"
    elif case == "surrogate":
        path = str(shared_dir / "ap-\ud800.log")
    else:
        path = OS_ERROR_PATHS[case](shared_dir)

    def typed_call():
        # the report goes through JSON, which keeps values but not their types
        result = fn(name)(path)
        return [type(result).__qualname__, result]

    got = unprivileged(typed_call)
    assert "error" not in got, got
    expected = GUARDED[name]
    assert got["result"] == [type(expected).__qualname__, expected]


@pytest.mark.parametrize("name", [*GUARDED, "ap_model_from_log"])
def test_running_out_of_memory_is_a_memory_error_also_where_file_problems_are_absorbed(name, tmp_path):
    # Out of memory says nothing about the log: a guarded extractor must not
    # pass it off as "no finding".  The log is sparse and the reader asks for
    # all of it at once; the child's address space leaves room for much less.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit starves the sanitizer's own allocator")
    log = tmp_path / "ap-huge-01.log"
    with open(log, "wb") as f:
        f.truncate(1 << 30)
    proc = run_python(
        f"""
        import resource, traceback, Quarnel
        with open("/proc/self/statm") as f:
            in_use = int(f.read().split()[0]) * resource.getpagesize()
        limit = in_use + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            result = Quarnel.{name}({str(log)!r})
        except MemoryError as e:
            print("MemoryError", [entry.name for entry in traceback.extract_tb(e.__traceback__)][1:])
        else:
            print("returned", repr(result))
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"MemoryError ['Quarnel.{name}']\n"


# ---------------------------------------------------------------------------
# Import semantics (each in a fresh interpreter)
# ---------------------------------------------------------------------------


def test_reimport_gives_the_same_module_without_running_exec_again(tmp_path):
    proc = run_python(
        """
        import importlib, sys
        import Quarnel as first
        import Quarnel as second
        assert second is first
        funcs = {name: getattr(first, name) for name in %r}
        first.string = "left alone"

        del sys.modules["Quarnel"]
        import Quarnel as third
        assert third is first, "new module object after del sys.modules"
        del sys.modules["Quarnel"]
        fourth = importlib.import_module("Quarnel")
        assert fourth is first, "new module object from import_module"
        assert sys.modules["Quarnel"] is first
        assert importlib.reload(first) is first

        assert first.string == "left alone", "execute step ran again"
        for name, f in funcs.items():
            assert getattr(first, name) is f, name
        print("ok")
        """ % (FUNCTION_NAMES,),
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


def test_module_nothing_reaches_is_collected_with_its_cycles_and_imported_anew(tmp_path):
    # The collector must see every reference the functions hold: a function
    # whose annotations refer back to it, its type and the module that made
    # the type form one cycle, freed as a whole once nothing reaches it (as at
    # finalization), with nothing left in the interpreter that keeps it.  Then
    # the next import is a first one again.
    proc = run_python(
        """
        import gc, sys, weakref
        import Quarnel
        f = Quarnel._read_lines
        print(gc.is_tracked(f), f.__annotations__ in gc.get_referents(f), type(f) in gc.get_referents(f))
        f.__annotations__["loop"] = f
        module, function_type = weakref.ref(Quarnel), weakref.ref(type(f))
        del f, sys.modules["Quarnel"], Quarnel
        gc.collect()
        print(module() is None, function_type() is None)
        import Quarnel
        print(Quarnel._read_lines.__annotations__, Quarnel.ap_ip_from_run_header("gone.log") == "")
        """,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True True True\nTrue True\n{'path': 'str'} True\n"


def _compiled_series():
    """The interpreter series the installed binary was built for, if its
    file name says so."""
    origin = Quarnel.__spec__.origin or ""
    m = re.search(r"\.cpython-(\d)(\d+)[-.]", os.path.basename(origin))
    return (int(m.group(1)), int(m.group(2))) if m else None


def test_no_version_warning_on_the_matching_interpreter(tmp_path):
    series = _compiled_series()
    if series is None:
        pytest.skip("the binary's file name does not tell its interpreter series")
    if series != sys.version_info[:2]:
        pytest.skip(f"binary built for {series}, running {sys.version_info[:2]}")

    strict = run_python("import Quarnel; print(Quarnel.__name__)", "-W", "error", cwd=tmp_path)
    assert strict.returncode == 0, strict.stderr
    assert strict.stdout == "Quarnel\n"

    recorded = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import Quarnel
        print(len(caught), [str(w.message) for w in caught])
        """,
        "-W", "error",
        cwd=tmp_path,
    )
    assert recorded.returncode == 0, recorded.stderr
    assert recorded.stdout == "0 []\n"


REFUSAL = ("Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")


@pytest.mark.parametrize("isolated", [False, True], ids=["main-rules", "isolated"])
def test_second_interpreter_is_refused(tmp_path, isolated):
    # The low-level sub-interpreter module was renamed in the 3.13 series,
    # and took its configuration by name there.
    for name, config in (("_xxsubinterpreters", f"isolated={isolated}"),
                         ("_interpreters", "'isolated'" if isolated else "'legacy'")):
        try:
            importlib.import_module(name)
        except ImportError:
            continue
        break
    else:
        pytest.skip("no sub-interpreter support in this interpreter")
    proc = run_python(
        r'''
        import SUBINTERPRETERS as interpreters
        import Quarnel
        sub = interpreters.create(CONFIG)
        interpreters.run_string(sub, """if True:
            import os
            try:
                import Quarnel
            except BaseException as exc:
                os.write(1, ("refused %s: %s\\n" % (type(exc).__name__, exc)).encode())
            else:
                os.write(1, b"loaded\\n")
        """)
        interpreters.destroy(sub)
        import sys, importlib
        del sys.modules["Quarnel"]
        assert importlib.import_module("Quarnel") is Quarnel
        print("main still fine")
        '''.replace("SUBINTERPRETERS", name).replace("CONFIG", config),
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    refused, rest = proc.stdout.split("\n", 1)
    assert rest == "main still fine\n"
    # From 3.12 on the module says that it does not support other
    # interpreters, and the import system itself refuses an isolated one
    # before the module's create step, in its own words.  One that shares the
    # main interpreter's rules reaches the create step and its refusal.
    if isolated and sys.version_info >= (3, 12):
        assert refused.startswith("refused ImportError: "), refused
        assert REFUSAL not in refused
    else:
        assert refused == "refused ImportError: " + REFUSAL


# ---------------------------------------------------------------------------
# The debug trace goes through whatever sys.stdout is at the time
# ---------------------------------------------------------------------------


def test_trace_follows_redirected_stdout(site, capfd):
    log = os.path.join(site, "ap-lobby-03.log")
    summary = os.path.join(site, "Status_check_results_site-north.log")
    first, second = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(first):
        result = Quarnel.analyze_logs(site)
    with contextlib.redirect_stdout(second):
        again = Quarnel.analyze_logs(site)
    # Nothing escaped to the process's own stdout.
    assert capfd.readouterr().out == ""

    trace = first.getvalue().splitlines()
    assert "TESSALY DEBUG START" in trace
    assert "FOUND FILE: " + log in trace
    assert "[PARSER] PROCESSING: " + log in trace
    assert "[PARSER] AP Name      : ap-lobby-03" in trace
    assert "DEBUG: analyze_logs running on: " + site in trace
    assert trace[-1] == "DEBUG summary_filename: " + summary
    assert first.getvalue().endswith("\n")
    # The second call's stream is looked up afresh and gets the same trace,
    # except that the summary file, written by the first run, is now listed.
    assert second.getvalue().replace("FOUND FILE: " + summary + "\n", "") == first.getvalue()
    assert again == result


def test_trace_goes_to_a_write_only_stream(site):
    class Sink:
        def __init__(self):
            self.parts = []

        def write(self, text):
            self.parts.append(text)
            return len(text)

    sink = Sink()
    with contextlib.redirect_stdout(sink):
        Quarnel.analyze_logs(site)
    assert all(type(p) is str for p in sink.parts)
    assert "TESSALY DEBUG START\n" in "".join(sink.parts)


# Names that take every path of the trace's writing: plain ASCII, UTF-8, a
# byte that is no UTF-8 (a surrogate escape in the trace) and a line feed.
MIXED_NAMES = [b"ap-lobby-03.log", "ap-café-02.log".encode(), b"ap-raw\xff.log", b"ap-two\nlines.log"]


@pytest.fixture
def mixed_site(tmp_path):
    d = tmp_path / "site-mixed"
    d.mkdir()
    for i, name in enumerate(MIXED_NAMES):
        with open(os.path.join(os.fsencode(d), name), "wb") as f:
            f.write(LOBBY_AP_LOG.replace(b"10.20.30.13", f"10.20.31.{i + 2}".encode()))
    return str(d)


class Recorder:
    """A caller's own stream: every write as it comes, encoded as a file in
    `encoding` would encode it (None: kept as text)."""

    def __init__(self, encoding=None):
        self.parts, self.encoding = [], encoding

    def write(self, s):
        if self.encoding:
            s.encode(self.encoding)  # raises where a text file would
        self.parts.append(s)
        return len(s)


def traced(site, stream):
    """The call's outcome with sys.stdout = stream; the summary file goes."""
    with contextlib.redirect_stdout(stream):
        try:
            rows, path = Quarnel.analyze_logs(site)
            outcome = ("ok", rows)
        except Exception as e:
            outcome = (type(e).__name__, str(e))
    for name in os.listdir(site):
        if name.startswith("Status_check_results_"):
            os.remove(os.path.join(site, name))
    return outcome


@pytest.mark.parametrize("encoding, errors", [
    ("utf-8", "surrogateescape"),  # takes every line
    ("utf-8", "strict"),           # stops at the undecodable name
    ("ascii", "strict"),           # stops at the first non-ASCII name
])
def test_trace_in_a_text_file_is_what_print_writes(mixed_site, tmp_path, encoding, errors):
    # The lines may reach the file in fewer writes, never as other text: an
    # error stops the call where print() would have stopped it, after the
    # same lines.
    want = Recorder(encoding if errors == "strict" else None)
    want_outcome = traced(mixed_site, want)
    path = tmp_path / "trace.txt"
    with open(path, "w", encoding=encoding, errors=errors) as f:
        outcome = traced(mixed_site, f)
    assert outcome == want_outcome
    assert (outcome[0] == "ok") == (errors == "surrogateescape")
    assert path.read_bytes().decode(encoding, "surrogateescape") == "".join(want.parts)


def test_trace_in_a_stringio_is_what_print_writes(mixed_site):
    want, got = Recorder(), io.StringIO()
    assert traced(mixed_site, got) == traced(mixed_site, want)
    assert got.getvalue() == "".join(want.parts)
    # The caller's own stream saw print()'s calls: each line, then its feed.
    assert want.parts[1::2] == ["\n"] * (len(want.parts) // 2) and len(want.parts) % 2 == 0
    assert "FOUND FILE: " + os.path.join(mixed_site, "ap-two\nlines.log") in want.parts


@pytest.mark.parametrize("layer", ["text", "buffer", "raw"])
def test_a_file_whose_write_was_replaced_sees_print_calls(mixed_site, tmp_path, layer):
    # A method put on the instance is the caller's code: it gets exactly the
    # calls it would get from print(), one line and one feed at a time, also
    # below the text layer, where the file's buffers cut the text into
    # pieces: enough logs for several of them.
    for i in range(40):
        with open(os.path.join(mixed_site, f"ap-more-{i:02d}.log"), "wb") as f:
            f.write(LOBBY_AP_LOG.replace(b"10.20.30.13", f"10.20.40.{i + 2}".encode()))

    def run(per_line):
        calls = []
        with open(tmp_path / "trace.txt", "w", encoding="utf-8", errors="surrogateescape") as f:
            owner = {"text": f, "buffer": f.buffer, "raw": f.buffer.raw}[layer]
            real = owner.write

            def spy(data):
                calls.append(data if isinstance(data, str) else bytes(data))
                return real(data)

            owner.write = spy
            if per_line and layer != "text":
                f.write = f.write  # the type's own method, as a caller's: print()'s calls
            traced(mixed_site, f)
        return calls

    got = run(per_line=False)
    assert got == run(per_line=True)
    if layer == "text":
        assert got[1::2] == ["\n"] * (len(got) // 2) and len(got) % 2 == 0


def test_trace_is_dropped_when_stdout_is_none(site, capfd, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    rows, path = Quarnel.analyze_logs(site, [ENABLE_FAILED])
    monkeypatch.undo()
    assert capfd.readouterr().out == ""
    assert [r["ap_name"] for r in rows] == ["ap-closet-9"]
    assert path == os.path.join(site, "Status_check_results_site-north.log")
    assert os.path.isfile(path)


# ---------------------------------------------------------------------------
# Result types are exactly the interpreter's built-in ones
# ---------------------------------------------------------------------------

NoneType = type(None)

RESULT_TYPES = {
    # name: (types for the healthy capture, types for an empty file)
    "ap_hostname_from_run_header": (str, NoneType),
    "ap_model_from_log": ((str, bool), (NoneType, NoneType)),
    "primary_version_check": ((str, bool), (NoneType, NoneType)),
    "backup_version_check": ((str, bool), (NoneType, NoneType)),
    "cnssdaemon_log_present": (bool, bool),
    "current_boot_partition": ((str, bool), (NoneType, NoneType)),
    "image_integrity_failed": (bool, NoneType),
    "part2_mem_available_mb": ((float, bool), (NoneType, NoneType)),
    "part1_mem_available_mb": ((float, bool), (NoneType, NoneType)),
    "ap_ip_from_run_header": (str, str),
}


def assert_shape(value, shape):
    if isinstance(shape, tuple):
        assert type(value) is tuple
        assert len(value) == 2
        assert tuple(type(v) for v in value) == shape
    else:
        assert type(value) is shape


@pytest.mark.parametrize("name", RESULT_TYPES)
def test_extractor_result_types(name, lobby_log, tmp_path):
    empty = tmp_path / "ap-blank.log"
    empty.write_bytes(b"")
    full_shape, empty_shape = RESULT_TYPES[name]
    assert_shape(fn(name)(lobby_log), full_shape)
    assert_shape(fn(name)(str(empty)), empty_shape)


def test_read_lines_result_type(lobby_log):
    lines = Quarnel._read_lines(lobby_log)
    assert type(lines) is list
    assert lines and all(type(line) is str for line in lines)


def test_analyze_logs_result_types(site, tmp_path, capsys):
    result = Quarnel.analyze_logs(site, [ENABLE_FAILED])
    assert type(result) is tuple and len(result) == 2
    rows, path = result
    assert type(rows) is list and type(path) is str
    assert len(rows) == 1
    row = rows[0]
    assert type(row) is dict
    assert list(row) == ["ap_name", "ap_model", "ap_ip", "recovery", "active_boot_part", "partition_note"]
    assert all(type(k) is str and type(v) is str for k, v in row.items())

    empty_site = tmp_path / "site-empty"
    empty_site.mkdir()
    result = Quarnel.analyze_logs(str(empty_site))
    assert type(result) is tuple
    assert type(result[0]) is list and result[0] == []
    assert type(result[1]) is str and result[1] == ""
    capsys.readouterr()
