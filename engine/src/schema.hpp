// The database file format: tables, indexes, the full-text index and its
// triggers, the connection settings, the schema version and the migrations
// from older layouts; opening plain and in-memory databases.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// The layout this code writes; kept in the database's user_version.
inline constexpr std::int32_t kSchemaVersion = 9;

// Opens (creating if missing) the database file at `path` and runs init_db.
// A failing init_db closes the connection before its error is returned.
Result<Connection> open_db(std::string_view path);

// A private, non-persistent database: open_db(":memory:").
Result<Connection> open_memory_db();

// Brings the connection and the file to what this build expects. The schema
// version is read first, before anything is written:
//   - newer than kSchemaVersion: the invalid-input error "the database has
//     schema version {v}, newer than this build's {kSchemaVersion}: open it
//     with a newer tarnu", and not a byte of the file changes;
//   - kSchemaVersion: the connection settings (WAL journal, foreign keys,
//     synchronous NORMAL) and the full-text scoring functions of the
//     connection (register_fts_functions), nothing else; a file already in
//     WAL is opened without a single write;
//   - older, or 0 (a new, empty database): the settings, then, in one
//     immediate transaction, the version read again (another process may
//     have created or migrated the file meanwhile, or a newer build stamped
//     it), the whole layout or the migrations, and the stamp kSchemaVersion.
//     Processes opening one file at once create or migrate it once, and a
//     failed migration changes nothing.
Status init_db(Connection& db);
inline Status initialize(Connection& db) { return init_db(db); }

// Migrates a database at `version` (1 to 8; anything lower is treated as 1)
// to the current layout: adds the columns its tables lack, then every table,
// index, trigger and full-text index it lacks, keeping every row; a full-text
// index it creates is built over the rows present. The first failing step
// ends the migration; earlier steps stay applied. Does not touch
// user_version.
Status run_migrations(Connection& db, std::int32_t version);

}  // namespace tarnu
