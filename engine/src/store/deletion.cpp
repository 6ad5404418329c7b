#include "engine/src/store/deletion.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "engine/src/node_tables.hpp"
#include "engine/src/store/tombstones.hpp"

namespace tarnu {
namespace {

// Ids bound per statement. SQLite refuses more than 32766 parameters in one
// statement; a few hundred keeps each statement small while the
// per-statement cost stays negligible next to the rows it deletes.
constexpr std::size_t kChunkSize = 500;

// "(?,?,...,?)" with one "?" per id. Unnumbered placeholders take the next
// free index, so after a "?1" they start at 2.
std::string placeholder_list(std::size_t count) {
  std::string list = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += '?';
  }
  list += ')';
  return list;
}

// Runs `sql` with `kind` bound as ?1 when given and the ids bound after it,
// and returns how many rows it deleted. The text depends on the chunk's
// length, so it is prepared outside the statement cache.
Result<std::uint32_t> delete_listed(Connection& db, const std::string& sql, std::optional<std::string_view> kind,
                                    std::span<const std::int64_t> ids) {
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare_uncached(sql));
  int index = 1;
  if (kind.has_value()) TARNU_TRY(stmt.bind(index++, *kind));
  for (const std::int64_t id : ids) TARNU_TRY(stmt.bind(index++, id));
  TARNU_ASSIGN_OR_RETURN(int deleted, stmt.run());
  return static_cast<std::uint32_t>(deleted);
}

// What a chunk deletes after the node rows, and where each count goes. Links
// go by source, then by target: a link between two deleted nodes is gone by
// the time the second statement (or a later chunk) looks for it, so it is
// counted once.
struct CascadeDelete {
  std::string_view head;  // the statement up to its "(?,?,...)" list
  std::uint32_t Deletion::*count;
};
constexpr CascadeDelete kCascade[] = {
    {"DELETE FROM embeddings WHERE node_type = ?1 AND node_id IN ", &Deletion::embeddings},
    {"DELETE FROM links WHERE source_type = ?1 AND source_id IN ", &Deletion::links},
    {"DELETE FROM links WHERE target_type = ?1 AND target_id IN ", &Deletion::links},
    {"DELETE FROM node_strengths WHERE node_type = ?1 AND node_id IN ", &Deletion::strengths},
};

// Deletes one chunk: the node rows first, then what hangs on them, adding to
// `deleted`.
Status delete_chunk(Connection& db, NodeKind kind, std::span<const std::int64_t> ids, Deletion& deleted) {
  const NodeTable& nodes = node_table_of(kind);
  const std::string list = placeholder_list(ids.size());
  const std::string node_rows = "DELETE FROM " + std::string(nodes.table) + " WHERE id IN " + list;
  TARNU_ASSIGN_OR_RETURN(const std::uint32_t rows, delete_listed(db, node_rows, std::nullopt, ids));
  deleted.rows += rows;
  for (const CascadeDelete& statement : kCascade) {
    TARNU_ASSIGN_OR_RETURN(const std::uint32_t count,
                           delete_listed(db, std::string(statement.head) + list, as_str(kind), ids));
    deleted.*statement.count += count;
  }
  return ok();
}

}  // namespace

Deletion& Deletion::operator+=(const Deletion& other) {
  rows += other.rows;
  embeddings += other.embeddings;
  links += other.links;
  strengths += other.strengths;
  return *this;
}

Result<Deletion> delete_nodes_with_cascade(Connection& db, NodeKind kind, std::span<const std::int64_t> ids) {
  const NodeTable& nodes = node_table_of(kind);
  Deletion deleted;
  for (std::size_t start = 0; start < ids.size(); start += kChunkSize) {
    const std::span<const std::int64_t> chunk = ids.subspan(start, std::min(kChunkSize, ids.size() - start));
    TARNU_TRY(delete_chunk(db, kind, chunk, deleted));
    if (nodes.tombstone_reason.empty()) continue;
    for (const std::int64_t id : chunk) {
      TARNU_TRY(record_tombstone(db, as_str(kind), id, nodes.tombstone_reason));
    }
  }
  return deleted;
}

}  // namespace tarnu
