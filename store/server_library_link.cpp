// Deliberately empty: this file is the whole of libquarnel-pq.so, a shared
// object whose only content is its dependency on the PostgreSQL client
// library.  The command loads it, when a server store is opened, from a
// place fixed beside its own location in an installed wheel; the wheel's
// repair gives it a search path to the wheel's own copy of libpq (and of
// what libpq needs), which it would not bundle at all for a command that
// no longer names libpq among its dependencies.  See server_library.cpp.
