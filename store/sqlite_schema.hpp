// The SQLite engine's file: how it is recognised as ours, made, brought
// forward and set up for durable recording.
#pragma once

#include <memory>
#include <string>

#include "store/db.hpp"
#include "store/store.hpp"

namespace quarnel::store {

// PRAGMA application_id of every database of ours ("QRNL"); the schema
// version is PRAGMA user_version.
inline constexpr std::int32_t kApplicationId = 0x51524e4c;

// Opens the file for `access`.  For recording it is created with its tables
// on first use (`created` is then set), brought forward from an older
// version and proved writable, all before any analysis.
std::unique_ptr<Db> open_sqlite(const std::string& path, Access access, int wait_ms, bool& created);

// Removes the database file and the files SQLite keeps beside it, for a
// store this process created and could not use.
void remove_database_files(const std::string& path);

}  // namespace quarnel::store
