// The PostgreSQL client library, loaded when a server store is first
// opened rather than when the command starts: libpq brings some twenty
// libraries of its own (TLS, Kerberos, LDAP, SASL), and a run that records
// into a file, or records nothing, should not pay for loading and
// relocating them.  The engine calls libpq through this one table alone.
#pragma once

#include <libpq-fe.h>

namespace quarnel::store {

// Every libpq function the engine uses, by its own name.
#define QUARNEL_PQ_FUNCTIONS(X)                                                                              \
    X(PQconnectdbParams) X(PQsetNoticeProcessor) X(PQconninfo) X(PQconninfoFree) X(PQstatus)                  \
    X(PQerrorMessage) X(PQfinish) X(PQreset) X(PQserverVersion) X(PQexec) X(PQexecParams) X(PQresultStatus)   \
    X(PQresultErrorField) X(PQresultErrorMessage) X(PQclear) X(PQntuples) X(PQgetisnull) X(PQgetvalue)        \
    X(PQgetlength) X(PQputCopyData) X(PQputCopyEnd) X(PQgetResult)

struct ClientLibrary {
#define QUARNEL_PQ_MEMBER(name) decltype(&::name) name;
    QUARNEL_PQ_FUNCTIONS(QUARNEL_PQ_MEMBER)
#undef QUARNEL_PQ_MEMBER
};

// The table, resolved on the first call and kept for the process (any
// thread may make the first call).  StoreError::cannot_open, on every call,
// when the library cannot be loaded or lacks a function: the loader's own
// words, control characters escaped.
const ClientLibrary& client_library();

}  // namespace quarnel::store
