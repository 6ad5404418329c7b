#include "engine/src/graph/links.hpp"

#include <string_view>

#include "engine/src/clock.hpp"
#include "engine/src/columns.hpp"

namespace tarnu {
namespace {

// Share of the remaining distance to 1.0 that one co-retrieval adds to the
// forward weight.
constexpr float kCoRetrievalLearningRate = 0.1f;
// Forward weight of a co-retrieval link made by the first co-retrieval.
constexpr float kCoRetrievalInitialWeight = 0.3f;
// The backward weight starts at this share of the forward weight.
constexpr float kBackwardShare = 0.5f;

// A stored kind text that names no kind reads as episode 0, the stored id
// dropped as well: episode ids start at 1, so the reference names no row.
NodeRef node_or_episode_zero(std::string_view kind_text, std::int64_t id) {
  return NodeRef::from_parts(kind_text, id).value_or(NodeRef{NodeKind::kEpisode, 0});
}

}  // namespace

Result<std::int64_t> create_link(Connection& db, NodeRef source, NodeRef target, float forward_weight,
                                 LinkType type) {
  const float backward_weight = forward_weight * kBackwardShare;
  // ?8 stamps both created_at and last_activated. A duplicate of (source,
  // target, type) is ignored, so an existing link keeps its weights, times
  // and count.
  TARNU_TRY(db.execute(
      "INSERT OR IGNORE INTO links (source_type, source_id, target_type, target_id, forward_weight, "
      "backward_weight, link_type, created_at, last_activated, activation_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1)",
      source.kind_str(), source.id, target.kind_str(), target.id, forward_weight, backward_weight,
      as_str(type), unix_now()));
  return db.query_value<std::int64_t>(
      "SELECT id FROM links WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 "
      "AND target_id = ?4 AND link_type = ?5",
      source.kind_str(), source.id, target.kind_str(), target.id, as_str(type));
}

Result<std::vector<Link>> get_links_from(Connection& db, NodeRef source) {
  return db.query_rows(
      "SELECT id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
      "link_type, created_at, last_activated, activation_count FROM links "
      "WHERE source_type = ?1 AND source_id = ?2 ORDER BY forward_weight DESC",
      map_link, source.kind_str(), source.id);
}

Result<std::optional<StrongestLink>> strongest_link(Connection& db) {
  return db.query_optional(
      "SELECT source_type, source_id, target_type, target_id, forward_weight FROM links "
      "ORDER BY forward_weight DESC LIMIT 1",
      [](const Row& row) -> Result<StrongestLink> {
        std::string_view source_kind;
        std::int64_t source_id = 0;
        std::string_view target_kind;
        std::int64_t target_id = 0;
        StrongestLink link;
        TARNU_TRY(row.read_all(source_kind, source_id, target_kind, target_id, link.forward_weight));
        link.source = node_or_episode_zero(source_kind, source_id);
        link.target = node_or_episode_zero(target_kind, target_id);
        return link;
      });
}

Result<std::vector<Link>> strongest_links(Connection& db, std::optional<std::uint32_t> limit) {
  // LIMIT -1 is SQLite's "no limit".
  const std::int64_t row_limit = limit.has_value() ? static_cast<std::int64_t>(*limit) : -1;
  return db.query_rows(
      "SELECT id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
      "link_type, created_at, last_activated, activation_count FROM links "
      "ORDER BY forward_weight DESC, id LIMIT ?1",
      map_link, row_limit);
}

Status on_co_retrieval(Connection& db, NodeRef a, NodeRef b) {
  // w + rate * (1 - w) moves w towards 1.0 without ever passing it.
  TARNU_ASSIGN_OR_RETURN(
      const int changed,
      db.execute("UPDATE links SET forward_weight = forward_weight + ?6 * (1.0 - forward_weight), "
                 "last_activated = ?5, activation_count = activation_count + 1 "
                 "WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 AND target_id = ?4 "
                 "AND link_type = 'co_retrieval'",
                 a.kind_str(), a.id, b.kind_str(), b.id, unix_now(), kCoRetrievalLearningRate));
  if (changed == 0) {
    TARNU_TRY(create_link(db, a, b, kCoRetrievalInitialWeight, LinkType::kCoRetrieval));
  }
  return ok();
}

Result<std::uint64_t> count_links(Connection& db) { return db.query_count("SELECT count(*) FROM links"); }

Result<Link> map_link(const Row& row) {
  Link link;
  std::string_view source_kind;
  std::int64_t source_id = 0;
  std::string_view target_kind;
  std::int64_t target_id = 0;
  TARNU_TRY(row.read_all(link.id, source_kind, source_id, target_kind, target_id, link.forward_weight,
                         link.backward_weight, link.link_type, link.created_at, link.last_activated,
                         link.activation_count));
  link.source = node_or_episode_zero(source_kind, source_id);
  link.target = node_or_episode_zero(target_kind, target_id);
  return link;
}

Result<std::uint32_t> decay_links(Connection& db, float factor) {
  TARNU_ASSIGN_OR_RETURN(
      const int changed,
      db.execute("UPDATE links SET forward_weight = forward_weight * ?1, backward_weight = backward_weight * ?1 "
                 "WHERE forward_weight > 0.01 OR backward_weight > 0.01",
                 factor));
  return static_cast<std::uint32_t>(changed);
}

Result<std::uint32_t> prune_links(Connection& db, float threshold) {
  TARNU_ASSIGN_OR_RETURN(
      const int deleted,
      db.execute("DELETE FROM links WHERE forward_weight < ?1 AND backward_weight < ?1 AND link_type <> 'causal'",
                 threshold));
  return static_cast<std::uint32_t>(deleted);
}

}  // namespace tarnu
