/*
 * Writes and unwinds supersession across three tables: a conflicts row,
 * semantic_nodes.superseded_by and a supersedes link. record_supersession writes all three for one
 * resolved contradiction, while is_live_node and live_end_of_chain only read superseded_by.
 * forget_supersessions has to run while the doomed nodes still exist, because it walks their
 * superseded_by chains to re-point the survivors before it drops every conflict that names them. A
 * failed statement returns at once, and the statements before it stay applied unless the caller
 * rolls back.
 */
#include "engine/src/store/supersession.hpp"

#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/src/graph/links.hpp"

namespace tarnu {
namespace {

NodeRef semantic_ref(NodeId id) { return NodeRef{NodeKind::kSemantic, id}; }

struct Replacement {
  NodeId node = 0;
  NodeId by = 0;
};

Result<Replacement> read_replacement(const Row& row) {
  Replacement r;
  TARNU_TRY(row.read_all(r.node, r.by));
  return r;
}

}  // namespace

Status record_supersession(Connection& db, NodeId older, NodeId newer, NodeId winner, double similarity,
                           std::int64_t now) {
  // For example, older 4, newer 9 and winner 9 give loser 4; any winner other than newer gives
  // loser 9.
  const NodeId loser = winner == newer ? older : newer;
  // ?5 is bound once and fills both detected_at and resolved_at.
  TARNU_TRY(db.execute(
      "INSERT INTO conflicts (node_a_id, node_b_id, similarity, status, resolution, winner_id, detected_at, "
      "resolved_at) VALUES (?1, ?2, ?3, 'resolved', 'superseded', ?4, ?5, ?5)",
      older, newer, similarity, winner, now));
  TARNU_TRY(db.execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE id = ?2", winner, loser));
  // The link points from the winner to the loser, the same direction that forget_supersessions
  // recreates.
  TARNU_TRY(create_link(db, semantic_ref(winner), semantic_ref(loser), kSupersedesLinkWeight, LinkType::kSupersedes));
  return ok();
}

Result<bool> is_live_node(Connection& db, NodeId id) {
  TARNU_ASSIGN_OR_RETURN(const std::uint64_t live,
                         db.query_count("SELECT count(*) FROM semantic_nodes WHERE id = ?1 AND superseded_by IS NULL",
                                        id));
  return live > 0;
}

Result<std::optional<NodeId>> live_end_of_chain(Connection& db, NodeId id) {
  // Each step reads one replacement; coming back to a node is a loop.
  std::unordered_set<NodeId> seen;
  // The insert fails on a revisited id, which ends the walk; for example, 1→2→1 stops when 1 comes
  // back.
  for (NodeId at = id; seen.insert(at).second;) {
    TARNU_ASSIGN_OR_RETURN(
        const std::optional<std::optional<NodeId>> next,
        db.query_optional("SELECT superseded_by FROM semantic_nodes WHERE id = ?1",
                          [](const Row& row) { return row.get<std::optional<NodeId>>(0); }, at));
    // There is no row for this id, so the node or a link of its chain is missing.
    if (!next.has_value()) return std::optional<NodeId>();
    // The row exists with a NULL superseded_by, so this node is the live end.
    if (!next->has_value()) return std::optional<NodeId>(at);
    at = **next;
  }
  return std::optional<NodeId>();
}

Status forget_supersessions(Connection& db, std::span<const NodeId> ids, std::optional<NodeId> heir) {
  if (ids.empty()) return ok();
  // The engine sets superseded_by only beside a conflict row: a memory that
  // never resolved a contradiction has nothing to hand on, at the cost of
  // this one read.
  TARNU_ASSIGN_OR_RETURN(const std::uint64_t any, db.query_count("SELECT count(*) FROM (SELECT 1 FROM conflicts "
                                                                 "LIMIT 1)"));
  if (any == 0) return ok();

  const std::unordered_set<NodeId> deleted(ids.begin(), ids.end());
  TARNU_ASSIGN_OR_RETURN(const std::vector<Replacement> replaced,
                         db.query_all("SELECT id, superseded_by FROM semantic_nodes WHERE superseded_by IS NOT NULL",
                                      read_replacement));
  std::unordered_map<NodeId, NodeId> replaced_by;
  // Each semantic_nodes row gives one entry, keyed by its own id.
  for (const Replacement& r : replaced) replaced_by.emplace(r.node, r.by);

  // Who takes over what a deleted node replaced: the heir, or the first of
  // its own replacements that stays.
  const auto successor = [&](NodeId gone) -> std::optional<NodeId> {
    if (heir.has_value()) return heir;
    NodeId at = gone;
    // At most replaced_by.size()+1 steps are taken, so a cycle made only of deleted nodes reaches
    // the fallback instead of spinning.
    for (std::size_t step = 0; step <= replaced_by.size(); ++step) {
      const auto next = replaced_by.find(at);
      if (next == replaced_by.end()) return std::nullopt;
      at = next->second;
      // Deleted links are skipped; for example, 3→5→6→7 with 5 and 6 deleted gives 7.
      if (!deleted.contains(at)) return at;
    }
    return std::nullopt;  // a loop
  };

  for (const Replacement& r : replaced) {
    // Only surviving nodes whose replacement is being deleted change; deleted nodes' rows go with
    // them.
    if (deleted.contains(r.node) || !deleted.contains(r.by)) continue;
    std::optional<NodeId> next = successor(r.by);
    // A chain that leads back to the survivor would make it replace itself, so it becomes live
    // instead.
    if (next == r.node) next.reset();
    // An absent next binds NULL, which makes the node live again.
    TARNU_TRY(db.execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE id = ?2", next, r.node));
    // A node that is live again gets no rewrite or link; its conflict still names the deleted node
    // and goes in the sweep below.
    if (!next.has_value()) continue;
    // The conflict the node lost now names the node that replaces it.
    TARNU_TRY(db.execute(
        "UPDATE OR IGNORE conflicts SET node_a_id = CASE WHEN node_a_id = ?2 THEN ?3 ELSE node_a_id END, "
        "node_b_id = CASE WHEN node_b_id = ?2 THEN ?3 ELSE node_b_id END, winner_id = ?3 "
        "WHERE winner_id = ?2 AND (node_a_id = ?1 OR node_b_id = ?1)",
        r.node, r.by, *next));
    // The new replacement gets the same link that record_supersession writes.
    TARNU_TRY(create_link(db, semantic_ref(*next), semantic_ref(r.node), kSupersedesLinkWeight,
                          LinkType::kSupersedes));
  }

  // Every conflict that still names a deleted node, as either participant or winner, is collected
  // here, including rows the OR IGNORE rewrite left unchanged. Rows to keep map to 0.
  TARNU_ASSIGN_OR_RETURN(const std::vector<std::int64_t> naming,
                         db.query_all("SELECT id, node_a_id, node_b_id, winner_id FROM conflicts",
                                      [&deleted](const Row& row) -> Result<std::int64_t> {
                                        std::int64_t id = 0;
                                        NodeId a = 0;
                                        NodeId b = 0;
                                        // winner_id may be NULL, so it is read as an optional.
                                        std::optional<NodeId> winner;
                                        TARNU_TRY(row.read_all(id, a, b, winner));
                                        const bool names = deleted.contains(a) || deleted.contains(b) ||
                                                           (winner.has_value() && deleted.contains(*winner));
                                        return names ? id : std::int64_t{0};
                                      }));
  for (const std::int64_t id : naming) {
    // Collected rows are deleted one at a time by id.
    if (id != 0) TARNU_TRY(db.execute("DELETE FROM conflicts WHERE id = ?1", id));
  }
  return ok();
}

}  // namespace tarnu
