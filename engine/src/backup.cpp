#include "engine/src/backup.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "engine/src/output_path.hpp"
#include "engine/src/replacement_file.hpp"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// The name under which the copy of a plain source is attached to it while
// sqlcipher_export fills it.
constexpr std::string_view kExportSchema = "tarnu_backup";

TarnuError invalid(std::string text) { return TarnuError::invalid_input(std::move(text)); }

TarnuError file_error(std::string message) { return TarnuError::database("backup", std::move(message)); }

Status check_destination(const Connection& source, std::string_view path, std::optional<std::string_view> new_key) {
  TARNU_TRY(check_output_path(source.filename(), path, "backup"));
  if (new_key.has_value() && new_key->empty()) return std::unexpected(invalid("new_key must not be empty"));
  const std::string shown(path);
  std::error_code error;
  // SQLite would take a -wal or -journal file beside the destination for
  // the copy's own, and apply it over the copy on the next open.
  for (const char* suffix : {"-wal", "-journal"}) {
    if (fs::exists(fs::path(shown + suffix), error)) {
      return std::unexpected(invalid("backup destination " + shown + " has " + shown + suffix +
                                     " beside it: the database there is open or was not closed cleanly; "
                                     "close it, or choose another path"));
    }
  }
  return ok();
}

// The online backup into `file`, opened under `key` when given.
Status copy_pages(Connection& source, const std::string& file, std::optional<std::string_view> key) {
  TARNU_ASSIGN_OR_RETURN(Connection copy, Connection::open(file));
  if (key.has_value()) TARNU_TRY(copy.key(*key));
  TARNU_TRY(source.backup_to(copy));
  // Read back under the copy's key: a copy that cannot be read is a failure
  // here, not a surprise on the day it is needed.
  TARNU_TRY(copy.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master"));
  return ok();
}

// Detaches the export's schema from the source when it goes away.
struct Detach {
  Connection& source;
  ~Detach() { (void)source.execute_batch("DETACH DATABASE tarnu_backup"); }
};

// A plain source exported into the encrypted `file`. The online backup
// cannot write plain pages into an encrypted file; sqlcipher_export copies
// the schema and the rows instead. It runs in one deferred transaction of
// the source, so every table is read from the same committed state while
// other connections go on writing.
Status export_encrypted(Connection& source, const std::string& file, std::string_view key) {
  {
    // The passphrase is bound, never part of the statement's text, and the
    // statement is finalised here rather than cached with the key bound.
    TARNU_ASSIGN_OR_RETURN(
        Statement attach,
        source.prepare_uncached("ATTACH DATABASE ?1 AS " + std::string(kExportSchema) + " KEY ?2"));
    TARNU_TRY(attach.bind_all(file, key));
    TARNU_TRY(attach.run());
  }
  const Detach detach{source};
  return transact(
      source,
      [](Connection& db) -> Status {
        TARNU_TRY(db.execute("SELECT sqlcipher_export(?1)", kExportSchema));
        // The export copies schema and rows, not the header's version
        // stamp, without which the copy would read as a new database.
        TARNU_ASSIGN_OR_RETURN(const std::int64_t version, db.query_value<std::int64_t>("PRAGMA main.user_version"));
        return db.execute_batch("PRAGMA " + std::string(kExportSchema) + ".user_version = " + std::to_string(version));
      },
      TransactionMode::kDeferred);
}

}  // namespace

Status backup_database(Connection& source, std::optional<std::string_view> source_key, std::string_view path,
                       std::optional<std::string_view> new_key) {
  TARNU_TRY(check_destination(source, path, new_key));
  const fs::path destination(path);
  TARNU_ASSIGN_OR_RETURN(ReplacementFile copy, ReplacementFile::create(destination, "backup", file_error));
  if (new_key.has_value() && !source_key.has_value()) {
    TARNU_TRY(export_encrypted(source, copy.path(), *new_key));
  } else {
    TARNU_TRY(copy_pages(source, copy.path(), new_key.has_value() ? new_key : source_key));
  }
  return copy.move_to(destination);
}

}  // namespace tarnu
