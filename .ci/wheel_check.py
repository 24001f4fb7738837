"""Checks one repaired wheel without installing it: run by .ci/wheels.sh with
the tools environment's interpreter (pyelftools comes with auditwheel).

    python wheel_check.py WHEEL SERIES VERSION

The file name carries the version, the series' CPython tag and a manylinux
tag; the stub package is inside; every ELF file in the wheel needs only
libraries that every glibc system has (the C++ runtime is linked in, so no
libstdc++), or libraries the wheel carries itself; the module exports its
init function alone.  The wheel's own ELF files are three: the module, the
command, and the object with no code through which the command loads the
PostgreSQL client library the wheel carries (quarnel.client/).
"""

import io
import re
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

# The C library's own parts (libresolv: the resolver the PostgreSQL client's
# Kerberos library uses), the unwinder and the dynamic loader.
SYSTEM = re.compile(r"(libc\.so\.6|libm\.so\.6|libresolv\.so\.2|libgcc_s\.so\.1|ld-linux[-\w.]*\.so\.\d)$")


def main(wheel, series, version):
    problems = []
    cp = "cp" + series.replace(".", "")
    name = wheel.rsplit("/", 1)[-1]
    if not re.fullmatch(rf"quarnel-{re.escape(version)}-{cp}-{cp}-manylinux_\d+_\d+_\w+\.whl", name):
        problems.append(f"file name {name} is not quarnel-{version}-{cp}-{cp}-manylinux_*.whl")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        if "Quarnel-stubs/__init__.pyi" not in names:
            problems.append("no Quarnel-stubs/__init__.pyi")
        carried = {n.rsplit("/", 1)[-1] for n in names if ".libs/" in n}
        elves = 0
        for member in names:
            data = z.read(member)
            if not data.startswith(b"\x7fELF"):
                continue
            elves += ".libs/" not in member
            elf = ELFFile(io.BytesIO(data))
            dynamic = elf.get_section_by_name(".dynamic")
            needed = ([t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
                      if isinstance(dynamic, DynamicSection) else [])
            print(f"wheel_check: {member}: needs {', '.join(needed) or 'nothing'}")
            for lib in needed:
                if not SYSTEM.match(lib) and lib not in carried:
                    problems.append(f"{member} needs {lib}, neither a system library nor in the wheel")
            if re.fullmatch(r"Quarnel\.cpython-\d+-[^/]*\.so", member):
                symbols = elf.get_section_by_name(".dynsym")
                exported = sorted(s.name for s in symbols.iter_symbols()
                                  if s["st_shndx"] != "SHN_UNDEF" and s.name
                                  and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"))
                print(f"wheel_check: {member}: exports {', '.join(exported)}")
                if exported != ["PyInit_Quarnel"]:
                    problems.append(f"{member} exports {exported}, not PyInit_Quarnel alone")
        if elves != 3:
            problems.append(f"{elves} ELF files of its own, not the module, the command and the client's link")
    for p in problems:
        print(f"wheel_check: {name}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
