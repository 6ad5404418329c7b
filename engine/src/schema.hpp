// The database file format: tables, indexes, the full-text index and its
// triggers, the connection settings, the schema version and the migrations
// from older layouts; opening plain and in-memory databases; tombstones.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// The layout this code writes; kept in the database's user_version.
inline constexpr std::int32_t kSchemaVersion = 7;

// The creation script of a new database, run as one batch.
extern const std::string_view kCreateSchema;

// Opens (creating if missing) the database file at `path` and runs init_db.
// A failing init_db closes the connection before its error is returned.
Result<Connection> open_db(std::string_view path);

// A private, non-persistent database: open_db(":memory:").
Result<Connection> open_memory_db();

// Applies the connection settings (WAL journal, foreign keys, synchronous
// NORMAL) and brings the schema to kSchemaVersion: a new database gets the
// whole creation script, an older one its migrations, and every database is
// stamped with kSchemaVersion (a newer one is stamped back). Reading the
// version, creating or migrating, and stamping are one immediate transaction:
// processes opening one file at once create or migrate it once, and a failed
// migration changes nothing.
Status init_db(Connection& db);
inline Status initialize(Connection& db) { return init_db(db); }

// Migrates a database at `version` (1 to 6; anything lower is treated as 1)
// to the current layout. The first failing step ends the migration; earlier
// steps stay applied. Does not touch user_version.
Status run_migrations(Connection& db, std::int32_t version);

// Records that node (`node_kind`, `node_id`) was deleted, stamped with now.
Status record_tombstone(Connection& db, std::string_view node_kind, std::int64_t node_id,
                        std::optional<std::string_view> reason);

}  // namespace tarnu
