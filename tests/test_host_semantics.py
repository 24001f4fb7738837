"""The extractors follow the interpreter's own text semantics.

White space is what str.isspace() says, integers are what int() accepts,
numbers are what float() reads, the unit letter is lowered by str.lower(), and
logs are decoded and split exactly as the interpreter's own text files are.
Every expectation here is computed with the interpreter itself, on logs
generated for the purpose, and compared with what the module returns.
"""

import contextlib
import os
import random
import re
import sys

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import Quarnel

RUNNING = "AP Running Image     :"
BACKUP = "Backup Boot Image    :"
ALLOWED_MODELS = {"(zr4m)", "(zr4ma)", "(zr4mb)"}

ALL_CHARS = [chr(i) for i in range(sys.maxunicode + 1) if not 0xD800 <= i <= 0xDFFF]
SPACES = [c for c in ALL_CHARS if c.isspace()]
# characters that look like blanks, or that other libraries class as space or
# line break, but that the interpreter does not treat as white space
LOOKALIKES = ["\u200b", "\u180e", "\u2060", "\ufeff", "\u00ad", "\x00", "\x1b", "\x7f", "\u0e00", "\U000e0020"]
NON_SPACES = LOOKALIKES + sorted(
    random.Random(20240311).sample([c for c in ALL_CHARS if not c.isspace()], 200)
) + ["a", ":", ",", ".", "_", "'"]
# the reader ends a line at these two only; every other character stays inside
LINE_BREAKS = ("\n", "\r")


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """One log file, rewritten in place for each generated case."""
    path = tmp_path_factory.mktemp("host") / "ap-generated.log"
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)

    def write(data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        os.ftruncate(fd, 0)
        os.pwrite(fd, data, 0)
        return str(path)

    yield write
    os.close(fd)


def interpreter_lines(path):
    with open(path, encoding="utf-8", errors="ignore") as f:
        return f.readlines()


def interpreter_text(path):
    with open(path, encoding="utf-8", errors="ignore") as f:
        return f.read()


def first_line_with(path, marker):
    return next((line for line in interpreter_lines(path) if marker in line), None)


@contextlib.contextmanager
def exact_integers():
    # the interpreter caps text-to-integer conversion at a few thousand digits
    # as a safeguard; the value itself is what int() means, so lift the cap
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(old)


def int_or_none(text):
    with exact_integers():
        try:
            return int(text)
        except ValueError:
            return None


def check_all(cases, run):
    """Run every case, collect what disagrees, and show all of it at once."""
    wrong = []
    for case in cases:
        got, want = run(case)
        if type(got) is not type(want) or got != want or any(
            type(g) is not type(w) for g, w in zip(got, want)
        ):
            wrong.append(f"{case!r}: got {got!r}, expected {want!r}")
    assert not wrong, f"{len(wrong)} disagreements:\n" + "\n".join(wrong[:40])


# --------------------------------------------------------------------------
# White space: str.isspace(), str.strip() and str.split()

WHITE_SPACE_CASES = SPACES + NON_SPACES


def test_boot_partition_strips_what_str_strip_strips(scratch):
    def run(c):
        path = scratch("BOOT path-list:" + c + "part1" + c + "\n")
        part = first_line_with(path, "BOOT path-list:").split(":", 1)[1].strip()
        want = (part, part == "part1")
        # the generated line names part1 exactly when c is white space inside a line
        assert (want == ("part1", True)) == (c.isspace() and c not in LINE_BREAKS)
        return Quarnel.current_boot_partition(path), want

    check_all(WHITE_SPACE_CASES, run)


def test_model_signature_strips_what_str_strip_strips(scratch):
    def run(c):
        path = scratch("Korvane AP Software," + c + "(zr4m)" + c + ", Version 17.12.4.213\n")
        pieces = first_line_with(path, "Korvane AP Software").split(",")
        model = pieces[1].strip()
        want = (model, model in ALLOWED_MODELS)
        assert (want == ("(zr4m)", True)) == (c.isspace() and c not in LINE_BREAKS)
        return Quarnel.ap_model_from_log(path), want

    check_all(WHITE_SPACE_CASES, run)


def test_image_text_strips_what_str_strip_strips(scratch):
    def run(c):
        path = scratch(RUNNING + c + "17.12.4.213" + c + "\n")
        image = first_line_with(path, RUNNING).split(":", 1)[1].strip()
        got = Quarnel.primary_version_check(path)
        if c.isspace() and c not in LINE_BREAKS:
            return got, ("17.12.4.213", False)
        return got[:1], (image or None,)

    check_all(WHITE_SPACE_CASES, run)


def test_usage_line_fields_split_where_str_split_splits(scratch):
    def run(c):
        path = scratch(c.join(["/dev/ubivol/part2", "120.0M", "41.7M", "78.0M", "35%", "/part2"]) + "\n")
        fields = first_line_with(path, "/dev/ubivol/part2").split()
        if len(fields) < 4:
            want = (None, None)
        else:
            assert fields[3] == "78.0M"
            want = (78.0, True)
        assert (want == (78.0, True)) == c.isspace()
        return Quarnel.part2_mem_available_mb(path), want

    check_all([c for c in WHITE_SPACE_CASES if c not in LINE_BREAKS], run)


def test_usage_line_fields_split_where_str_split_splits_at_every_offset(scratch):
    # The fields are split sixteen ASCII bytes at a time and byte by byte from
    # the first block that holds anything else: the white space and the field
    # wanted at every place relative to those blocks.
    def run(case):
        c, shift = case
        fields = ["/dev/ubivol/part2", "120.0M" + "0" * shift, "41.7M", "78.0M", "35%", "/part2"]
        path = scratch(("\t" * (shift % 3)).join(["", ""]) + (" " * (shift // 2) + c).join(fields) + "\n")
        words = first_line_with(path, "/dev/ubivol/part2").split()
        number = re.match(r"[0-9.]+", words[3]) if len(words) > 3 else None
        want = (float(number[0]), float(number[0]) < 80) if number else (None, None)
        if number and words[3][number.end():].lower().startswith("g"):
            want = (float(number[0]) * 1024, False)
        return Quarnel.part2_mem_available_mb(path), want

    seps = [" ", "\t", "\x1c", "\x85", "\xa0", "\u1680", "\u2000", "\u3000", "\u200b", "x", "\xe9"]
    check_all([(c, shift) for c in seps for shift in range(20)], run)


def test_integrity_status_word_follows_str_strip_and_str_split(scratch):
    names = ["part.bin", "ramfs_data_korvane", "ovra.tar.gz"] * 2

    def run(c):
        status_lines = [c + "/part1/" + n + c + ":" + c + "Good" + c + "(verified)" + c + "\n" for n in names]
        path = scratch("ap-7# show image integrity\n" + "".join(status_lines))
        line = interpreter_lines(path)[1]
        try:
            word = line.strip().split(":")[1].strip().split()[0]
        except IndexError:
            want = None
        else:
            want = word != "Good"
        assert (want is False) == c.isspace()
        return (Quarnel.image_integrity_failed(path),), (want,)

    check_all([c for c in WHITE_SPACE_CASES if c not in LINE_BREAKS and c != ":"], run)


# --------------------------------------------------------------------------
# Integers: int()

COMPONENTS = [
    # plain, signs, zeros
    "213", "212", "214", "0213", "000000000000213", "+213", "-213", "+-213", "-+213", "--213", "++213",
    "+", "-", "", "0", "3", "4", "9", "10", "-1", "+3", "03", "-0",
    # underscores
    "2_13", "21_3", "2_1_3", "2__13", "_213", "213_", "_", "__", "+_213", "_+213",
    # blanks and other white space around and inside
    " 213", "213 ", "\t213\t", "2 13", "+ 213", " +213", "- 213", " - 213",
    "\u00a0213", "213\u00a0", "\u00a0213\u00a0", "2\u00a013", "\u00a0+213", "+\u00a0213",
    "\x1c213", "213\x1c", "\x1c213\x1c", "\x1d213", "\x1e213", "\x1f213", "\x1c\u00a0213", "\u00a0\x1c213",
    "\x85213", "213\x85", "\u2028213", "\u2029213", "\x0b213", "\x0c213", "\u3000213", "\u2007213",
    "\u202f213", "\u1680213", "\u200b213", "\ufeff213", "\u180e213",
    # other text
    "213a", "a213", "0x213", "0o7", "0b1", "1e3", "213L", "2e2",
    # decimal digits of other scripts
    "\u0662\u0661\u0663", "\u0662\u0661\u0662", "\u06f2\u06f1\u06f3", "\u0968\u0967\u0969", "\u09e8\u09e7\u09e9",
    "\u0e52\u0e51\u0e53", "\u0f22\u0f21\u0f23", "\u1042\u1041\u1043", "\uff12\uff11\uff13",
    "\U0001d7d0\U0001d7cf\U0001d7d1", "\U0001e952\U0001e951\U0001e953", "\u0663", "\u0669", "\u0661\u0660",
    "2\u06613", "\u0662_\u0661\u0663", "\u0662__\u0661\u0663", "+\u0662\u0661\u0663", "-\u0662\u0661\u0663",
    "\u00a0\u0662\u0661\u0663", "\x1c\u0662\u0661\u0663", "\u0662\u0661\u0663\x1c\u00a0",
    # digits that are not decimal digits, and signs that are not ASCII
    "\u00b2\u00b9\u00b3", "\u2461\u2460\u2462", "\u2161", "\u00bd", "\U0001d7d0\U0001d7cf\u00b3",
    "\u2212213", "\uff0b213", "\ufe62213", "\uff0d213",
    # sizes
    "9" * 20, "-" + "9" * 20, "1" + "0" * 30, "0" * 500 + "213", "9" * 4300, "9" * 4301, "9" * 10000,
    "-" + "9" * 5000, "0" * 5000 + "3",
]


# none of them may hold a full stop or name a safe 17.x line by its text
assert not any("." in c for c in COMPONENTS) and not {"12", "15", "18"} & set(COMPONENTS)


def short(text):
    return text if len(text) < 40 else f"{text[:12]}...<{len(text)} chars>"


@pytest.mark.parametrize("component", COMPONENTS, ids=lambda c: ascii(short(c)))
def test_version_component_read_as_int_does(scratch, component):
    # the fourth component of a 17.12.4 release: safe from 213 on
    text = "17.12.4." + component
    path = scratch(f"{RUNNING}{text}\n{BACKUP}{text}\n")
    d = int_or_none(text.strip().split(".")[3])
    want = None if d is None else d < 213
    assert Quarnel.primary_version_check(path) == (text.strip(), want)
    assert Quarnel.primary_version_check(path)[1] is want
    assert Quarnel.backup_version_check(path)[1] is want

    # the third component of a 17.12 release: safe up to 3 whatever follows
    text = "17.12." + component + ".0"
    path = scratch(f"{RUNNING}{text}\n{BACKUP}{text}\n")
    c = int_or_none(text.strip().split(".")[2])
    want = None if c is None else c > 3
    assert Quarnel.primary_version_check(path)[1] is want
    assert Quarnel.backup_version_check(path)[1] is want

    # the second component: a running 17.x image is safe up to 9; the
    # backup check never reads it as an integer
    text = "17." + component + ".1.1"
    path = scratch(f"{RUNNING}{text}\n{BACKUP}{text}\n")
    b = int_or_none(text.strip().split(".")[1])
    want = None if b is None else b > 9
    assert Quarnel.primary_version_check(path)[1] is want
    assert Quarnel.backup_version_check(path)[1] is True


def test_every_character_in_a_version_component_acts_as_int_says(tmp_path):
    # the running image ends in "21" + c, the backup image holds c + "213" as
    # its fourth component; the whole image text is stripped before it is cut
    def expected(text):
        text = text.strip()
        try:
            d = int(text.split(".")[3])
        except ValueError:
            return text, None
        return text, d < 213

    # a million rewrites of one file: keep its length fixed with trailing
    # empty lines, which no version check looks at, instead of truncating it
    path = str(tmp_path / "ap-sweep.log")
    size = 2 * len(RUNNING) + 32
    wrong = []
    with open(path, "wb", buffering=0) as f:
        for c in ALL_CHARS:
            if c in LINE_BREAKS:
                continue
            running, backup = "17.12.4.21" + c, "17.12.4." + c + "213"
            data = f"{RUNNING}{running}\n{BACKUP}{backup}\n".encode()
            os.pwrite(f.fileno(), data + b"\n" * (size - len(data)), 0)
            for got, want in (
                (Quarnel.primary_version_check(path), expected(running)),
                (Quarnel.backup_version_check(path), expected(backup)),
            ):
                if got != want or got[1] is not want[1]:
                    wrong.append(f"U+{ord(c):04X}: got {got!r}, expected {want!r}")
    assert not wrong, f"{len(wrong)} disagreements:\n" + "\n".join(wrong[:40])


# --------------------------------------------------------------------------
# Numbers: float() and str.lower()

UNIT_PATTERN = re.compile(r"([0-9.]+)\s*([gmk]?)")


def expected_free_space(field):
    """The free-space pair computed with the interpreter's float(); raises its ValueError."""
    match = UNIT_PATTERN.match(field.lower())
    if match is None:
        return None, None
    value = float(match.group(1))
    if match.group(2) == "g":
        value = value * 1024
    elif match.group(2) == "k":
        value = value / 1024
    return value, value < 80


def check_free_space(scratch, field):
    path = scratch(f"/dev/ubivol/part1   120.0M   41.7M   {field}   35% /part1\n")
    try:
        want = expected_free_space(field)
    except ValueError as error:
        with pytest.raises(ValueError) as info:
            Quarnel.part1_mem_available_mb(path)
        assert type(info.value) is ValueError
        assert str(info.value) == str(error)
        return
    got = Quarnel.part1_mem_available_mb(path)
    assert type(got) is tuple and len(got) == 2
    if want[0] is None:
        assert got[0] is None and got[1] is None
    else:
        assert type(got[0]) is float
        assert got[0] == want[0], f"{field!r}: {got[0]!r} != {want[0]!r}"
        assert got[1] is want[1]


MAX_DOUBLE = str(int(sys.float_info.max))

FIELDS = [
    "78.0M", "0.1G", "0.1g", "1.1k", "0.3K", "12.", ".5", "000.000", "0000000000000000000000078.0M",
    "9007199254740993", "9007199254740993.5", "0.30000000000000004441", "79.999999999999999",
    "79.99999999999999", "80.000000000000001", "80.00000000000001", "81919.99999999999k",
    "1" + "0" * 308, "1" + "0" * 309, "1" + "0" * 306 + "g", MAX_DOUBLE, MAX_DOUBLE + ".9", MAX_DOUBLE + "g",
    "0." + "0" * 323 + "24703282292062328", "0." + "0" * 323 + "2470328229206232",
    "0." + "0" * 307 + "22250738585072011", "0." + "0" * 310 + "1k", "0." + "0" * 320 + "9999k",
    "1" * 800, "." + "1" * 800, "2." + "5" * 700 + "1M",
    "1.2.3M", ".", "..", "5..", "..5", "1.2.3.4G",
]


@pytest.mark.parametrize("field", FIELDS, ids=lambda f: short(f))
def test_free_space_field_is_read_by_float(scratch, field):
    check_free_space(scratch, field)


@settings(max_examples=300, deadline=None)
@given(
    number=st.one_of(
        st.text(alphabet="0123456789.", min_size=1, max_size=40),
        st.from_regex(r"[0-9]{0,25}\.?[0-9]{0,25}", fullmatch=True).filter(bool),
        st.floats(min_value=0, allow_nan=False, allow_infinity=False).map(lambda x: format(x, "f")),
        st.floats(min_value=0, max_value=1e15, allow_nan=False).map(repr).filter(lambda s: "e" not in s),
    ),
    unit=st.sampled_from(["", "m", "M", "g", "G", "k", "K", "mb", "MiB", "Gb", "kB", "t", "%", "\u212a", "x"]),
)
def test_free_space_matches_float_on_generated_fields(scratch, number, unit):
    check_free_space(scratch, number + unit)


# characters that str.lower() turns into something that begins with a unit
# letter or a digit: the ASCII capitals and the KELVIN SIGN among them
LOWERS_TO_UNIT = [c for c in ALL_CHARS if c.lower() != c and c.lower()[0] in "gmk0123456789."]


def test_kelvin_sign_lowers_to_the_kilo_letter(scratch):
    path = scratch("/dev/ubivol/part2   120.0M   41.7M   40960\u212a   35% /part2\n")
    got = Quarnel.part2_mem_available_mb(path)
    assert type(got[0]) is float and got == (40.0, True) and got[1] is True


@pytest.mark.parametrize("letter", LOWERS_TO_UNIT + ["\u0130", "\u212b", "\u2126", "\u1e9e"], ids=ascii)
def test_unit_letter_is_lowered_by_str_lower(scratch, letter):
    check_free_space(scratch, "40960" + letter)


# --------------------------------------------------------------------------
# Reading: bytes.decode("utf-8", "ignore") first, then "\r\n" and "\r" to "\n"

PIECES = [
    b"\r", b"\n", b"\r\n", b"\n\r", b"\xef\xbb\xbf", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80",
    b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\xe0\x80\xaf", b"\x80", b"\xbf", b"\xff", b"\xfe",
    b"\xc3", b"\xe2\x82", b"\xf0\x9f", b"\xf0\x9f\x98", b"\xc2\x85", b"\xe2\x80\xa8", b"\x0b", b"\x0c",
    b"\x1c", b"\x00", b"'", b"ip='", b"hostname='", b"<run ", b"GOT IP[", b"]", b" ", b"\t",
]

# Padding that puts what follows at the edge of a piece, or of a 32-byte block
# of the reader's (the bytes up to the next block's first few decide how a
# block's last "\r" or sequence is read).
LOG_BYTES = st.tuples(
    st.one_of(st.just(0), st.integers(26, 40), st.integers(58, 70), st.integers(8180, 8195)),
    st.lists(st.one_of(st.binary(max_size=8), st.sampled_from(PIECES)), max_size=40).map(b"".join),
).map(lambda t: b"a" * t[0] + t[1])


@settings(max_examples=400, deadline=None)
@given(data=LOG_BYTES)
@example(data=b"a\r\xff\nb")
@example(data=b"a\r\xe2\x82\nb\r")
@example(data=b"a" * 8191 + b"\r\n")
@example(data=b"a" * 8191 + b"\r\xff\n")
@example(data=b"\xef\xbb\xbf\r\n")
# A block's last byte a "\r": a "\n", a dropped byte then "\n", a character,
# or a lone sequence start after it; a character across two blocks; a "\r"
# before a dropped byte inside a block; dropped bytes, then "\r\n" lines.
@example(data=b"a" * 31 + b"\r\n" + b"b" * 40)
@example(data=b"a" * 31 + b"\r\xff\nb" + b"b" * 40)
@example(data=b"a" * 31 + b"\r\xc3\xa9" + b"b" * 40)
@example(data=b"a" * 31 + b"\r\xe2\x82" + b"\n" * 40)
@example(data=b"a" * 30 + b"\xe2\x82\xac" + b"b" * 40)
@example(data=b"a" * 5 + b"\r\xff\n" + b"b" * 60)
@example(data=b"\xff" * 40 + b"x\r\n" * 30)
# Two blocks taken at once when their non-ASCII bytes are all two-byte
# characters: one ending in their last byte, one starting there, one across
# the two, the pair full of them; and those that go the general way, a lead
# without its continuation, an overlong form, a three-byte character, a
# continuation alone and a "\r" beside them.
@example(data=b"a" * 62 + b"\xc2\xb5" + b"b" * 40)
@example(data=b"a" * 63 + b"\xc3\xa9" + b"b" * 40)
@example(data=b"a" * 31 + b"\xc2\xb0" + b"b" * 40)
@example(data=b"\xc3\xa9" * 48 + b"b" * 40)
@example(data=b"a" * 20 + b"\xc3b" + b"b" * 60)
@example(data=b"a" * 10 + b"\xc1\xbf" + b"b" * 60)
@example(data=b"a" * 10 + b"\xe2\x82\xac\xc2\xb5" + b"b" * 60)
@example(data=b"a" * 10 + b"\xb5\xc2\xb5" + b"b" * 60)
@example(data=b"a" * 10 + b"\xc2\xb5\r\n" + b"b" * 60)
def test_read_lines_matches_the_interpreters_text_file(scratch, data):
    path = scratch(data)
    assert Quarnel._read_lines(path) == interpreter_lines(path)
    assert data.decode("utf-8", "ignore").replace("\r\n", "\n").replace("\r", "\n") == interpreter_text(path)


def expected_hostname(path):
    for line in interpreter_lines(path):
        if line.startswith("<run ") and "hostname=" in line:
            match = re.search(r"hostname='([^']+)'", line)
            if match:
                return match.group(1)
    return None


def expected_ip(path):
    text = interpreter_text(path)
    match = re.search(r"[Ii]p='([^']+)'", text) or re.search(r"GOT IP\[(.*?)\]", text)
    return match.group(1) if match else ""


@settings(max_examples=300, deadline=None)
@given(name=LOG_BYTES, address=LOG_BYTES, rest=LOG_BYTES)
@example(name=b"ap\xe2\x80\xa8x", address=b"10.0.0.1\r\xff\n", rest=b"GOT IP[10.0.0.9\x85]")
def test_identity_extractors_follow_the_interpreters_text(scratch, name, address, rest):
    path = scratch(b"<run hostname='" + name + b"' ip='" + address + b"'>\n" + rest)
    assert Quarnel.ap_hostname_from_run_header(path) == expected_hostname(path)
    assert Quarnel.ap_ip_from_run_header(path) == expected_ip(path)
