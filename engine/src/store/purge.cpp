#include "engine/src/store/purge.hpp"

#include <variant>
#include <vector>

#include "engine/src/store/categories.hpp"
#include "engine/src/store/deletion.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/semantic.hpp"

namespace tarnu {
namespace {

// Adds a deletion to a report. Strength rows go with their nodes but have no
// count of their own in a report.
void add_to_report(PurgeReport& report, const Deletion& deleted, std::uint32_t PurgeReport::*rows) {
  report.*rows += deleted.rows;
  report.links_deleted += deleted.links;
  report.embeddings_deleted += deleted.embeddings;
}

Result<std::int64_t> read_id(const Row& row) { return row.get<std::int64_t>(0); }

// Deletes the episodes whose ids `select_ids` lists, with its parameters
// ?1.. bound from `args`. The list is read strictly: an unreadable row must
// not quietly stay behind.
template <class... Args>
Result<PurgeReport> purge_episodes(Connection& db, std::string_view select_ids, const Args&... args) {
  TARNU_ASSIGN_OR_RETURN(const std::vector<EpisodeId> ids, db.query_all(select_ids, read_id, args...));
  TARNU_ASSIGN_OR_RETURN(const Deletion deleted, delete_episodes(db, ids));
  PurgeReport report;
  add_to_report(report, deleted, &PurgeReport::episodes_deleted);
  return report;
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::BySession& filter) {
  return purge_episodes(db, "SELECT id FROM episodes WHERE session_id = ?1 ORDER BY id", filter.session_id);
}

// Only an id that names an episode is deleted: an unknown one writes no
// tombstone either.
Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::ByEpisode& filter) {
  return purge_episodes(db, "SELECT id FROM episodes WHERE id = ?1", filter.episode_id);
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::OlderThan& filter) {
  return purge_episodes(db, "SELECT id FROM episodes WHERE timestamp < ?1 ORDER BY id", filter.timestamp);
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::BelowStrength& filter) {
  // Only rows that name an existing node select it: a strength row left
  // behind by an older file names nothing that could be deleted.
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<EpisodeId> episodes,
      db.query_all("SELECT s.node_id FROM node_strengths s JOIN episodes e ON e.id = s.node_id "
                   "WHERE s.node_type = 'episode' AND s.retrieval_strength < ?1 ORDER BY s.node_id",
                   read_id, filter.retrieval_strength));
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<NodeId> nodes,
      db.query_all("SELECT s.node_id FROM node_strengths s JOIN semantic_nodes n ON n.id = s.node_id "
                   "WHERE s.node_type = 'semantic' AND s.retrieval_strength < ?1 ORDER BY s.node_id",
                   read_id, filter.retrieval_strength));

  PurgeReport report;
  TARNU_ASSIGN_OR_RETURN(const Deletion episodes_deleted, delete_episodes(db, episodes));
  add_to_report(report, episodes_deleted, &PurgeReport::episodes_deleted);
  if (nodes.empty()) return report;

  // Categories give up the prototypes that are going; then the categories
  // that still hold one of the nodes lose those members and are recounted.
  TARNU_ASSIGN_OR_RETURN(const PrototypeHandover handover, hand_over_prototypes(db, nodes));
  report.links_deleted += handover.links_deleted;
  TARNU_ASSIGN_OR_RETURN(const std::string node_json, to_json(nodes));
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<std::int64_t> losing,
      db.query_all("SELECT DISTINCT category_id FROM semantic_nodes WHERE category_id IS NOT NULL "
                   "AND id IN (SELECT value FROM json_each(?1)) ORDER BY category_id",
                   read_id, node_json));
  TARNU_ASSIGN_OR_RETURN(const Deletion nodes_deleted, delete_nodes(db, nodes));
  add_to_report(report, nodes_deleted, &PurgeReport::nodes_deleted);
  for (const std::int64_t category : losing) TARNU_TRY(recount_members(db, category));
  return report;
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::All&) {
  // The statements in their order, and the count each one's deleted rows
  // feed (none for the tables a report does not count). Category references
  // are cleared before the categories and the nodes go.
  const struct {
    std::string_view sql;
    std::uint32_t PurgeReport::*count;
  } statements[] = {
      {"DELETE FROM episodes", &PurgeReport::episodes_deleted},
      {"DELETE FROM impressions", nullptr},
      {"DELETE FROM preferences", nullptr},
      {"DELETE FROM embeddings", &PurgeReport::embeddings_deleted},
      {"DELETE FROM links", &PurgeReport::links_deleted},
      {"DELETE FROM node_strengths", nullptr},
      {"UPDATE semantic_nodes SET category_id = NULL", nullptr},
      {"DELETE FROM categories", nullptr},
      {"DELETE FROM semantic_nodes", &PurgeReport::nodes_deleted},
  };
  PurgeReport report;
  for (const auto& statement : statements) {
    TARNU_ASSIGN_OR_RETURN(const int changed, db.execute(statement.sql));
    if (statement.count != nullptr) report.*statement.count = static_cast<std::uint32_t>(changed);
  }
  return report;
}

}  // namespace

Result<PurgeReport> purge_matching(Connection& db, const PurgeFilter& filter) {
  return std::visit([&](const auto& selector) { return purge_selected(db, selector); }, filter.selector);
}

}  // namespace tarnu
