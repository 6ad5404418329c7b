#include "engine/src/store/semantic.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/clock.hpp"
#include "engine/src/store/columns.hpp"
#include "engine/src/store/embeddings.hpp"

namespace tarnu {
namespace {

// Reads "id, content, node_type, confidence, source_episodes_json,
// created_at, last_corroborated, corroboration_count, category_id". The type
// falls back to fact (columns.hpp) and a damaged source list to the empty
// list; a corroboration count outside u32 fails the read.
Result<SemanticNode> read_semantic_node(const Row& row) {
  SemanticNode node;
  std::string_view sources_json;
  TARNU_TRY(row.read_all(node.id, node.content, node.node_type, node.confidence, sources_json, node.created_at,
                         node.last_corroborated, node.corroboration_count, node.category_id));
  node.source_episodes = from_json_or_default<std::vector<EpisodeId>>(sources_json);
  return node;
}

}  // namespace

Result<NodeId> store_semantic_node(Connection& db, const NewSemanticNode& node) {
  const std::int64_t now = unix_now();
  TARNU_ASSIGN_OR_RETURN(std::string sources_json, to_json(std::span<const EpisodeId>(node.source_episodes)));
  TARNU_ASSIGN_OR_RETURN(
      const NodeId id,
      db.insert("INSERT INTO semantic_nodes (content, node_type, confidence, source_episodes_json, created_at, "
                "last_corroborated, corroboration_count) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)",
                node.content, as_str(node.node_type), node.confidence, sources_json, now));
  if (node.embedding.has_value()) {
    TARNU_TRY(store_embedding(db, "semantic", id, *node.embedding, node.embedding_model));
  }
  return id;
}

Result<SemanticNode> get_semantic_node(Connection& db, NodeId id) {
  return found_by_id(db.query_optional(
                         "SELECT id, content, node_type, confidence, source_episodes_json, created_at, "
                         "last_corroborated, corroboration_count, category_id FROM semantic_nodes WHERE id = ?1",
                         read_semantic_node, id),
                     "semantic node", id);
}

Result<std::vector<SemanticNode>> find_by_type(Connection& db, SemanticType type, std::uint32_t limit) {
  return db.query_rows(
      "SELECT id, content, node_type, confidence, source_episodes_json, created_at, last_corroborated, "
      "corroboration_count, category_id FROM semantic_nodes WHERE node_type = ?1 AND superseded_by IS NULL "
      "ORDER BY confidence DESC LIMIT ?2",
      read_semantic_node, as_str(type), limit);
}

Result<std::uint64_t> count_nodes(Connection& db) {
  return db.query_count("SELECT count(*) FROM semantic_nodes WHERE superseded_by IS NULL");
}

Result<SemanticTypeCounts> count_nodes_by_type(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(
      Statement stmt,
      db.prepare("SELECT node_type, count(*) FROM semantic_nodes WHERE superseded_by IS NULL GROUP BY node_type"));
  SemanticTypeCounts counts;
  for (;;) {
    TARNU_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    const Row row = stmt.row();
    TARNU_ASSIGN_OR_RETURN(std::string_view type_text, row.get<std::string_view>(0));
    TARNU_ASSIGN_OR_RETURN(std::int64_t count, row.get<std::int64_t>(1));
    // Read the text exactly: a type this build does not know is left out
    // rather than counted as a fact.
    if (const std::optional<SemanticType> type = from_str<SemanticType>(type_text)) {
      counts[*type] = static_cast<std::uint64_t>(count);
    }
  }
  return counts;
}

Status delete_node(Connection& db, NodeId id) {
  TARNU_TRY(delete_nodes(db, std::span<const NodeId>(&id, 1)));
  return ok();
}

Result<Deletion> delete_nodes(Connection& db, std::span<const NodeId> ids) {
  return delete_nodes_with_cascade(db, kSemanticTable, ids);
}

}  // namespace tarnu
