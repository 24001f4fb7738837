"""The run store engines the store's tests run against, behind one fixture.

``store_engine`` yields a fresh, empty store of one engine: ``db`` is the
value for ``--db``, ``kind`` names the engine, and ``rows(sql)`` reads rows
back with the engine's own client (never the command), for the checks of
what a run left stored.  The query tests take this fixture, so the same
runs give the same answers from every engine.
"""

import sqlite3
from dataclasses import dataclass


@dataclass
class SqliteEngine:
    path: object
    kind: str = "sqlite"

    @property
    def db(self):
        return str(self.path)

    def rows(self, sql, params=()):
        con = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()


@dataclass
class PostgresEngine:
    server: object
    dbname: str
    kind: str = "postgresql"

    @property
    def db(self):
        return self.server.uri(self.dbname)

    def rows(self, sql, params=()):
        return self.server.query(self.dbname, sql, params)


def make_engine(kind, tmp_path, server=None):
    if kind == "sqlite":
        return SqliteEngine(tmp_path / "runs.db")
    if kind == "postgresql":
        return PostgresEngine(server, server.new_database())
    raise ValueError(f"no store engine {kind!r}")
