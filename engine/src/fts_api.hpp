// FTS5's extension interface of a connection, for the units that extend or
// borrow from FTS5 (its scoring functions, its tokenizer). Together with
// db.cpp they are the only units that speak SQLite's C interface.
#pragma once

#include <sqlite3.h>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// The FTS5 interface of `db`, which lives as long as the connection. Fails
// when the library has no FTS5, or one older than version 3 (the first with
// xQueryToken, which the scoring needs).
Result<fts5_api*> fts5_interface(Connection& db);

// A status of FTS5's own calls as an error value.
Status fts_status(int rc);

}  // namespace tarnu
