#include "engine/src/store/semantic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/clock.hpp"
#include "engine/src/columns.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/supersession.hpp"

namespace tarnu {
namespace {

// The columns every read of a node selects, from semantic_nodes as n. When
// the node was superseded, the time is that of the conflict it lost to its
// replacement.
constexpr std::string_view kNodeColumns =
    "n.id, n.content, n.node_type, n.confidence, n.source_episodes_json, n.created_at, n.last_corroborated, "
    "n.corroboration_count, n.category_id, n.superseded_by, CASE WHEN n.superseded_by IS NULL THEN NULL ELSE "
    "(SELECT max(c.resolved_at) FROM conflicts c WHERE c.winner_id = n.superseded_by AND "
    "(c.node_a_id = n.id OR c.node_b_id = n.id)) END";

std::string select_nodes(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kNodeColumns;
  sql += " FROM semantic_nodes n ";
  sql += rest;
  return sql;
}

// Reads kNodeColumns. The type falls back to fact (columns.hpp) and a
// damaged source list to the empty list; a corroboration count outside u32
// fails the read.
Result<SemanticNode> read_semantic_node(const Row& row) {
  SemanticNode node;
  std::string_view sources_json;
  TARNU_TRY(row.read_all(node.id, node.content, node.node_type, node.confidence, sources_json, node.created_at,
                         node.last_corroborated, node.corroboration_count, node.category_id, node.superseded_by,
                         node.superseded_at));
  node.source_episodes = from_json_or_default<std::vector<EpisodeId>>(sources_json);
  return node;
}

// The least double that narrows to a float of at least `bound` (not NaN).
// Confidences are read as floats; comparing the stored doubles with this in
// SQL selects exactly the rows whose float is at least `bound`, whatever
// double a row holds. It is the midpoint between `bound` and the float below
// it (infinity counting as 2^128), or just above the midpoint when a double
// there rounds to the float below (round half to even).
double least_double_at_least(float bound) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (std::isinf(bound) && bound < 0) return -kInfinity;
  const double beyond = std::ldexp(1.0, 128);
  const float below = std::nextafter(bound, -std::numeric_limits<float>::infinity());
  const double low = std::isinf(below) ? -beyond : double{below};
  const double high = std::isinf(bound) ? beyond : double{bound};
  const double middle = low + (high - low) / 2;  // exact: 25 significant bits at most
  const bool even = (std::bit_cast<std::uint32_t>(bound) & 1u) == 0;
  return even ? middle : std::nextafter(middle, kInfinity);
}

// The statement of find_nodes: each type's nodes that pass the criteria
// (?1 type, ?2 confidence floor, ?3 category label), the ?4 most confident of
// each (a top-k read per type, through the type index), then all of them by
// confidence, equal confidences in the type order fact, relationship, event,
// concept, then by id, at most ?5. Texts that name no type are left out, and
// so is a category without a prototype, which no category listing can read.
std::string find_nodes_sql() {
  constexpr SemanticType kTypeOrder[] = {SemanticType::kFact, SemanticType::kRelationship, SemanticType::kEvent,
                                         SemanticType::kConcept};
  std::string sql =
      "SELECT id, content, node_type, confidence, source_episodes_json, created_at, last_corroborated, "
      "corroboration_count, category_id, NULL, NULL FROM (";
  for (std::size_t order = 0; order < std::size(kTypeOrder); ++order) {
    if (order > 0) sql += " UNION ALL";
    sql += " SELECT * FROM (SELECT n.id, n.content, n.node_type, n.confidence, n.source_episodes_json, "
           "n.created_at, n.last_corroborated, n.corroboration_count, n.category_id, " +
           std::to_string(order) +
           " AS type_order FROM semantic_nodes n LEFT JOIN categories c ON c.id = n.category_id "
           "AND c.prototype_node_id IS NOT NULL WHERE n.node_type = '" +
           std::string(as_str(kTypeOrder[order])) +
           "' AND n.superseded_by IS NULL AND (?1 IS NULL OR n.node_type = ?1) "
           "AND (?2 IS NULL OR n.confidence >= ?2) AND (?3 IS NULL OR c.label = ?3) "
           "ORDER BY n.confidence DESC, n.id LIMIT ?4)";
  }
  sql += ") ORDER BY confidence DESC, type_order, id LIMIT ?5";
  return sql;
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
  static const std::string sql = select_nodes("WHERE n.id = ?1");
  return found_by_id(db.query_optional(sql, read_semantic_node, id), "semantic node", id);
}

Result<std::vector<SemanticNode>> find_by_type(Connection& db, SemanticType type, std::uint32_t limit) {
  static const std::string sql =
      select_nodes("WHERE n.node_type = ?1 AND n.superseded_by IS NULL ORDER BY n.confidence DESC LIMIT ?2");
  return db.query_rows(sql, read_semantic_node, as_str(type), limit);
}

Result<std::vector<SemanticNode>> find_nodes(Connection& db, const NodeSelection& selection) {
  static const std::string sql = find_nodes_sql();
  std::optional<std::string_view> type;
  if (selection.node_type.has_value()) type = as_str(*selection.node_type);
  std::optional<std::string_view> category;
  if (selection.category.has_value()) category = *selection.category;
  const auto as_limit = [](std::uint64_t count) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int64_t>::max()));
  };
  std::optional<double> floor;
  if (selection.min_confidence.has_value()) floor = least_double_at_least(*selection.min_confidence);
  // A negative LIMIT is none. No type brings more than the whole limit to
  // the most confident of all, so each type's read stops there too.
  const std::int64_t limit = selection.limit.has_value() ? as_limit(*selection.limit) : -1;
  std::int64_t per_type = selection.per_type_limit.has_value() ? as_limit(*selection.per_type_limit) : -1;
  if (limit >= 0 && (per_type < 0 || limit < per_type)) per_type = limit;
  return db.query_rows(sql, read_semantic_node, type, floor, category, per_type, limit);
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
  TARNU_TRY(forget_supersessions(db, ids));
  return delete_nodes_with_cascade(db, NodeKind::kSemantic, ids);
}

Result<Deletion> merge_away_node(Connection& db, NodeId duplicate, NodeId keeper) {
  TARNU_TRY(forget_supersessions(db, std::span<const NodeId>(&duplicate, 1), keeper));
  return delete_nodes_with_cascade(db, NodeKind::kSemantic, std::span<const NodeId>(&duplicate, 1));
}

Result<std::vector<SemanticNode>> supersession_history(Connection& db, NodeId id) {
  // Every node whose chain of replacements reaches `id`, farthest first; a
  // node replaced by two others appears once, at its farthest. The depth
  // bound keeps a looping chain (never written by the engine) finite.
  static const std::string sql =
      "WITH RECURSIVE chain(node, depth) AS (SELECT ?1, 0 UNION SELECT s.id, chain.depth + 1 FROM "
      "semantic_nodes s JOIN chain ON s.superseded_by = chain.node WHERE chain.depth < ?2), "
      "farthest AS (SELECT node, max(depth) AS depth FROM chain GROUP BY node) " +
      select_nodes("JOIN farthest f ON f.node = n.id ORDER BY f.depth DESC, n.created_at, n.id");
  TARNU_ASSIGN_OR_RETURN(const std::uint64_t nodes, db.query_count("SELECT count(*) FROM semantic_nodes"));
  return db.query_all(sql, read_semantic_node, id, static_cast<std::int64_t>(nodes));
}

}  // namespace tarnu
