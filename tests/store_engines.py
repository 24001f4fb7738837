"""The run store engines the store's tests run against, behind one fixture.

``store_engine`` yields a fresh, empty store of one engine: ``db`` is the
value for ``--db``, ``shown`` that value as messages show it (a password
masked), ``kind`` names the engine, and ``rows(sql)`` reads rows
back with the engine's own client (never the command), for the checks of
what a run left stored, and ``execute(sql, params)`` changes them (a run's
host or start, as another host or another day would have recorded them).  The query tests take this fixture, so the same
runs give the same answers from every engine.
"""

import json
import sqlite3
from dataclasses import dataclass

import pyzstd


@dataclass
class SqliteEngine:
    path: object
    kind: str = "sqlite"

    @property
    def db(self):
        return str(self.path)

    @property
    def shown(self):
        """The --db value as the command's messages show it."""
        return str(self.path)

    def rows(self, sql, params=()):
        con = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()

    def execute(self, sql, params=()):
        """Changes rows with the engine's own client, for what a test cannot
        make the command record (another collecting host, an older run)."""
        con = sqlite3.connect(self.path)
        try:
            with con:
                con.execute(sql, params)
        finally:
            con.close()


# An AP's log, whole: the SQLite engine keeps a log under the run's
# directory by its path below it.
AP_FILE = "CASE WHEN substr(ap.file, 1, 1) = '/' THEN ap.file ELSE run.site_dir || '/' || ap.file END"


@dataclass
class PostgresEngine:
    server: object
    dbname: str
    kind: str = "postgresql"

    @property
    def db(self):
        return self.server.uri(self.dbname)

    @property
    def shown(self):
        """The --db value as the command's messages show it."""
        return self.server.uri(self.dbname).replace(f":{self.server.password}@", ":***@")

    def rows(self, sql, params=()):
        return self.server.query(self.dbname, sql, params)

    def execute(self, sql, params=()):
        """As SqliteEngine.execute; the same "?" placeholders."""
        with self.server.connect(self.dbname) as c:
            c.execute(sql.replace("?", "%s"), params)


def make_engine(kind, tmp_path, server=None):
    if kind == "sqlite":
        return SqliteEngine(tmp_path / "runs.db")
    if kind == "postgresql":
        return PostgresEngine(server, server.new_database())
    raise ValueError(f"no store engine {kind!r}")


def pack_evidence(entries):
    """A block's raw bytes from its APs' evidence texts (bytes, or None)."""
    raw = bytearray()
    for e in entries:
        if e is None:
            raw += (0xFFFFFFFF).to_bytes(4, "little")
        else:
            raw += len(e).to_bytes(4, "little") + e
    return bytes(raw)


def evidence_of(engine, run_id):
    """A run's evidence per AP in row order, unpacked from its blocks: per AP
    a 4-byte little-endian length and that much JSON, 0xFFFFFFFF for none."""
    out = []
    blocks = engine.rows("SELECT first_row, aps, raw_bytes, data FROM evidence"
                         f" WHERE run_id = {int(run_id)} ORDER BY first_row")
    for first_row, aps, raw_bytes, data in blocks:
        assert first_row == len(out) + 1
        raw = pyzstd.decompress(bytes(data))
        assert len(raw) == raw_bytes
        at = 0
        for _ in range(aps):
            n = int.from_bytes(raw[at:at + 4], "little")
            at += 4
            if n == 0xFFFFFFFF:
                out.append(None)
                continue
            out.append(json.loads(raw[at:at + n]))
            at += n
        assert at == len(raw)
    return out
