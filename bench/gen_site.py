"""Synthetic AP logs for the benchmarks.

The logs look like the collector's captures: a run header, the fixed
command series (show version, show boot, show filesystems, show flash
logs, show image integrity) and, around it, the CLI output an operator's
session piles up: syslog tails, client and ARP tables, radio and process
listings, mistyped commands, pings.  That padding is what makes a real log
large, and it is what every extractor has to read past, so it is written to
resemble the real thing: lines of realistic length, some near-misses of
the evidence lines (other image labels, other devices, root-owned files
that are not the radio daemon log), a few non-ASCII characters, stretches
of CRLF from console segments, lone carriage returns from progress meters
and the odd raw telnet byte that is not UTF-8.

The non-ASCII characters stay within Latin-1 on purpose: a single character
above U+00FF would make the interpreter store the whole decoded text at two
bytes per character and slow down the open().read() baseline the
benchmarks compare against, which would flatter the ratios.

Everything is drawn from random.Random(seed), so the same seed gives the
same bytes.  Public entry points:

    make_log(path, size, seed)          one log of about `size` bytes
    make_site(directory, aps, size, seed)  a site of `aps` such logs

Both return the facts planted in each log (host name, address, model,
images, boot partition, free space, integrity outcome) so a benchmark can
check that the extractors found what they were meant to find.
"""

from __future__ import annotations

import os
import random
import shutil
import sys
from dataclasses import dataclass

HOST = "@@HOST@@"  # replaced by the AP's host name once a log is assembled
IAC = "@@IAC@@"    # replaced by raw telnet negotiation bytes after encoding
IAC_BYTES = b"\xff\xfb\x01\xff\xfb\x03"

ALLOWED_MODELS = ("(zr4m)", "(zr4ma)", "(zr4mb)")
OTHER_MODELS = ("(kv2s)", "(zr3x)", "(ZR4MA)")

# Releases seen in the field, safe and not; the analysis judges them, the
# generator only has to offer a realistic mix.
RELEASES = (
    "17.12.4.213", "17.12.4.200", "17.12.3.100", "17.12.5.209", "17.12.5.100",
    "17.12.6.201", "17.15.3.212", "17.15.4.206", "17.15.4.100", "17.15.5.12",
    "17.18.1.203", "17.18.2.201", "17.18.1.150", "17.9.7.4", "17.9.4.100",
    "17.10.1.1", "16.12.1.5",
)

# Text that must never turn up in the padding: each would be taken for
# evidence by one of the extractors.
_EVIDENCE_MARKERS = (
    "<run ", "Korvane AP Software", "AP Running Image     :",
    "Backup Boot Image    :", "BOOT path-list:", "/dev/ubivol/part",
    "cnssdaemon.log", "show image integrity", "p='", "GOT IP[",
    "part.bin", "ramfs_data_korvane", "ovra.tar.gz",
)


@dataclass
class ApFacts:
    """What one generated log holds, as the extractors should read it."""

    path: str
    hostname: str
    ip: str
    model: str
    cnss: bool
    running: str
    backup: str
    boot: str
    part1_field: str      # the "Available" column as written, e.g. 61.2M
    part2_field: str
    part1_mb: float
    part2_mb: float
    integrity_failed: bool | None
    crlf: bool
    size: int = 0


def site_arguments(parser, aps: int, size: int, repeat: int, seed: int = 7, jobs: bool = False) -> None:
    """The options every site benchmark takes: the generated site's shape, the
    timed runs, and (`jobs`) the command's -j, every core by default."""
    parser.add_argument("--aps", type=int, default=aps, help=f"number of AP logs (default {aps})")
    parser.add_argument("--size", type=int, default=size, help=f"bytes per log (default {size})")
    parser.add_argument("--repeat", type=int, default=repeat, help=f"timed runs of each side (default {repeat})")
    parser.add_argument("--seed", type=int, default=seed)
    if jobs:
        parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="quarnel -j (default: every core)")


def quarnel_on_path(hint: str = "") -> str:
    """The installed quarnel command, or the benchmark ends saying how to get it."""
    exe = shutil.which("quarnel")
    if not exe:
        sys.exit(f"quarnel is not on PATH: pip install . first{hint}")
    return exe


def _mac(rng: random.Random) -> str:
    return ":".join(f"{rng.randrange(256):02x}" for _ in range(6))


def _clock(rng: random.Random) -> str:
    return f"{rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}"


def _syslog_tail(rng: random.Random) -> list[str]:
    events = (
        lambda: f"wlan{rng.randrange(2)}: STA {_mac(rng)} associated, RSSI -{rng.randrange(40, 90)} dBm",
        lambda: f"wlan{rng.randrange(2)}: STA {_mac(rng)} disassociated, reason {rng.choice((3, 4, 8))}",
        lambda: f"dhcpd: DHCPACK on 10.20.{rng.randrange(30, 40)}.{rng.randrange(2, 250)} to {_mac(rng)} via bridge0",
        lambda: f"ctrlagent: heartbeat to 10.20.0.5 ok, rtt {rng.randrange(200, 9000)} µs",
        lambda: f"kernel: [{rng.randrange(10**6, 10**7)}.{rng.randrange(10**6):06d}] wired0: rx ring {rng.randrange(4)} refill",
        lambda: f"cnssd[{rng.randrange(900, 3000)}]: radio {rng.randrange(2)} calibration done in {rng.randrange(20, 400)} ms",
        lambda: f"sshd: session opened for netops from 10.20.0.{rng.randrange(30, 50)}",
        lambda: f"upgraded: image partition part{rng.randrange(1, 3)} verified, no action",
        lambda: f"thermald: board at {rng.randrange(35, 70)} °C, fan level {rng.randrange(4)}",
    )
    day = rng.randrange(1, 8)
    stamps = sorted(_clock(rng) for _ in range(rng.randrange(8, 40)))
    lines = [f"{HOST}#show logging | last {len(stamps)}"]
    for stamp in stamps:
        lines.append(f"Mar  {day} {stamp} {HOST} {rng.choice(events)()}")
    return lines


def _client_table(rng: random.Random) -> list[str]:
    lines = [f"{HOST}#show client summary",
             "MAC Address        SSID              Radio  RSSI  Rate(Mbps)  Uptime"]
    ssids = ("Staff", "Café-Guest", "IoT-Sensors", "Staff-5G", "Visitors")
    for _ in range(rng.randrange(5, 45)):
        lines.append(f"{_mac(rng)}  {rng.choice(ssids):<17} {rng.randrange(2):<6} "
                     f"-{rng.randrange(40, 90):<4} {rng.choice((72, 144, 286, 573, 1201)):<11} "
                     f"{rng.randrange(1, 48)}h{rng.randrange(60):02d}m")
    lines.append(f"Total clients: {len(lines) - 2}")
    return lines


def _arp_table(rng: random.Random) -> list[str]:
    lines = [f"{HOST}#show arp", "Address         HWaddress           Iface"]
    for _ in range(rng.randrange(3, 30)):
        lines.append(f"10.20.{rng.randrange(0, 40)}.{rng.randrange(1, 255):<10} {_mac(rng)}   "
                     f"{rng.choice(('wired0', 'bridge0'))}")
    return lines


def _process_table(rng: random.Random) -> list[str]:
    lines = [f"{HOST}#show processes cpu | exclude 0.00",
             "  PID USER     %CPU %MEM    VSZ    RSS COMMAND"]
    procs = ("ctrlagent", "cnssd", "dhcpd", "sshd", "thermald", "upgraded", "hostapd", "klogd")
    for proc in rng.sample(procs, rng.randrange(3, len(procs))):
        lines.append(f"{rng.randrange(100, 4000):>5} {rng.choice(('root', 'daemon')):<8} "
                     f"{rng.random() * 9:4.2f} {rng.random() * 5:4.1f} {rng.randrange(2000, 90000):>6} "
                     f"{rng.randrange(500, 30000):>6} {proc}")
    return lines


def _radio_summary(rng: random.Random) -> list[str]:
    return [f"{HOST}#show radio summary",
            "Radio  Band   Channel  Width  TxPower  Clients",
            f"0      2.4G   {rng.choice((1, 6, 11)):<8} 20     {rng.randrange(8, 20)} dBm   {rng.randrange(40)}",
            f"1      5G     {rng.choice((36, 44, 52, 100, 149)):<8} {rng.choice((40, 80)):<6} "
            f"{rng.randrange(11, 23)} dBm   {rng.randrange(60)}"]


def _near_misses(rng: random.Random) -> list[str]:
    # Lines that share words with the evidence without being evidence.
    return [f"{HOST}#show boot detail",
            "HELPER path-list:",
            f"Primary Boot Image   : 17.{rng.randrange(9, 19)}.{rng.randrange(1, 7)}.{rng.randrange(1, 300)}",
            f"Backup Boot Image Hash : {rng.getrandbits(64):016x}",
            f"AP Running Image Hash  : {rng.getrandbits(64):016x}",
            "Filesystem                Size      Used Available Use% Mounted on",
            f"/dev/mtdblock{rng.randrange(2, 9)}            {rng.randrange(2, 9)}.0M      1.1M      "
            f"{rng.randrange(1, 6)}.9M  {rng.randrange(10, 90)}% /nvram",
            "Directory of /storage/cores/",
            f"-rw-r--r--    1 root     root        {rng.randrange(10**4, 10**6):>6} Mar  "
            f"{rng.randrange(1, 8)} {_clock(rng)[:5]} ctrlagent.core.{rng.randrange(100, 999)}.gz"]


def _mistyped(rng: random.Random) -> list[str]:
    cmd = rng.choice(("show flsh", "sho clinet summary", "show radoi summary", "shwo version"))
    return [f"{HOST}#{cmd}", " " * rng.randrange(6, 16) + "^",
            "% Invalid input detected at '^' marker."]


def _ping(rng: random.Random) -> list[str]:
    lo = rng.randrange(1, 4)
    return [f"{HOST}#ping 10.20.0.{rng.randrange(2, 9)}",
            "Sending 5, 100-byte ICMP Echos, timeout is 2 seconds",
            rng.choice(("!!!!!", "!!.!!", "!!!!!")),
            f"Success rate is 100 percent (5/5), round-trip min/avg/max = {lo}/{lo + 2}/{lo + 9} ms"]


def _console_segment(rng: random.Random) -> list[str]:
    # Output relayed from the AP's serial console keeps its CRLF ends, and a
    # transfer meter redraws itself with bare carriage returns.
    lines = [f"{HOST}#show console buffer"]
    for _ in range(rng.randrange(4, 14)):
        lines.append(f"[*03/07/2024 {_clock(rng)}.{rng.randrange(10**4):04d}] "
                     f"radio {rng.randrange(2)}: beacon miss count {rng.randrange(50)}\r")
    steps = "".join(f"Transferring support bundle: {pct}%\r" for pct in range(0, 100, rng.choice((10, 20, 25))))
    lines.append(steps + "Transferring support bundle: 100%")
    if rng.random() < 0.3:
        lines.append(IAC)
    return lines


_BLOCKS = (
    (_syslog_tail, 6), (_client_table, 3), (_arp_table, 2), (_process_table, 2),
    (_radio_summary, 2), (_near_misses, 1), (_mistyped, 1), (_ping, 1), (_console_segment, 1),
)


def _noise_pool(rng: random.Random, count: int) -> list[tuple[str, int, int, int]]:
    """Padding blocks, each with its UTF-8 size, host name and line counts.

    The counts let a log's size be budgeted in bytes before the host name
    is put in and before CRLF conversion, without encoding anything twice.
    """
    makers = [maker for maker, weight in _BLOCKS for _ in range(weight)]
    pool = []
    for _ in range(count):
        text = "\n".join(rng.choice(makers)(rng)) + "\n\n"
        for marker in _EVIDENCE_MARKERS:
            assert marker not in text, (marker, text)
        size = len(text.encode("utf-8")) - text.count(IAC) * (len(IAC) - len(IAC_BYTES))
        pool.append((text, size, text.count(HOST), text.count("\n")))
    return pool


def _free_field(rng: random.Random) -> tuple[str, float]:
    """One "Available" cell of the usage listing and the MB it stands for."""
    kind = rng.random()
    if kind < 0.12:
        mb = round(rng.uniform(1.0, 19.9), 1)
    elif kind < 0.35:
        mb = round(rng.uniform(20.0, 79.9), 1)
    elif kind < 0.45:
        gb = round(rng.uniform(1.0, 1.9), 1)
        return f"{gb}G", gb * 1024
    else:
        mb = round(rng.uniform(80.0, 330.0), 1)
    if rng.random() < 0.1:
        kb = int(mb * 1024)
        return f"{kb}K", kb / 1024
    return f"{mb}M", mb


def _facts(rng: random.Random, path: str, index: int) -> ApFacts:
    p1_field, p1_mb = _free_field(rng)
    p2_field, p2_mb = _free_field(rng)
    roll = rng.random()
    integrity = None if roll < 0.03 else (roll < 0.10)
    return ApFacts(
        path=path,
        hostname=f"ap-{rng.choice(('bldg', 'wh', 'lab', 'hall', 'yard'))}{index // 50 + 1}-{index:04d}",
        ip=f"10.{20 + index // 60000}.{index // 250 % 240}.{index % 250 + 2}",
        model=rng.choice(ALLOWED_MODELS) if rng.random() < 0.85 else rng.choice(OTHER_MODELS),
        cnss=rng.random() < 0.9,
        running=rng.choice(RELEASES),
        backup=rng.choice(RELEASES),
        boot="part1" if rng.random() < 0.7 else "part2",
        part1_field=p1_field, part2_field=p2_field, part1_mb=p1_mb, part2_mb=p2_mb,
        integrity_failed=integrity,
        crlf=rng.random() < 0.2,
    )


def _evidence(rng: random.Random, f: ApFacts) -> list[str]:
    """The five outputs of the collector's command series, in run order."""
    p = HOST + "#"
    version = "\n".join([
        f"{p}show version",
        f"Korvane AP Software, {f.model}, release {f.running}, build korv-rel-{f.running.replace('.', '')}",
        "Support: https://support.korvane.example/ap",
        "Copyright (c) 2012-2024 Korvane Networks",
        "",
        f"{HOST} uptime is {rng.randrange(400)} days, {rng.randrange(24)} hours, {rng.randrange(60)} minutes",
        f"Hardware model       : ZR-4 {rng.choice(('indoor', 'outdoor', 'ruggedised'))}",
        f"AP Running Image     : {f.running}",
        f"Primary Boot Image   : {f.running}",
        f"Backup Boot Image    : {f.backup}",
        f"Base MAC address     : {_mac(rng).upper()}",
    ])
    boot = "\n".join([f"{p}show boot", f"BOOT path-list:      {f.boot}",
                      "Console baud rate:   9600", "Manual boot:         no"])
    usage = [f"{p}show filesystems",
             "Filesystem                Size      Used Available Use% Mounted on",
             "/dev/root                32.9M     32.9M         0 100% /",
             "tmpfs                   941.5M     18.6M    922.9M   2% /dev"]
    for part, field, mb in (("part1", f.part1_field, f.part1_mb), ("part2", f.part2_field, f.part2_mb)):
        size = 2048.0 if mb > 340.0 else 340.0
        used = size - mb
        usage.append(f"/dev/ubivol/{part:<9} {'2.0G' if size > 340 else '340.0M':>8} {used:>8.1f}M "
                     f"{field:>9} {round(100 * used / size):>3}% /{part}")
    usage.append("/dev/ubivol/storage      57.5M      3.6M     51.0M   7% /storage")
    listing = [f"{p}show flash logs", "Directory of /storage/logs/", f"total {rng.randrange(900, 4000)}",
               "drwxr-xr-x    2 root     root             0 Mar  7 08:59 ."]
    if f.cnss:
        listing.append(f"-rw-r--r--    1 root     root        {rng.randrange(10**5, 10**6):>6} "
                       f"Mar  7 {_clock(rng)[:5]} cnssdaemon.log")
    listing += ["-rw-r--r--    1 root     root         20480 Mar  7 08:58 dhcpd.log",
                "-rw-r--r--    1 netops   netops        1184 Mar  5 14:22 last_cli.txt"]
    integrity = [f"{p}show image integrity"]
    if f.integrity_failed is None:
        integrity += ["                    ^", "% Invalid input detected at '^' marker."]
    else:
        bad = rng.randrange(6) if f.integrity_failed else -1
        n = 0
        for part in ("part1", "part2"):
            integrity += [f"/{part} ({'Primary' if part == f.boot else 'Backup'})", "As part of image"]
            for name in ("part.bin", "ramfs_data_korvane.cpio", "ovra.tar.gz"):
                integrity.append(f" {name} : {'Failed (checksum mismatch)' if n == bad else 'Good'}")
                n += 1
    return [version + "\n\n", boot + "\n\n", "\n".join(usage) + "\n\n",
            "\n".join(listing) + "\n\n", "\n".join(integrity) + "\n\n"]


def _assemble(rng: random.Random, f: ApFacts, size: int,
              pool: list[tuple[str, int, int, int]], depths: list[float] | None) -> bytes:
    header = (f"<run hostname='{f.hostname}' ip='{f.ip}' user='netops' job='flash-audit' "
              f"started='2024-03-07 {_clock(rng)}'>\n"
              f"ssh netops@{f.ip}\n\n{HOST}>enable\nPassword:\n{HOST}#terminal length 0\n")
    trailer = f"{HOST}#exit\nConnection to {f.ip} closed.\n</run>\n"
    fixed_blocks = [b.replace(HOST, f.hostname) for b in _evidence(rng, f) + [header, trailer]]
    *evidence, header, trailer = fixed_blocks
    grow = len(f.hostname) - len(HOST)

    def cost(text: str, nbytes: int, hosts: int, newlines: int) -> int:
        return nbytes + hosts * grow + (newlines if f.crlf else 0)

    fixed = sum(cost(b, len(b.encode("utf-8")), 0, b.count("\n")) for b in fixed_blocks)
    budget = max(0, size - fixed)
    # Each command's output lands at its own depth of the padding, in run order.
    if depths is None:
        depths = sorted(rng.random() for _ in evidence)
    cuts = [int(d * budget) for d in depths] + [budget]
    parts = [header]
    written = 0
    for cut, block in zip(cuts, evidence + [trailer]):
        while written < cut:
            entry = rng.choice(pool)
            n = cost(*entry)
            # Take the block only if that lands nearer the cut than stopping.
            if written + n - cut > cut - written:
                break
            parts.append(entry[0])
            written += n
        parts.append(block)
    text = "".join(parts).replace(HOST, f.hostname)
    if f.crlf:
        text = text.replace("\n", "\r\n")
    return text.encode("utf-8").replace(IAC.encode(), IAC_BYTES)


def make_log(path: str, size: int = 10 * 1024 * 1024, seed: int = 1) -> ApFacts:
    """Write one AP log of about `size` bytes to `path`; return its facts.

    The evidence is spread through the whole file, the integrity output
    close to its end, so extractors that stop at their first marker still
    walk most of the lines.
    """
    rng = random.Random(seed)
    pool = _noise_pool(rng, 600)
    facts = _facts(rng, path, 0)
    data = _assemble(rng, facts, size, pool, depths=[0.15, 0.35, 0.55, 0.75, 0.97])
    with open(path, "wb") as out:
        out.write(data)
    facts.size = len(data)
    return facts


def make_site(directory: str, aps: int, size: int, seed: int = 1) -> list[ApFacts]:
    """Write `aps` AP logs of about `size` bytes each into `directory`."""
    rng = random.Random(seed)
    pool = _noise_pool(rng, 1500)
    os.makedirs(directory, exist_ok=True)
    site = []
    for index in range(aps):
        facts = _facts(rng, "", index)
        facts.path = os.path.join(directory, facts.hostname + ".log")
        data = _assemble(rng, facts, size, pool, depths=None)
        with open(facts.path, "wb") as out:
            out.write(data)
        facts.size = len(data)
        site.append(facts)
    return site


if __name__ == "__main__":
    import argparse
    import tempfile

    parser = argparse.ArgumentParser(description="write a synthetic site of AP logs")
    parser.add_argument("directory", nargs="?", help="target folder (default: a new temporary one)")
    parser.add_argument("--aps", type=int, default=20)
    parser.add_argument("--size", type=int, default=200 * 1024, help="bytes per log")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    target = args.directory or tempfile.mkdtemp(prefix="quarnel-site-")
    made = make_site(target, args.aps, args.size, args.seed)
    print(f"{len(made)} logs, {sum(f.size for f in made)} bytes in {target}")
