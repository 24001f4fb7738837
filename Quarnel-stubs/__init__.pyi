# Type information for the native module Quarnel.
#
# The module is one compiled file, which a type checker cannot read, so its
# types live in this stub-only package.  The signatures follow the module's
# own __annotations__; where those say less than the functions guarantee,
# the comments say the rest.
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

from typing import Protocol, TypedDict, TypeVar, overload, type_check_only

# ---------------------------------------------------------------------------
# Names for type checking only.  Neither VulnerableRow nor EnableFailedAp
# exists in the module at run time: import them under `if TYPE_CHECKING:`
# and keep the annotations that use them unevaluated.
# ---------------------------------------------------------------------------

@type_check_only
class VulnerableRow(TypedDict):
    """One record of an AP that needs recovery, as analyze_logs returns it.

    The values are texts for every AP found in the logs.  For an AP that the
    caller listed in enable_failed_aps, "ap_name", "ap_model" and "ap_ip" are
    the caller's own objects, handed back unchanged (defaults aside); they
    are typed as str because str is what callers pass.
    """

    ap_name: str
    ap_model: str
    ap_ip: str
    recovery: str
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

    def get(self, key: str, /) -> object: ...

_Entry = TypeVar("_Entry", bound=EnableFailedAp)

# ---------------------------------------------------------------------------
# The reader and the ten extractors.  A missing or unreadable log raises the
# OSError that open() would raise, except in ap_ip_from_run_header and
# image_integrity_failed, which give "" and None instead.
# ---------------------------------------------------------------------------

def _read_lines(path: str) -> List[str]: ...
def ap_hostname_from_run_header(path: str) -> Optional[str]: ...

# (signature, covered by the flash check): both present or both None.
def ap_model_from_log(path: str) -> Tuple[Optional[str], Optional[bool]]: ...

# (image text, buggy): the flag can be None while the text is present.
def primary_version_check(path: str) -> Tuple[Optional[str], Optional[bool]]: ...
def backup_version_check(path: str) -> Tuple[Optional[str], Optional[bool]]: ...
def cnssdaemon_log_present(path: str) -> bool: ...

# (partition, is part1): both present or both None.
def current_boot_partition(path: str) -> Tuple[Optional[str], Optional[bool]]: ...
def image_integrity_failed(path: str) -> Optional[bool]: ...

# (free MB, below 80 MB): both present or both None.  A free-space number
# that cannot be read raises ValueError.
def part2_mem_available_mb(path: str) -> Tuple[Optional[float], Optional[bool]]: ...
def part1_mem_available_mb(path: str) -> Tuple[Optional[float], Optional[bool]]: ...

# Prints the debug trace on sys.stdout, appends the report to the summary
# file in log_dir and returns (records, summary file path), or ([], "") when
# there was no AP at all.  enable_failed_aps must be a real list (tuples and
# other sequences are refused) of mappings.  Two signatures because List is
# invariant: a list display is checked entry by entry against
# List[EnableFailedAp], so {"name": "a"} and {"name": "b", "ip": None} can
# stand side by side, while a variable of type list[dict[str, str]] is no
# List[EnableFailedAp] and binds the type variable instead.
@overload
def analyze_logs(
    log_dir: str, enable_failed_aps: Optional[List[EnableFailedAp]] = None
) -> Tuple[List[VulnerableRow], str]: ...
@overload
def analyze_logs(
    log_dir: str, enable_failed_aps: List[_Entry]
) -> Tuple[List[VulnerableRow], str]: ...
def ap_ip_from_run_header(fp: str) -> str: ...
