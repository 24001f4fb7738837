// The PostgreSQL engine's tables: how a database is recognised as ours, made
// and brought forward.
#pragma once

#include "store/server_conn.hpp"
#include "store/store.hpp"

namespace quarnel::store {

// The advisory lock every recorder takes to create or bring the tables
// forward ("QRNL"), so that two hosts doing it at once take turns.
inline constexpr long long kSchemaLockKey = 0x51524e4c;

// Readies the connection's database for `access`: for recording, the
// tables are created on first use and brought forward, under the advisory
// lock (waited for up to `wait_ms`), and the login is proved able to write
// them; for reading they must be there.  A StoreError (foreign, too_new,
// missing, read_only, busy) otherwise, before any analysis.
void ready_server_schema(PgConn& conn, Access access, int wait_ms);

}  // namespace quarnel::store
