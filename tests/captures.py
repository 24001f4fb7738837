"""AP captures as the collector saves them, for tests that build sites."""


def capture(host="ap-lobby-01", ip="10.20.30.11", running="17.12.4.213", backup="17.9.7.1",
            boot="part1", part1="150.7M", part2="312.4M", integrity="Good", tail=True, model="(zr4ma)"):
    """One AP's CLI capture as the collector saves it.  ``host=None`` leaves
    the run header out (the AP is then named after its file); ``tail=False``
    stops after the boot output, before the usage listing and the integrity
    check, as a capture cut short does."""
    prompt = (host or "AP") + "#"
    lines = []
    if host is not None:
        lines.append(f"<run hostname='{host}' ip='{ip}' user='netops' job='flash-audit-0307'>")
    lines += [
        prompt + "show version",
        f"Korvane AP Software, {model}, release 17.12.4, build korv-rel-1712",
        "Copyright (c) 2012-2024 Korvane Networks",
        f"AP Running Image     : {running}",
        f"Primary Boot Image   : {running}",
        f"Backup Boot Image    : {backup}",
        "",
        prompt + "show boot",
        f"BOOT path-list:      {boot}",
        "Console baud rate:   9600",
        "",
    ]
    if tail:
        lines += capture_tail(prompt, part1, part2, integrity)
    lines += [prompt + "exit", ""]
    return "\n".join(lines)


def capture_tail(prompt, part1="150.7M", part2="312.4M", integrity="Good"):
    return [
        prompt + "show filesystems",
        "Filesystem                Size      Used Available Use% Mounted on",
        f"/dev/ubivol/part1       340.0M    189.3M  {part1:>8}  56% /part1",
        f"/dev/ubivol/part2       340.0M     27.6M  {part2:>8}   8% /part2",
        "",
        prompt + "show flash logs",
        "-rw-r--r--    1 root     root        419545 Mar  7 09:01 cnssdaemon.log",
        "",
        prompt + "show image integrity",
        "/part1 (Primary)",
        " part.bin : Good",
        " ramfs_data_korvane.cpio : Good",
        " ovra.tar.gz : Good",
        "/part2 (Backup)",
        f" part.bin : {integrity}",
        " ramfs_data_korvane.cpio : Good",
        " ovra.tar.gz : Good",
        "",
    ]
