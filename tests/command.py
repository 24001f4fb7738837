"""The quarnel command under test, for every test file that runs it.

A developer without the command (a build that skipped it) gets those files
skipped.  CI sets QUARNEL_REQUIRE_COMMAND: there a missing command is a
broken install, and every test of those files fails instead.
"""

import os
import shutil

import pytest

QUARNEL = shutil.which("quarnel")
MISSING = "the quarnel command is not on PATH (pip install . puts it there)"


def skip_module_without_command():
    if QUARNEL is None and not os.environ.get("QUARNEL_REQUIRE_COMMAND"):
        pytest.skip(MISSING, allow_module_level=True)


@pytest.fixture(autouse=True)
def command_installed():
    if QUARNEL is None:
        pytest.fail(f"{MISSING}, and QUARNEL_REQUIRE_COMMAND is set", pytrace=False)
