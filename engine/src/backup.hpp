// Copies of a database taken while it is in use: the whole file, one
// committed state of it, written beside its destination and moved into place
// only when complete.
#pragma once

#include <optional>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// Writes a copy of database "main" of `source` to the file `path`, replacing
// a file already there, while other connections (threads, processes) go on
// writing the source. The copy is one committed state of the source and a
// self-contained file: it needs no -wal or -journal file beside it.
//
// `source_key` is the passphrase the source was opened with, absent for a
// plain source. The copy is
//   - plain, of a plain source without `new_key`;
//   - under `source_key`, of an encrypted source without `new_key`;
//   - under `new_key` otherwise (a plain source becomes an encrypted copy).
// Every copy but the last is taken with SQLite's online backup; a plain
// source is exported into an encrypted copy by SQLCipher's sqlcipher_export,
// inside one read transaction, with the new passphrase bound as a parameter.
//
// The copy is written to a new file beside `path` (same directory, a name
// starting with "." and the file name) and renamed over `path` once it is
// complete and synced, so a failure leaves no partial file and no existing
// file changed. Invalid input, with nothing written:
//   - "backup path must not be empty", "backup path must not contain a NUL
//     character", "new_key must not be empty";
//   - "backup destination {path} is a directory";
//   - "backup destination {path} is the memory's own file" (also its -wal,
//     -shm or -journal file);
//   - "backup destination {path} has {path}-wal beside it: ..." (or
//     -journal): the file there is open elsewhere or was not closed cleanly,
//     and SQLite would apply that file to the copy.
// A failure to create, write, sync or rename the file is a database error
// with the operation text "backup" naming the path and the system's reason;
// a failure of the copy itself is the library's error.
Status backup_database(Connection& source, std::optional<std::string_view> source_key, std::string_view path,
                       std::optional<std::string_view> new_key);

}  // namespace tarnu
