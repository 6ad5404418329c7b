// Export and import of a whole memory as one JSON Lines file: every base
// table, row by row, in a fixed order, so that a memory exported, imported
// into an empty memory and exported again gives the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// The first line's format name, and the version of the line structure this
// build writes and reads.
inline constexpr std::string_view kExportFormatName = "tarnu-memory";
inline constexpr std::int64_t kExportFormatVersion = 1;

// The largest id a file may give a row of a table whose ids come from a
// counter, and the largest counter it may set: 2^62 - 2^32. The full-text
// index of knowledge numbers a node 2 * id and a preference 2 * id + 1, which
// must stay within 64 bits, and a memory loaded from a file must still have
// room to grow (about four billion ids) before it meets that bound.
inline constexpr std::int64_t kMaxImportedId = (std::int64_t{1} << 62) - (std::int64_t{1} << 32);

// Told now and then of the work done: rows written of all rows (export),
// bytes read of the file's size (import); and once at the end with
// done == total. A failure stops the run with that failure.
using TransferProgress = std::function<Status(std::uint64_t done, std::uint64_t total)>;

// Writes every row of the memory to the file at `path` and returns the
// number of lines written. All rows come from one read transaction, so the
// file is one consistent state of the memory while other connections write.
// The lines go to a new temporary file beside `path` (readable by its owner
// only), which is renamed over `path` only once complete; any failure (of
// the file, of the database, of `progress`) removes it and leaves `path` as
// it was.
//
// Errors: the invalid-input error of check_output_path (output_path.hpp)
// for a destination that is the memory's own file or one of its companions,
// a directory, or another database's companion name; the serialization
// error "cannot write {path}: {reason}" for the file; a database error; a value the format cannot carry (a non-finite
// number, a value whose type is not its column's declared type) is the
// invalid-input error naming the table, the row's key and the column.
Result<std::uint64_t> export_memory(Connection& db, const std::string& path, const TransferProgress& progress = {});

// Loads the file at `path`, written by export_memory, into the memory of
// `db`, which must hold no row in any exported table, and returns the
// number of lines read. Everything happens in one immediate transaction:
// any failure leaves the memory as it was. The full-text indexes and the
// change counter of the embeddings are brought up to date by the schema's
// triggers as the rows go in.
//
// Errors:
//   - the invalid-input error "import needs an empty memory: table {t}
//     holds rows" for a memory that holds anything;
//   - the invalid-input error "line {n}: {what}" for a file that is not a
//     complete, valid export: a line that is not one JSON value, an unknown
//     format, format version or newer schema version, an unknown or repeated
//     table or column, a table out of order, a value of the wrong type, text
//     that is not valid UTF-8 (raw bytes, an overlong form, an encoded or
//     escaped lone surrogate), an id or counter outside 1 (0 for a counter)
//     to kMaxImportedId, a row
//     count that differs from the one announced, a missing end line or
//     anything after it, a row the schema refuses (a repeated id), a
//     reference to a row that the file does not hold;
//   - the serialization error "cannot read {path}: {reason}" for the file;
//   - a database error, or the failure of `progress`.
Result<std::uint64_t> import_memory(Connection& db, const std::string& path, const TransferProgress& progress = {});

}  // namespace tarnu
