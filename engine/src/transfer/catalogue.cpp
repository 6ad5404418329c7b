#include "engine/src/transfer/catalogue.hpp"

#include <algorithm>
#include <utility>

#include "engine/src/node_tables.hpp"

namespace tarnu {
namespace {

constexpr std::string_view kSequenceTable = "sqlite_sequence";

// The match is exact and case-sensitive, so "integer", "INT" or "VARCHAR" give nullopt, which
// describe_table turns into an invalid-input error.
std::optional<JsonType> json_type_of(std::string_view declared) {
  if (declared == "INTEGER") return JsonType::kInteger;
  if (declared == "REAL") return JsonType::kNumber;
  if (declared == "TEXT") return JsonType::kString;
  if (declared == "BLOB") return JsonType::kBase64;
  return std::nullopt;
}

// One row of pragma_table_info, and its primary-key position (0: not in it).
struct ColumnInfo {
  ColumnSpec spec;
  // SQLite's pk column gives the 1-based position within a composite key, so a key of two columns
  // has positions 1 and 2.
  std::int64_t key_position = 0;
};

}  // namespace

// Phrases with their article, put into messages such as "expected an integer or null". The last
// return is reached only for a value outside the four enumerators.
std::string_view json_type_name(JsonType type) {
  switch (type) {
    case JsonType::kInteger:
      return "an integer";
    case JsonType::kNumber:
      return "a number";
    case JsonType::kString:
      return "a string";
    case JsonType::kBase64:
      return "a base64 string";
  }
  return "a value";
}

Result<TableSpec> describe_table(Connection& db, std::string_view table) {
  TableSpec spec{std::string(table), {}, {}};
  // SQLite's own table declares no column types: its names are texts and its
  // counters integers, and a table has at most one row.
  if (table == kSequenceTable) {
    // Neither column is nullable or has a default, so a sqlite_sequence table line must name both
    // name and seq.
    spec.columns = {{"name", JsonType::kString, false, false}, {"seq", JsonType::kInteger, false, false}};
    spec.key = {"name"};
    return spec;
  }
  // The table name is bound as ?1. An unknown table yields no rows rather than an error, which the
  // check after the query catches. "notnull" is quoted because it is an SQL keyword, and
  // dflt_value IS NOT NULL reduces the default to 0 or 1.
  TARNU_ASSIGN_OR_RETURN(
      std::vector<ColumnInfo> infos,
      db.query_all("SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?1) ORDER BY cid",
                   [&](const Row& row) -> Result<ColumnInfo> {
                     ColumnInfo info;
                     std::string declared;
                     std::int64_t not_null = 0;
                     std::int64_t has_default = 0;
                     TARNU_TRY(row.read_all(info.spec.name, declared, not_null, has_default, info.key_position));
                     const std::optional<JsonType> type = json_type_of(declared);
                     if (!type.has_value()) {
                       return std::unexpected(TarnuError::invalid_input(
                           "table " + std::string(table) + ": column " + info.spec.name + " has the type " + declared +
                           ", which the export format does not carry"));
                     }
                     info.spec.type = *type;
                     // An INTEGER PRIMARY KEY is the row id: never NULL, and
                     // chosen by SQLite when left out.
                     info.spec.nullable = not_null == 0 && info.key_position == 0;
                     // A column may be left out of a file if it is nullable, declares a default,
                     // or is an integer key column. For example, "id INTEGER PRIMARY KEY" with pk
                     // 1 may be left out, but a TEXT key without a default may not.
                     info.spec.has_default = info.spec.nullable || has_default != 0 ||
                                             (info.key_position != 0 && *type == JsonType::kInteger);
                     return info;
                   },
                   table));
  if (infos.empty()) return std::unexpected(TarnuError::invalid_input("the schema has no table " + std::string(table)));
  // These are pointers into infos, so infos must not change size while they are in use. They are
  // read at the push_back below, before the specs are moved out.
  std::vector<const ColumnInfo*> key;
  for (const ColumnInfo& info : infos) {
    if (info.key_position != 0) key.push_back(&info);
  }
  // Sorting by key position turns columns a (pk 2) and b (pk 1) into the key {b, a}, which is the
  // order the exporter uses in ORDER BY.
  std::ranges::sort(key, {}, &ColumnInfo::key_position);
  for (const ColumnInfo* info : key) spec.key.push_back(info->spec.name);
  // This must come after the key names are copied, because it moves the names out of infos.
  for (ColumnInfo& info : infos) spec.columns.push_back(std::move(info.spec));
  TARNU_ASSIGN_OR_RETURN(const std::int64_t counted,
                         db.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                                      "name = ?1 AND upper(sql) LIKE '%AUTOINCREMENT%'",
                                                      table));
  // Only a key of one column can be counted, so a composite key is never counted even when the
  // CREATE text matches.
  spec.counted = counted != 0 && spec.key.size() == 1;
  return spec;
}

// A linear search by name. The pointer stays valid while the TableSpec lives and its columns are
// unchanged; it is nullptr when no column matches.
const ColumnSpec* find_column(const TableSpec& table, std::string_view name) {
  const auto found = std::ranges::find(table.columns, name, &ColumnSpec::name);
  return found == table.columns.end() ? nullptr : &*found;
}

// Each embedded double quote is doubled, so a"b becomes "a""b" and an empty name becomes "".
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// Text that from_str<NodeKind> does not parse gives nullopt; otherwise this is the table that
// node_table_of lists for that kind.
std::optional<std::string_view> node_table(std::string_view kind) {
  const std::optional<NodeKind> found = from_str<NodeKind>(kind);
  if (!found.has_value()) return std::nullopt;
  return node_table_of(*found).table;
}

// Each node reference of the table adds one AND group, and each group is an OR over every node
// kind: the kind column equals that kind's text and its table holds a row with that id. Links have
// two references, so the result is " WHERE (...) AND (...)". A row whose kind text matches no kind
// fails every alternative and is dropped. A table without node references gets "", so all of its
// rows are kept.
std::string live_rows_condition(std::string_view table) {
  std::string condition;
  for (const NodeReference& reference : kNodeReferences) {
    if (reference.table != table) continue;
    std::string any_kind;
    for (const NodeTable& node : kNodeTables) {
      if (!any_kind.empty()) any_kind += " OR ";
      // The id column is qualified with the outer table's name because the subquery aliases the
      // node table as n, and it must read the outer row.
      any_kind += "(" + quote_identifier(reference.kind_column) + " = '" + std::string(as_str(node.kind)) +
                  "' AND EXISTS (SELECT 1 FROM " + quote_identifier(node.table) +
                  " AS n WHERE n.id = " + quote_identifier(table) + "." + quote_identifier(reference.id_column) + "))";
    }
    condition += (condition.empty() ? " WHERE (" : " AND (") + any_kind + ")";
  }
  return condition;
}

// "to" is NULL when a key refers to the target's primary key without naming it, and is then
// reported as rowid. Ordering by id and seq keeps the columns of a composite key next to each
// other, each as its own entry.
Result<std::vector<ForeignKey>> foreign_keys(Connection& db, std::string_view table) {
  return db.query_all(
      "SELECT \"from\", \"table\", coalesce(\"to\", 'rowid') FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
      [](const Row& row) -> Result<ForeignKey> {
        ForeignKey key;
        TARNU_TRY(row.read_all(key.column, key.target, key.target_column));
        return key;
      },
      table);
}

}  // namespace tarnu
