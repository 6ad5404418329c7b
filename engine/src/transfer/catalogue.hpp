// What an export file carries: the tables, in file order, and each column's
// JSON form, read from the schema itself so that a column added to the
// schema is carried without a second list to keep in step. Shared by the
// exporter and the importer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// The tables a file carries, in the order it carries them. A table comes
// after those its rows refer to where the references allow (categories and
// semantic nodes refer to each other both ways); the counters of
// AUTOINCREMENT (sqlite_sequence) come last, once every id is in place.
inline constexpr std::array<std::string_view, 12> kExportedTables = {
    "episodes",   "reviewed_episodes", "categories", "semantic_nodes", "conflicts",      "preferences",
    "impressions", "embeddings",       "links",      "node_strengths", "tombstones",     "sqlite_sequence"};

// The tables of the schema that are derived from the exported ones and
// rebuilt by the triggers while a file is loaded: the two full-text indexes
// (with their FTS5 shadow tables, named after them) and the change counters
// of the embeddings and the turns that the in-memory copies read.
inline constexpr std::array<std::string_view, 4> kDerivedTables = {"episodes_fts", "knowledge_fts",
                                                                  "embedding_changes", "episode_changes"};

// The JSON form of a column's values: an integer, a number (shortest
// round-trip text), a string, or a blob as padded base64.
enum class JsonType { kInteger, kNumber, kString, kBase64 };

std::string_view json_type_name(JsonType type);

struct ColumnSpec {
  std::string name;
  JsonType type = JsonType::kInteger;
  bool nullable = false;     // NULL allowed (JSON null)
  bool has_default = false;  // may be left out of a file: NULL allowed or a declared default
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;  // in the schema's order
  std::vector<std::string> key;     // the primary key's columns: the order of the rows
  // Whether the table's ids are handed out by a counter in sqlite_sequence
  // (AUTOINCREMENT): its key is then the one integer column `key[0]`.
  bool counted = false;
};

// The description of `table`, one of kExportedTables, from the schema of
// `db`. A column whose declared type is none of INTEGER, REAL, TEXT and BLOB
// is the invalid-input error "table {t}: column {c} has the type {type},
// which the export format does not carry".
Result<TableSpec> describe_table(Connection& db, std::string_view table);

// The column of `table` named `name`, if there is one.
const ColumnSpec* find_column(const TableSpec& table, std::string_view name);

// An SQL identifier in double quotes.
std::string quote_identifier(std::string_view name);

// A column that names a node by a kind text and an id (no foreign key can
// say that): the importer checks that the node exists.
struct NodeReference {
  std::string_view table;
  std::string_view kind_column;
  std::string_view id_column;
};
inline constexpr std::array<NodeReference, 4> kNodeReferences = {{
    {"embeddings", "node_type", "node_id"},
    {"links", "source_type", "source_id"},
    {"links", "target_type", "target_id"},
    {"node_strengths", "node_type", "node_id"},
}};

// The table whose rows a node kind text names ("episode": episodes, ...),
// or absent for any other text.
std::optional<std::string_view> node_table(std::string_view kind);

// The condition (" WHERE ...", or empty) that keeps the rows of `table`
// whose node references name existing nodes. Files written by older builds,
// and the pruning of faded preferences before it took their rows along,
// left vectors, links and strength rows naming nodes that are gone: nothing
// reads them, and an import would refuse them.
std::string live_rows_condition(std::string_view table);

// The foreign keys the schema declares on `table`: a column and the table
// and column it refers to.
struct ForeignKey {
  std::string column;
  std::string target;
  std::string target_column;
};
Result<std::vector<ForeignKey>> foreign_keys(Connection& db, std::string_view table);

}  // namespace tarnu
