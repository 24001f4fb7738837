"""Literal behaviour of the log reader and the ten evidence extractors.

Every extractor takes the path of one AP log and reads it afresh, so each case
writes its log bytes to a temporary file and checks the exact result: the
result's container and element types as well as the values, with absent,
true and false checked by identity.
"""

import errno
import os
import pathlib
import sys

import pytest

import Quarnel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

LOGS = pathlib.Path(__file__).parent / "logs"

RUNNING = "AP Running Image     :"
BACKUP = "Backup Boot Image    :"


@pytest.fixture
def log(tmp_path):
    """Write one AP log (text is encoded as UTF-8, bytes are written as given)."""
    count = 0

    def write(data):
        nonlocal count
        count += 1
        if isinstance(data, str):
            data = data.encode("utf-8")
        path = tmp_path / f"ap{count}.log"
        path.write_bytes(data)
        return str(path)

    return write


def assert_same(got, want):
    """Equal value and exactly the same type; None, True and False by identity."""
    if want is None or isinstance(want, bool):
        assert got is want, f"{got!r} is not {want!r}"
    elif isinstance(want, tuple):
        assert type(got) is tuple, f"{got!r} is not a tuple"
        assert len(got) == len(want), f"{got!r} has not {len(want)} elements"
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, list):
        assert type(got) is list, f"{got!r} is not a list"
        assert len(got) == len(want), f"{got!r} != {want!r}"
        for g, w in zip(got, want):
            assert_same(g, w)
    else:
        assert type(got) is type(want), f"{got!r} is a {type(got).__name__}, not a {type(want).__name__}"
        assert got == want, f"{got!r} != {want!r}"


# --------------------------------------------------------------------------
# A whole capture, read by every extractor


LOBBY_03 = {
    "ap_hostname_from_run_header": "ap-lobby-03",
    "ap_ip_from_run_header": "10.20.4.17",
    "ap_model_from_log": ("(zr4ma)", True),
    "primary_version_check": ("17.12.4.213", False),
    "backup_version_check": ("17.12.4.200", True),
    "cnssdaemon_log_present": True,
    "current_boot_partition": ("part1", True),
    "image_integrity_failed": False,
    "part2_mem_available_mb": (100.5, False),
    "part1_mem_available_mb": (78.3, True),
}


@pytest.mark.parametrize("line_end", [b"\n", b"\r\n", b"\r"], ids=["lf", "crlf", "cr"])
def test_whole_capture_reads_the_same_with_every_line_break(tmp_path, line_end):
    data = (LOGS / "ap-lobby-03.log").read_bytes().replace(b"\n", line_end)
    path = tmp_path / "ap-lobby-03.log"
    path.write_bytes(data)
    for name, want in LOBBY_03.items():
        assert_same(getattr(Quarnel, name)(str(path)), want)


# --------------------------------------------------------------------------
# _read_lines

READ_CASES = [
    (b"", []),
    (b"a\nb\n", ["a\n", "b\n"]),
    (b"a\nb", ["a\n", "b"]),
    (b"\n\n", ["\n", "\n"]),
    (b"  x \t\n\n y", ["  x \t\n", "\n", " y"]),
    (b"a\r\nb\r\n", ["a\n", "b\n"]),
    (b"a\rb\r", ["a\n", "b\n"]),
    (b"\r", ["\n"]),
    (b"a\r\r\nb", ["a\n", "\n", "b"]),
    (b"a\n\rb", ["a\n", "\n", "b"]),
    (b"a\r\n\r\n", ["a\n", "\n"]),
    # the byte-order mark is not removed, anywhere
    (b"\xef\xbb\xbf<run hostname='x'>\n", ["\ufeff<run hostname='x'>\n"]),
    (b"\xef\xbb\xbf", ["\ufeff"]),
    (b"x\xef\xbb\xbfy", ["x\ufeffy"]),
    # undecodable bytes vanish; what decodes around them stays
    (b"a\xffb\n", ["ab\n"]),
    (b"\x80\xbf\xfe\xff", []),
    (b"\xe2\x82A\n", ["A\n"]),
    (b"\xf0\x9f\x98A", ["A"]),
    (b"\xc0\xafx", ["x"]),
    (b"\xe0\x80\xafx", ["x"]),
    (b"\xed\xa0\x80x", ["x"]),
    (b"\xf4\x90\x80\x80x", ["x"]),
    (b"\xf8\x88\x80\x80\x80x", ["x"]),
    (b"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n", ["\u00e9\u20ac\U0001f600\n"]),
    # line breaks are translated after decoding: CR, bad byte, LF is one break
    (b"a\r\xff\nb", ["a\n", "b"]),
    (b"a\r\xc3\nb", ["a\n", "b"]),
    # NUL and the other control characters are ordinary text
    (b"a\x00b\n", ["a\x00b\n"]),
    ("a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i\n".encode(), ["a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i\n"]),
]


@pytest.mark.parametrize("data, lines", READ_CASES)
def test_read_lines(log, data, lines):
    assert_same(Quarnel._read_lines(log(data)), lines)


@pytest.mark.parametrize("size", [4095, 4096, 8191, 8192, 65535, 65536])
def test_read_lines_breaks_and_characters_across_buffer_sizes(log, size):
    # A CR at the end of one read and its LF at the start of the next, and a
    # multi-byte character cut by the same boundary, read as if the file were
    # one piece.
    data = b"a" * (size - 1) + b"\r\n" + b"b" * (size - 2) + "\u20ac".encode() + b"\r" + b"\xff\n" + b"c\r"
    want = ["a" * (size - 1) + "\n", "b" * (size - 2) + "\u20ac\n", "c\n"]
    assert_same(Quarnel._read_lines(log(data)), want)


def test_read_lines_reads_the_file_again_on_every_call(log):
    path = log("<run hostname='ap-1'>\n")
    assert Quarnel._read_lines(path) == ["<run hostname='ap-1'>\n"]
    pathlib.Path(path).write_text("<run hostname='ap-2'>\n")
    assert Quarnel._read_lines(path) == ["<run hostname='ap-2'>\n"]
    assert Quarnel.ap_hostname_from_run_header(path) == "ap-2"


# --------------------------------------------------------------------------
# Host name

HOSTNAME_CASES = [
    pytest.param(b"", None, id="empty-file"),
    pytest.param(b"<run hostname='ap-7' ip='10.0.0.7'>\n", "ap-7", id="plain"),
    pytest.param(b"<run hostname='ap-7'>", "ap-7", id="no-final-line-break"),
    pytest.param(b"<run hostname='ap-7'>\r\nx\r\n", "ap-7", id="crlf"),
    pytest.param(b"<run hostname='ap-7\r' ip='1'>\n", None, id="cr-ends-the-line-before-the-quote"),
    pytest.param(b"<run hostname='ap\xff-7\xc3'>\n", "ap-7", id="undecodable-bytes-dropped"),
    pytest.param(b"<run hostname='AP Lobby #3'>\n", "AP Lobby #3", id="blanks-inside"),
    pytest.param(b" <run hostname='ap-7'>\n", None, id="indented"),
    pytest.param(b"<RUN hostname='ap-7'>\n", None, id="upper-case-prefix"),
    pytest.param(b"<run\thostname='ap-7'>\n", None, id="tab-after-run"),
    pytest.param(b"<run  hostname='ap-7'>\n", "ap-7", id="two-blanks-after-run"),
    pytest.param(b"x <run hostname='ap-1'>\n<run hostname='ap-2'>\n", "ap-2", id="later-line-qualifies"),
    pytest.param(b"<run hostname=''>\n<run hostname='ap-2'>\n", "ap-2", id="empty-name-then-named"),
    pytest.param(b"<run hostname='ap-1' hostname='ap-2'>\n", "ap-1", id="key-twice-leftmost"),
    pytest.param(b"<run hostname=\"ap-1\">\n", None, id="double-quotes"),
    pytest.param(b"<run hostname=\"ap-1\">\n<run hostname='ap-2'>\n", "ap-2", id="double-quotes-then-single"),
    pytest.param(b"<run hostname= 'ap-1' hostname='ap-2'>\n", "ap-2", id="blank-before-quote"),
    pytest.param(b"<run myhostname='ap-9'>\n", "ap-9", id="longer-key"),
    pytest.param(b"<run Hostname='ap-9'>\n", None, id="capital-key"),
    pytest.param(b"<run hostname='ap-9\n'>\n", None, id="quote-on-next-line"),
    pytest.param(b"<run ip='10.0.0.1'>\nhostname='ap-9'\n", None, id="key-not-on-run-line"),
    pytest.param(b"<run hostname='ap-9'", "ap-9", id="unterminated-header"),
    pytest.param(b"<run hostname='ap-9", None, id="unterminated-name"),
    pytest.param(b"\xef\xbb\xbf<run hostname='ap-7' ip='10.0.0.7'>\n", None, id="byte-order-mark"),
    pytest.param("<run hostname='ap\u2028x\x85y\x0cz'>\n".encode(), "ap\u2028x\x85y\x0cz", id="unicode-breaks-inside"),
]


@pytest.mark.parametrize("data, name", HOSTNAME_CASES)
def test_hostname(log, data, name):
    assert_same(Quarnel.ap_hostname_from_run_header(log(data)), name)


# --------------------------------------------------------------------------
# IP address

IP_CASES = [
    pytest.param(b"", "", id="empty-file"),
    pytest.param(b"<run hostname='ap-7' ip='10.1.1.7'>\n", "10.1.1.7", id="run-header"),
    pytest.param(b"\xef\xbb\xbf<run hostname='ap-7' ip='10.1.1.7'>\n", "10.1.1.7", id="byte-order-mark"),
    pytest.param(b"GOT IP[10.1.1.9]\nlater\nstatic Ip='10.1.1.5'\n", "10.1.1.5", id="quoted-form-first"),
    pytest.param(b"dhcp: GOT IP[10.1.1.9] lease 86400\n", "10.1.1.9", id="marker-only"),
    pytest.param(b"GOT IP[]\n", "", id="empty-marker"),
    pytest.param(b"GOT IP[]\nGOT IP[10.1.1.9]\n", "", id="empty-marker-is-a-match"),
    pytest.param(b"mgmt IP='10.1.1.5'\n", "", id="upper-case-key"),
    pytest.param(b"mgmt iP='10.1.1.5'\n", "", id="upper-case-p"),
    pytest.param(b"<run ip='10.1.1.5\n'>\n", "10.1.1.5\n", id="quote-on-next-line"),
    pytest.param(b"<run ip='10.1.1.5\r\n'>\n", "10.1.1.5\n", id="quote-after-crlf"),
    pytest.param(b"<run ip='10.1\r\xff\n.1.5'>\n", "10.1\n.1.5", id="cr-bad-byte-lf"),
    pytest.param(b"<run ip='10.\xff1.1.5'>\n", "10.1.1.5", id="undecodable-byte"),
    pytest.param(b"<run apip='10.0.0.3'>\n", "10.0.0.3", id="longer-key"),
    pytest.param(b"<run ip='' hostname='x'>\nGOT IP[10.0.0.2]\n", "10.0.0.2", id="empty-quoted-falls-back"),
    pytest.param(b"<run ip='10.0.0.4\n", "", id="unterminated-quote"),
    pytest.param(b"<run ip = '10.0.0.4'>\n", "", id="blanks-around-equals"),
    pytest.param(b"GOT IP[10.0.0.1\n]\nGOT IP[10.0.0.2]\n", "10.0.0.2", id="marker-not-across-lines"),
    pytest.param(b"GOT IP[10.0.0.1\r]\n", "", id="marker-cut-by-cr"),
    pytest.param(b"GOT IP[10.0.0.1]]\n", "10.0.0.1", id="shortest-run"),
    pytest.param(b"GOT IP[a[b]\n", "a[b", id="inner-bracket"),
    pytest.param(b"GOT  IP[10.0.0.1]\ngot IP[10.0.0.2]\nGOT IP [10.0.0.3]\n", "", id="marker-spelling"),
    pytest.param("GOT IP[10.0.0.1\u2028\x85]\n".encode(), "10.0.0.1\u2028\x85", id="unicode-breaks-inside"),
    pytest.param(b"GOT IP[10.0.0.1", "", id="unclosed-marker"),
]


@pytest.mark.parametrize("data, ip", IP_CASES)
def test_ip(log, data, ip):
    assert_same(Quarnel.ap_ip_from_run_header(log(data)), ip)


# The quoted form is "i" or "I" right before "p='": any other character there
# (or none, at the very start of the file) makes a different key whose value
# is no address, and the search goes on to a later key or to GOT IP[...].
IP_KEY_LETTER_CASES = [
    pytest.param(b"<run group='netops' xp='10.0.0.1'>\n", "", id="xp"),
    pytest.param(b"<run Xp='10.0.0.1'>\n", "", id="Xp"),
    pytest.param(b"<run _p='10.0.0.1'>\n", "", id="underscore-p"),
    pytest.param(b"<run ap='10.0.0.1'>\n", "", id="ap"),
    pytest.param(b"<run  p='10.0.0.1'>\n", "", id="blank-p"),
    pytest.param(b"<run \xc3\xadp='10.0.0.1'>\n", "", id="accented-i"),
    pytest.param(b"p='10.0.0.1'\n", "", id="p-at-start-of-file"),
    pytest.param(b"<run hostname='ap-7'\np='10.0.0.1'>\n", "", id="p-at-start-of-line"),
    pytest.param(b"mgmt IP='10.0.0.1'\n", "", id="IP"),
    pytest.param(b"<run snmp='public' ip='10.0.0.2'>\n", "10.0.0.2", id="snmp-then-ip"),
    pytest.param(b"<run xp='10.0.0.1'>\nstatic Ip='10.0.0.3'\n", "10.0.0.3", id="xp-then-Ip-later-line"),
    pytest.param(b"<run xp='10.0.0.1' ap='10.0.0.5'>\nGOT IP[10.0.0.4]\n", "10.0.0.4", id="xp-then-got-ip"),
    pytest.param(b"mgmt IP='10.0.0.1' ip='10.0.0.6'\n", "10.0.0.6", id="IP-then-ip"),
    pytest.param(b"ip='10.0.0.7'\n", "10.0.0.7", id="ip-at-start-of-file"),
    pytest.param(b"Ip='10.0.0.8'", "10.0.0.8", id="Ip-at-start-of-file"),
    pytest.param(b"<run hostname='ap-7'\nip='10.0.0.9'>\n", "10.0.0.9", id="ip-at-start-of-line"),
    pytest.param(b"<run hostname='ap-7' Ip='10.0.1.1'>\n", "10.0.1.1", id="Ip-in-run-header"),
]


@pytest.mark.parametrize("data, ip", IP_KEY_LETTER_CASES)
def test_ip_key_needs_i_before_p(log, data, ip):
    path = log(data)
    assert_same(Quarnel.ap_ip_from_run_header(path), ip)
    # The differential tests compare against the reference model, so it has
    # to hold the same rule.
    assert_same(reference.ap_ip_from_run_header(path), ip)


# --------------------------------------------------------------------------
# Model signature and radio daemon log

BANNER = "Korvane AP Software"

MODEL_CASES = [
    (f"{BANNER}, (zr4ma), Version 17.12.4.213, build 5521\n", ("(zr4ma)", True)),
    (f"{BANNER}, (zr4mb), Version 17.12.4.213\n", ("(zr4mb)", True)),
    (f"{BANNER}, (zr4m), Version 17.12.4.213\n", ("(zr4m)", True)),
    (f"{BANNER}, (zr5c), Version 17.12.4.213\n", ("(zr5c)", False)),
    (f"{BANNER}, (ZR4MA), Version 17.12.4.213\n", ("(ZR4MA)", False)),
    (f"{BANNER}, zr4ma, Version 17.12.4.213\n", ("zr4ma", False)),
    (f"{BANNER}, (zr4ma) , Version\n", ("(zr4ma)", True)),
    (f"{BANNER}, ( zr4ma), Version\n", ("( zr4ma)", False)),
    (f"{BANNER}, (zr4ma)(zr4mb), Version\n", ("(zr4ma)(zr4mb)", False)),
    (f"{BANNER},\t(zr4ma)\r\n", ("(zr4ma)", True)),
    (f"{BANNER}, (zr4ma) Version 17.12.4.213\n", ("(zr4ma) Version 17.12.4.213", False)),
    (f"{BANNER},, (zr4ma)\n", ("", False)),
    (f"{BANNER},\n", ("", False)),
    (f"{BANNER}\n", (None, None)),
    (f"{BANNER} (zr4ma) Version 17.12.4.213\n{BANNER}, (zr4ma), Version\n", (None, None)),
    (f"ap-7# show version\n{BANNER}, (zr4ma)\n{BANNER}, (zr5c)\n", ("(zr4ma)", True)),
    (f"Copyright: {BANNER}, (zr4ma)\n", ("(zr4ma)", True)),
    ("korvane ap software, (zr4ma)\n", (None, None)),
    ("", (None, None)),
]


@pytest.mark.parametrize("text, want", MODEL_CASES)
def test_model(log, text, want):
    assert_same(Quarnel.ap_model_from_log(log(text)), want)


LISTING_ROW = "-rw-r--r--    1 root     root         18342 Mar 11 09:13 cnssdaemon.log\n"

CNSS_CASES = [
    (LISTING_ROW, True),
    ("-rw-r--r--    1 radio    radio        18342 Mar 11 09:13 cnssdaemon.log\n", False),
    ("-rw-r--r--    1 radio    radio        18342 Mar 11 09:13 /rootfs/cnss/cnssdaemon.log\n", True),
    ("lrwxrwxrwx    1 admin    chroot          27 Mar 11 09:13 cnssdaemon.log\n", True),
    ("-rw-r--r--    1 Root     ROOT         18342 Mar 11 09:13 cnssdaemon.log\n", False),
    ("-rw-r--r--    1 root     root         18342 Mar 11 09:13 cnssdaemon.LOG\n", False),
    ("-rw-r--r--    1 root     root         18342 Mar 11 09:13 cnssdaemon.log.1\n", True),
    ("-rw-r--r--    1 root     root         18342 Mar 11 09:13 cnssdaemon_log\n", False),
    ("cnssdaemon.log\n-rw-r--r--    1 root     root\n", False),
    ("ls: /storage/cnss/cnssdaemon.log: No such file or directory\n", False),
    ("total 0\n", False),
    ("", False),
]


@pytest.mark.parametrize("text, want", CNSS_CASES)
def test_cnssdaemon_log_present(log, text, want):
    assert_same(Quarnel.cnssdaemon_log_present(log(text)), want)


# --------------------------------------------------------------------------
# Image versions: (version text after the label, running check, backup check)

VERSION_CASES = [
    ("17.12.4.213", False, False),
    ("17.12.4.212", True, True),
    ("17.12.4.214", False, False),
    ("17.12.3.100", False, False),
    ("17.12.0.0", False, False),
    ("17.12.-1.0", False, False),
    ("17.12.3.x", None, None),  # the fourth component is read before any row
    ("17.12.03.5", False, False),
    ("17.12.04.300", True, True),
    ("17.12.7.500", True, True),
    ("17.12.5.209", False, False),
    ("17.12.5.208", True, True),
    ("17.12.6.201", False, False),
    ("17.12.6.200", True, True),
    ("17.15.3.212", False, False),
    ("17.15.3.211", True, True),
    ("17.15.4.206", False, False),
    ("17.15.4.205", True, True),
    ("17.15.5.1", False, False),
    ("17.15.5.-7", False, False),
    ("17.15.6.300", True, True),
    ("17.18.1.203", False, False),
    ("17.18.1.202", True, True),
    ("17.18.2.201", False, False),
    ("17.18.2.200", True, True),
    ("17.9.4.100", False, True),
    ("17.9.7.1", False, False),
    ("17.9.07.1", False, True),
    ("17.9.7.x", None, None),
    ("17.3.7.1", False, True),
    ("17.0.0.0", False, True),
    ("17.-5.1.1", False, True),
    ("17.+9.1.1", False, True),
    ("17. 9.1.1", False, True),
    ("17.09.7.1", False, True),
    ("17.10.1.1", True, True),
    ("17.012.4.213", True, True),
    ("17.12 .4.213", True, True),
    ("17.12.4 .213", True, True),
    ("017.12.4.213", True, True),
    ("9.1.2.3", True, True),
    ("17.x.1.1", None, True),
    ("16.x.1.1", True, True),
    ("16.1.x.1", None, None),
    ("17.12.4", None, None),
    ("17.12.", None, None),
    ("17", None, None),
    ("17..4.213", None, True),  # only the running check reads the empty second component
    ("17.12..213", None, None),
    ("17.12.4.", None, None),
    ("17.12.4.213a", None, None),
    ("17.12.4.213 (build 5521)", None, None),
    ("17.12.4. 213", False, False),
    ("17.12.4.213\t", False, False),
    ("17.12.4.+213", False, False),
    ("17.12.4.-213", True, True),
    ("17.12.4.2_13", False, False),
    ("17.12.4.2__13", None, None),
    ("17.12.4._213", None, None),
    ("17.12.4.213_", None, None),
    ("17.12.4.2 13", None, None),
    ("17.12.4.0000213", False, False),
    ("17.12.4.\u0662\u0661\u0663", False, False),
    ("17.12.4.\u0662\u0661\u0662", True, True),
    ("17.15.4.206.1", False, False),
    ("17.12.4.213.x.y", False, False),
    ("17.12.4.99999999999999999999", False, False),
    ("17.12.4.-99999999999999999999", True, True),
    ("17.12.99999999999999999999.1", True, True),
    ("17.12.-99999999999999999999.1", False, False),
    ("17.-99999999999999999999.5.5", False, True),
    ("17.99999999999999999999.5.5", True, True),
    # the limit of the interpreter's own text-to-integer conversion is no limit here
    pytest.param("17.12.4." + "9" * 5000, False, False, id="17.12.4.<5000 nines>"),
    ("17.12.4.213 ", False, False),
    ("v17.12.4.213", True, True),
]


@pytest.mark.parametrize("version, running, backup", VERSION_CASES)
def test_version_checks(log, version, running, backup):
    path = log(f"{RUNNING} {version}\n{BACKUP} {version}\n")
    assert_same(Quarnel.primary_version_check(path), (version.strip(), running))
    assert_same(Quarnel.backup_version_check(path), (version.strip(), backup))


LABEL_CASES = [
    pytest.param(f"{RUNNING}\n{RUNNING} 17.12.4.213\n", (None, None), id="empty-then-version"),
    pytest.param(f"{RUNNING}  \t \n", (None, None), id="only-blanks"),
    pytest.param(f"{RUNNING}17.12.4.213", ("17.12.4.213", False), id="no-blank-no-line-break"),
    pytest.param(f"{RUNNING} 17.12.4.213\r\n", ("17.12.4.213", False), id="crlf"),
    pytest.param(f"{RUNNING} 17.12.4.212\n{RUNNING} 17.12.4.213\n", ("17.12.4.212", True), id="first-label-decides"),
    pytest.param(f"{RUNNING} 17.12.4.213\n{RUNNING} 17.12.4.212\n", ("17.12.4.213", False), id="first-label-decides-2"),
    pytest.param("AP Running Image    : 17.12.4.213\n", (None, None), id="four-blanks"),
    pytest.param("AP Running Image      : 17.12.4.213\n", (None, None), id="six-blanks"),
    pytest.param("ap running image     : 17.12.4.213\n", (None, None), id="lower-case"),
    pytest.param(f"   {RUNNING} 17.12.4.213\n", ("17.12.4.213", False), id="indented"),
    pytest.param(f"{RUNNING} 17.12.4.213 : beta\n", ("17.12.4.213 : beta", None), id="second-colon-kept"),
    pytest.param(f"12:00 {RUNNING} 17.12.4.213\n", (f"00 {RUNNING} 17.12.4.213", True), id="time-before-label"),
    pytest.param(f"12:00 {RUNNING} 17.12.4.x\n", (f"00 {RUNNING} 17.12.4.x", None), id="time-before-label-bad-d"),
    pytest.param(f"{RUNNING} 17.12.\xff4.213\n".encode("latin-1"), ("17.12.4.213", False), id="undecodable-byte"),
    pytest.param(f"{BACKUP} 17.12.4.213\n", (None, None), id="only-the-other-label"),
    pytest.param("", (None, None), id="empty-file"),
]


@pytest.mark.parametrize("data, want", LABEL_CASES)
def test_running_image_label_line(log, data, want):
    assert_same(Quarnel.primary_version_check(log(data)), want)


def test_backup_image_label_line(log):
    assert_same(Quarnel.backup_version_check(log(f"{BACKUP}\n{BACKUP} 17.9.7.1\n")), (None, None))
    assert_same(Quarnel.backup_version_check(log("Backup Boot Image     : 17.9.7.1\n")), (None, None))
    assert_same(Quarnel.backup_version_check(log(f"{RUNNING} 17.12.4.213\n")), (None, None))
    assert_same(
        Quarnel.backup_version_check(log(f"{BACKUP} 17.9.7.1\n{BACKUP} 17.10.1.1\n")), ("17.9.7.1", False)
    )


def test_version_checks_on_timestamped_capture():
    path = str(LOGS / "timestamped_console_capture.log")
    assert_same(Quarnel.primary_version_check(path), (f"14:07: {RUNNING} 17.12.4.213", True))
    assert_same(Quarnel.backup_version_check(path), (f"14:07: {BACKUP} 17.12.4.213", True))


# --------------------------------------------------------------------------
# Boot partition

BOOT_CASES = [
    ("BOOT path-list:      part1\n", ("part1", True)),
    ("BOOT path-list: part2\n", ("part2", False)),
    ("BOOT path-list:\n", ("", False)),
    ("BOOT path-list:", ("", False)),
    ("BOOT path-list: PART1\n", ("PART1", False)),
    ("BOOT path-list: part1 part2\n", ("part1 part2", False)),
    ("BOOT path-list: part1;\n", ("part1;", False)),
    ("BOOT path-list:part1\r\n", ("part1", True)),
    ("BOOT path-list:\tpart1\t\n", ("part1", True)),
    ("  BOOT path-list: part1\n", ("part1", True)),
    ("BOOT path-list: part1: primary\n", ("part1: primary", False)),
    ("12:00 BOOT path-list: part1\n", ("00 BOOT path-list: part1", False)),
    ("BOOT path-list: part2\nBOOT path-list: part1\n", ("part2", False)),
    ("BOOT path-list:\nBOOT path-list: part1\n", ("", False)),
    ("BOOT path-list : part1\n", (None, None)),
    ("boot path-list: part1\n", (None, None)),
    ("BOOT path list: part1\n", (None, None)),
    ("", (None, None)),
]


@pytest.mark.parametrize("text, want", BOOT_CASES)
def test_boot_partition(log, text, want):
    assert_same(Quarnel.current_boot_partition(log(text)), want)


def test_boot_partition_on_timestamped_capture():
    path = str(LOGS / "timestamped_console_capture.log")
    assert_same(Quarnel.current_boot_partition(path), ("14:08.512: BOOT path-list: part1", False))


# --------------------------------------------------------------------------
# Free space: the fourth field of the first usage line of the device

FREE_CASES = [
    ("78.0M", (78.0, True)),
    ("80M", (80.0, False)),
    ("1.5G", (1536.0, False)),
    ("40960K", (40.0, True)),
    ("79", (79.0, True)),
    ("2T", (2.0, True)),
    ("78.0mb", (78.0, True)),
    ("78.0m", (78.0, True)),
    ("0.5g", (512.0, False)),
    ("81920K", (80.0, False)),
    ("81919k", (81919 / 1024, True)),
    ("79.99M", (79.99, True)),
    ("80.0", (80.0, False)),
    ("12.", (12.0, True)),
    (".5", (0.5, True)),
    ("0", (0.0, True)),
    ("007M", (7.0, True)),
    ("100%", (100.0, False)),
    ("1e3M", (1.0, True)),
    ("1_000M", (1.0, True)),
    ("1,5G", (1.0, True)),
    ("1.5GB", (1536.0, False)),
    ("9" * 400, (float("inf"), False)),
    ("0." + "0" * 400 + "1M", (0.0, True)),
    ("-", (None, None)),
    ("-5M", (None, None)),
    ("+5M", (None, None)),
    ("M5", (None, None)),
    ("inf", (None, None)),
    ("\u0663\u0665M", (None, None)),
    ("\uff18\uff10M", (None, None)),
]


@pytest.mark.parametrize("field, want", FREE_CASES)
@pytest.mark.parametrize("extractor, device", [
    ("part1_mem_available_mb", "/dev/ubivol/part1"),
    ("part2_mem_available_mb", "/dev/ubivol/part2"),
])
def test_free_space_field(log, extractor, device, field, want):
    path = log(
        "Filesystem                Size      Used Available Use% Mounted on\n"
        f"{device}       120.0M     41.7M   {field}  35% /flash\n"
    )
    assert_same(getattr(Quarnel, extractor)(path), want)


@pytest.mark.parametrize("field, number", [("1.2.3M", "1.2.3"), (".", "."), ("..5", "..5"), ("5..G", "5.."), ("...", "...")])
@pytest.mark.parametrize("extractor, device", [
    ("part1_mem_available_mb", "/dev/ubivol/part1"),
    ("part2_mem_available_mb", "/dev/ubivol/part2"),
])
def test_free_space_unreadable_number_raises(log, extractor, device, field, number):
    path = log(f"{device}       120.0M     41.7M   {field}  35% /flash\n")
    with pytest.raises(ValueError) as info:
        getattr(Quarnel, extractor)(path)
    assert type(info.value) is ValueError
    assert str(info.value) == f"could not convert string to float: '{number}'"


USAGE_LINE_CASES = [
    pytest.param("/dev/ubivol/part2 120.0M 41.7M\n/dev/ubivol/part2 120.0M 41.7M 78.0M 35% /part2\n",
                 (None, None), id="three-fields-first"),
    pytest.param("/dev/ubivol/part2 120.0M 41.7M -\n/dev/ubivol/part2 120.0M 41.7M 78.0M 35% /part2\n",
                 (None, None), id="dash-first"),
    pytest.param("/dev/ubivol/part2 120.0M 41.7M 78.0M", (78.0, True), id="four-fields-no-line-break"),
    pytest.param("  /dev/ubivol/part2 \t 120.0M  41.7M\t\t78.0M\r\n", (78.0, True), id="blank-runs-and-crlf"),
    pytest.param("/dev/ubivol/part2\n 120.0M 41.7M 78.0M\n", (None, None), id="wrapped-line"),
    pytest.param("ubi0:/dev/ubivol/part2-backup 120.0M 41.7M 78.0M\n", (78.0, True), id="device-inside-a-word"),
    pytest.param("/dev/ubivol/part20 120.0M 41.7M 60.0M\n/dev/ubivol/part2 120.0M 41.7M 100.0M\n",
                 (60.0, True), id="longer-device-first"),
    pytest.param("/dev/ubivol/PART2 120.0M 41.7M 60.0M\n", (None, None), id="device-upper-case"),
    pytest.param("/dev/ubivol/part1 120.0M 41.7M 60.0M\n", (None, None), id="other-device-only"),
    pytest.param("", (None, None), id="empty-file"),
]


@pytest.mark.parametrize("text, want", USAGE_LINE_CASES)
def test_part2_usage_line(log, text, want):
    assert_same(Quarnel.part2_mem_available_mb(log(text)), want)


def test_part1_also_matches_part10_volume(log):
    path = log(
        "/dev/ubivol/part10      512.0M    100.0M    412.0M  20% /data\n"
        "/dev/ubivol/part1       120.0M     41.7M     78.3M  35% /part1\n"
    )
    assert_same(Quarnel.part1_mem_available_mb(path), (412.0, False))


def test_part1_is_the_twin_of_part2(log):
    path = log(
        "/dev/ubivol/part2       120.0M     41.7M      1.5G  35% /part2\n"
        "/dev/ubivol/part1       120.0M     41.7M  40960K  35% /part1\n"
        "/dev/ubivol/part2       120.0M     41.7M     10.0M  35% /part2\n"
    )
    assert_same(Quarnel.part1_mem_available_mb(path), (40.0, True))
    assert_same(Quarnel.part2_mem_available_mb(path), (1536.0, False))


def test_mount_listing_before_usage_listing_hides_the_free_space():
    path = str(LOGS / "df_after_mount_listing.log")
    assert_same(Quarnel.part1_mem_available_mb(path), (None, None))
    assert_same(Quarnel.part2_mem_available_mb(path), (None, None))


# --------------------------------------------------------------------------
# Image integrity

NAMES = ["part.bin", "ramfs_data_korvane", "ovra.tar.gz"]


def listing(*statuses, prompt="ap-7# "):
    """The command line and one status line per status, image names in turn."""
    lines = [f"{prompt}show image integrity\n"]
    for i, status in enumerate(statuses):
        lines.append(f"  /part{1 + i // 3}/{NAMES[i % 3]:<20} : {status}\n")
    return "".join(lines)


SIX_GOOD = ["Good"] * 6

INTEGRITY_CASES = [
    pytest.param(listing(*SIX_GOOD), False, id="six-good"),
    pytest.param(listing("Good", "Good", "Failed", "Good", "Good", "Good"), True, id="third-failed"),
    pytest.param(listing("Good", "Good", "Good", "Good", "Good"), None, id="five-good"),
    pytest.param(listing("Good", "Failed", "Good", "Good", "Good"), None, id="five-one-failed"),
    pytest.param(listing(*SIX_GOOD, "Failed"), False, id="seventh-ignored"),
    pytest.param(listing(*SIX_GOOD, "Failed", "Failed"), False, id="seventh-and-eighth-ignored"),
    pytest.param(listing("Good", "Good", "Good", "Good", "Good", "good"), True, id="lower-case-good"),
    pytest.param(listing("Good", "Good", "Good", "Good", "Good", "GOOD"), True, id="upper-case-good"),
    pytest.param(listing("Good (verified)", "Good", "Good", "Good", "Good", "Good   (sha ok)"), False, id="remark-after-word"),
    pytest.param(listing("Good, verified", *SIX_GOOD[1:]), True, id="comma-stuck-to-word"),
    pytest.param(listing("Good : 3f2a9c0d", "Good:77e1", *SIX_GOOD[2:]), False, id="second-colon"),
    pytest.param(listing("Bad : Good", *SIX_GOOD[1:]), True, id="word-before-second-colon"),
    pytest.param(listing("", *SIX_GOOD), False, id="empty-status-skipped"),
    pytest.param(listing("   ", *SIX_GOOD[1:]), None, id="blank-status-leaves-five"),
    pytest.param(listing(" : Good", *SIX_GOOD), False, id="blank-between-colons-skipped"),
    pytest.param(listing(" : Good", *SIX_GOOD[1:]), None, id="blank-between-colons-leaves-five"),
    pytest.param("show image integrity\n" + "".join(f"{n}: Good\n" for n in NAMES * 2), False, id="marker-on-first-line"),
    pytest.param("no listing here\n", None, id="no-marker"),
    pytest.param("", None, id="empty-file"),
    pytest.param("ap-7# show image integrity\n", None, id="marker-only"),
    pytest.param("ap-7# Show Image Integrity\n" + "".join(f"{n}: Good\n" for n in NAMES * 2), None, id="marker-case"),
    pytest.param("ap-7# show  image integrity\n" + "".join(f"{n}: Good\n" for n in NAMES * 2), None, id="marker-blanks"),
    pytest.param("ap-7# show image integrity\n" + "".join(f"{n} Good\n" for n in NAMES) + "".join(f"{n}: Good\n" for n in NAMES),
                 None, id="no-colon-skipped"),
    pytest.param("ap-7# show image integrity\nbanner: Failed\n" + "".join(f"{n}: Good\n" for n in NAMES * 2),
                 False, id="line-without-image-name-ignored"),
    pytest.param("ap-7# show image integrity\nPART.BIN: Failed\n" + "".join(f"{n}: Good\n" for n in NAMES * 2),
                 False, id="image-name-case"),
    pytest.param("ap-7# show image integrity\n" + "part.bin ovra.tar.gz: Good\n" * 3, None, id="two-names-taken-once"),
    pytest.param("ap-7# show image integrity\n" + "".join(f"x{n}y: Good\n" for n in NAMES * 2),
                 False, id="name-inside-a-word"),
    pytest.param("ap-7# show image integrity part.bin: Failed\n" + "".join(f"{n}: Good\n" for n in NAMES * 2),
                 True, id="marker-line-is-a-status-line"),
    pytest.param("ap-7# show image integrity | include part.bin: Good\n" + "".join(f"{n}: Good\n" for n in NAMES[:2] * 2 + NAMES[:1]),
                 False, id="marker-line-gives-the-first-word"),
    pytest.param("part.bin: Failed\nap-7# show image integrity\n" + "".join(f"{n}: Good\n" for n in NAMES * 2),
                 False, id="status-before-marker-ignored"),
    pytest.param("part.bin: Good\n" * 6 + "ap-7# show image integrity\n", None, id="statuses-only-before-marker"),
    pytest.param(b"ap-7# show image integrity\r\n" + b"".join(b"%s:\tGo\xffod\r\n" % n.encode() for n in NAMES * 2),
                 False, id="crlf-and-undecodable-byte"),
]


@pytest.mark.parametrize("data, want", INTEGRITY_CASES)
def test_image_integrity(log, data, want):
    assert_same(Quarnel.image_integrity_failed(log(data)), want)


@pytest.mark.parametrize("preamble", [0, 3])
@pytest.mark.parametrize("filler, sixth, want", [
    (43, "Good", False),   # the sixth status line is the last line of the window
    (43, "Failed", True),
    (44, "Failed", None),  # one line later it lies outside and is never seen
    (44, "Good", None),
])
@pytest.mark.parametrize("filler_line", ["\n", "   \t\n", "----------------------------------------\n"],
                         ids=["empty", "blank", "rule"])
def test_integrity_window_is_fifty_lines_from_the_marker(log, preamble, filler, sixth, want, filler_line):
    # marker at idx, five status lines at idx+1..idx+5, filler, then the sixth
    # status line at idx+6+filler; blank filler lines use up places as well
    last = f"  /part2/ovra.tar.gz : {sixth}\n"
    text = "ap-7# show clock\n" * preamble + listing(*["Good"] * 5) + filler_line * filler + last
    assert text.splitlines(keepends=True).index(last) == preamble + 6 + filler
    assert_same(Quarnel.image_integrity_failed(log(text)), want)


# The listing is walked sixteen bytes at a time, a name found by the pair
# of bytes that opens it: every place of a name and of a line end relative
# to those blocks, names cut off by the end of the text, and pairs that open
# no name.
@pytest.mark.parametrize("last_end", ["\n", ""], ids=["last-line-ends", "text-ends-in-the-line"])
def test_integrity_names_and_line_ends_at_every_offset(log, last_end):
    wrong = []
    for shift in range(34):
        for name_cut in (0, 1, 3):
            lines = [" " * shift + "ap-7# show image integrity\n"]
            for i in range(6):
                name = NAMES[i % 3]
                lines.append("pa ra ov " * (i % 2) + " " * ((shift + 5 * i) % 17) + f"{name}:Good\n")
            last = NAMES[shift % 3]
            lines[-1] = f"{last[:len(last) - name_cut]}: {'Good' if shift % 2 else 'Failed'}" + last_end
            path = log("".join(lines))
            got, want = Quarnel.image_integrity_failed(path), reference.image_integrity_failed(path)
            if got != want:
                wrong.append(f"shift {shift} cut {name_cut}: got {got!r}, expected {want!r}")
    assert not wrong, "\n".join(wrong)


def test_integrity_only_the_first_marker_starts_the_window():
    assert_same(Quarnel.image_integrity_failed(str(LOGS / "integrity_marker_twice.log")), False)


def test_integrity_unreadable_log_is_absent(tmp_path):
    assert_same(Quarnel.image_integrity_failed(str(tmp_path / "missing.log")), None)
    assert_same(Quarnel.image_integrity_failed(str(tmp_path)), None)


# --------------------------------------------------------------------------
# File errors and argument types

LINE_BASED = [
    "_read_lines",
    "ap_hostname_from_run_header",
    "ap_model_from_log",
    "primary_version_check",
    "backup_version_check",
    "cnssdaemon_log_present",
    "current_boot_partition",
    "part2_mem_available_mb",
    "part1_mem_available_mb",
]


@pytest.mark.parametrize("name", LINE_BASED)
def test_missing_file_raises_file_not_found(tmp_path, name):
    with pytest.raises(FileNotFoundError) as info:
        getattr(Quarnel, name)(str(tmp_path / "ap-missing.log"))
    assert info.value.errno == errno.ENOENT


@pytest.mark.parametrize("name", LINE_BASED)
def test_directory_raises_is_a_directory(tmp_path, name):
    with pytest.raises(IsADirectoryError) as info:
        getattr(Quarnel, name)(str(tmp_path))
    assert info.value.errno == errno.EISDIR


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX file modes")
@pytest.mark.parametrize("name", LINE_BASED)
def test_unreadable_file_raises_permission_error(shared_dir, unprivileged, name):
    path = shared_dir / "ap-7.log"
    path.write_text("<run hostname='ap-7'>\n", encoding="utf-8")
    os.chmod(path, 0)
    got = unprivileged(lambda: getattr(Quarnel, name)(str(path)))
    assert got["error"] == "PermissionError", got
    assert got["errno"] == errno.EACCES


def test_ip_never_reports_a_file_problem(tmp_path):
    assert_same(Quarnel.ap_ip_from_run_header(str(tmp_path / "ap-missing.log")), "")
    assert_same(Quarnel.ap_ip_from_run_header(str(tmp_path)), "")


ALL_FUNCTIONS = LINE_BASED + ["image_integrity_failed", "ap_ip_from_run_header"]


@pytest.mark.parametrize("value", [None, 7, b"/tmp/ap.log", pathlib.PurePosixPath("/tmp/ap.log")],
                         ids=["None", "int", "bytes", "path"])
@pytest.mark.parametrize("name", ALL_FUNCTIONS)
def test_path_must_be_text(name, value):
    param = "fp" if name == "ap_ip_from_run_header" else "path"
    with pytest.raises(TypeError) as info:
        getattr(Quarnel, name)(value)
    assert str(info.value) == (
        f"Argument '{param}' has incorrect type (expected str, got {type(value).__name__})"
    )
