// How the run store says that it cannot do what it was asked: one error
// type for every engine, its kind deciding the command's exit status and its
// text a fragment that follows the --db value in a message ("--db FILE: is
// locked by another process").  The text never holds a password.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quarnel::store {

class StoreError : public std::runtime_error {
public:
    enum Kind : std::uint8_t {
        cannot_open,  // the file cannot be created or opened; the server cannot be reached or refused the login
        not_sqlite,   // not a database file at all, or a damaged one (also: tables missing)
        foreign,      // a database, but not one of ours (or no run recorded in it)
        too_new,      // ours, from a newer tool
        busy,         // another process held the lock past the wait
        read_only,
        missing,      // a query on a database that does not exist
        not_built,    // an engine this build of the command does not have
        lost,         // the connection went away while in use
        unsure,       // the connection went away while the server committed: the outcome is not known
        other,
    };
    StoreError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace quarnel::store
