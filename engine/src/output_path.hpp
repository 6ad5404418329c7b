// Where a memory may write a file of its own making (a backup, an export, a
// page): never over the memory's database or the files SQLite keeps beside
// it, and never where SQLite would take the file for another database's.
#pragma once

#include <string_view>

#include "engine/src/error.hpp"

namespace tarnu {

// The suffixes of the files SQLite keeps beside a database file: its
// write-ahead log, the log's shared-memory index and its rollback journal.
inline constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Checks `path` as the destination of a file that the memory whose database
// file is `memory_file` (empty for an in-memory memory) is about to write.
// `what` names the file in the messages ("backup", "export", "page").
//
// Refused, as the invalid-input error:
//   - "{what} path must not be empty", "... must not contain a NUL character";
//   - "{what} destination {path} is a directory";
//   - "{what} destination {path} is the memory's own file", for the database
//     file or any of its companions, however `path` spells it: relative or
//     absolute, through "..", a symbolic link or another hard link (files
//     that exist are compared by identity, names that do not yet exist by the
//     identity of their directory and their name);
//   - "{what} destination {path} would take the place of the {suffix} file of
//     the database {stem}", for the companion name of any other file that
//     exists: SQLite would read the new file as that database's log or
//     journal (and apply it, or delete it).
Status check_output_path(std::string_view memory_file, std::string_view path, std::string_view what);

}  // namespace tarnu
