# Type information for the native module Quarnel.
#
# The module is one compiled file, which a type checker cannot read, so its
# types live in this stub-only package.  The signatures follow the module's
# own __annotations__; where those say less than the functions guarantee,
# the docstrings say the rest.  Editors show those docstrings from here:
# the module's own functions carry none (their __doc__ is None).
#
# Every parameter can be passed by position or by keyword.  Paths must be
# exactly `str`: the module refuses bytes, path objects and even subclasses
# of str with TypeError, so `str` (not os.PathLike) is the honest type.

# The standard names that the module binds at import, in binding order.
import os as os
import re as re
import string as string
from typing import Dict as Dict
from typing import List as List
from typing import Optional as Optional
from typing import Tuple as Tuple
from datetime import datetime as datetime

from typing import Literal, Protocol, TypedDict, TypeVar, overload, type_check_only

# ---------------------------------------------------------------------------
# Names for type checking only.  Neither VulnerableRow nor EnableFailedAp
# exists in the module at run time: import them under `if TYPE_CHECKING:`
# and keep the annotations that use them unevaluated.
# ---------------------------------------------------------------------------

# The six recovery procedures, as a record names them.  Private, so that
# it needs no counterpart at run time.
_Recovery = Literal[
    "Recover with image partition swap",
    "Recover with devshell",
    "Safe state but AP has buggy image in the backup partition",
    "Image integrity check has failed for these APs",
    "Partition is safe but the flash storage is low",
    "Failed to enter enable mode. This may be caused by high storage utilization on the active "
    "boot partition or a missing 'secret' parameter. Please ensure the 'secret' parameter is "
    "provided and retry.",
]

@type_check_only
class VulnerableRow(TypedDict):
    """One record of an AP that needs recovery, as analyze_logs returns it.

    "recovery" is one of six fixed texts, one per recovery procedure; the
    long enable-mode message is the one for every AP the caller listed in
    enable_failed_aps.  For an AP found in the logs every value is a text.
    For a listed AP, "ap_name", "ap_model" and "ap_ip" are the caller's own
    objects, handed back unchanged (defaults aside); they are typed as str
    because str is what callers pass.
    """

    ap_name: str
    ap_model: str
    ap_ip: str
    recovery: _Recovery
    active_boot_part: str
    partition_note: str

@type_check_only
class EnableFailedAp(Protocol):
    """An AP that could not be brought into enable mode.

    analyze_logs reads each entry with .get("name"), .get("model") and
    .get("ip") and nothing else, so any mapping with text keys serves: a
    plain dict, a TypedDict, a Mapping.  Missing or false values become
    "UNKNOWN", "UNKNOWN" and "".
    """

    def get(self, key: str, /) -> object:
        """The entry's value for "name", "model" or "ip", or a false value
        (None, "") where it has none."""

_Entry = TypeVar("_Entry", bound=EnableFailedAp)

# ---------------------------------------------------------------------------
# The reader and the ten extractors.  Each reads the whole log afresh.
# ---------------------------------------------------------------------------

def _read_lines(path: str) -> List[str]:
    r"""The log's lines as every extractor sees them.

    The file is decoded as UTF-8 with every byte that is not part of a
    well-formed sequence dropped; "\r\n" and a lone "\r" become "\n".  Each
    line keeps its "\n", except a last line that has none.  A missing or
    unreadable log raises the OSError that open() would raise.
    """

def ap_hostname_from_run_header(path: str) -> Optional[str]:
    """The host name from the first line that starts with "<run " and holds
    hostname='NAME', or None when no line does; analyze_logs then names the
    AP after its log file.  A missing or unreadable log raises OSError.
    """

def ap_model_from_log(path: str) -> Tuple[Optional[str], Optional[bool]]:
    """(model signature, covered by the flash check) from the first software
    banner line, e.g. ("(zr4ma)", True).

    The signature is the banner's second comma-separated field, stripped;
    it is covered when it is one of (zr4m), (zr4ma), (zr4mb), exactly as
    written.  Both are None when there is no banner, or the banner has no
    second field.  A missing or unreadable log raises OSError.
    """

def ap_ip_from_run_header(fp: str) -> str:
    """The AP's address: the first ip='...' (or Ip='...') anywhere in the log,
    else what the first "GOT IP[...]" holds between its brackets, else "".

    Never raises for the log itself: a missing or unreadable log gives "".
    Note the parameter name, fp, unlike the other extractors' path.
    """

def cnssdaemon_log_present(path: str) -> bool:
    """Whether a line names cnssdaemon.log together with the word root, as a
    flash log listing does.  The images are judged only when it is there.
    A missing or unreadable log raises OSError.
    """

def primary_version_check(path: str) -> Tuple[Optional[str], Optional[bool]]:
    """(running image version, buggy) from the first "AP Running Image" line.

    The text is None when the line is missing or empty.  The flag is None
    while the text is present when the version is not four dot-separated
    components with whole numbers where the check needs them, such as
    "17.12.4" or "17.x.4.1"; such a version is not judged.  A missing or
    unreadable log raises OSError.
    """

def backup_version_check(path: str) -> Tuple[Optional[str], Optional[bool]]:
    """(backup image version, buggy) from the first "Backup Boot Image" line.

    As primary_version_check, with the backup partition's own list of safe
    releases, which is stricter about the 17.9 line.  A missing or
    unreadable log raises OSError.
    """

def current_boot_partition(path: str) -> Tuple[Optional[str], Optional[bool]]:
    """(boot partition, is part1) from the first "BOOT path-list:" line,
    e.g. ("part1", True).  The partition is the text after the colon,
    stripped, whatever it says; both are None when there is no such line.
    A missing or unreadable log raises OSError.
    """

def image_integrity_failed(path: str) -> Optional[bool]:
    """Whether any of the first six image integrity statuses is other than
    "Good".

    The statuses are the first words after the colon on the lines that name
    an image file (part.bin, ramfs_data_korvane, ovra.tar.gz) among the 50
    lines that start at the first "show image integrity" line.  None when
    there is no such line, when fewer than six statuses can be read, or when
    the log cannot be read at all: this function never raises for the log
    itself.
    """

def part2_mem_available_mb(path: str) -> Tuple[Optional[float], Optional[bool]]:
    """(free MB, below 80 MB) for part2, from the fourth column (Available)
    of the first /dev/ubivol/part2 line; G and K figures are converted to MB.

    Both are None when there is no such line, the line has fewer than four
    columns, or the fourth does not start with a digit or a dot.
    A number that cannot be read, such as "1.2.3M", raises ValueError, and
    a missing or unreadable log raises OSError.
    """

def part1_mem_available_mb(path: str) -> Tuple[Optional[float], Optional[bool]]:
    """(free MB, below 80 MB) for part1; as part2_mem_available_mb, from the
    first /dev/ubivol/part1 line.
    """

# ---------------------------------------------------------------------------
# The fleet analysis.  Two signatures because List is invariant: a list
# display is checked entry by entry against List[EnableFailedAp], so
# {"name": "a"} and {"name": "b", "ip": None} can stand side by side, while
# a variable of type list[dict[str, str]] is no List[EnableFailedAp] and
# binds the type variable instead.
# ---------------------------------------------------------------------------

@overload
def analyze_logs(
    log_dir: str, enable_failed_aps: Optional[List[EnableFailedAp]] = None
) -> Tuple[List[VulnerableRow], str]:
    """Analyse every .log file under log_dir and report the APs that need
    recovery.

    Prints the debug trace on sys.stdout, appends the report to
    Status_check_results_<os.path.basename(log_dir)>.log in log_dir and
    returns (records, summary file path), or ([], "") when there was no AP
    at all.  The records come grouped by recovery procedure.
    enable_failed_aps lists APs that could not be brought into enable mode;
    it must be a real list (tuples and other sequences are refused) of
    mappings, and each entry becomes a record of its own.  A log that cannot
    be read or judged ends the call with the error, before any report.
    """

@overload
def analyze_logs(
    log_dir: str, enable_failed_aps: List[_Entry]
) -> Tuple[List[VulnerableRow], str]:
    """Analyse every .log file under log_dir and report the APs that need
    recovery; enable_failed_aps as a list of any one mapping type.  See the
    first signature for the whole story.
    """
