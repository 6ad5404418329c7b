#include "engine/src/lifecycle/transformation.hpp"

#include <utility>
#include <vector>

#include "engine/src/clock.hpp"
#include "engine/src/graph/links.hpp"
#include "engine/src/lifecycle/categories.hpp"
#include "engine/src/kernel/pair_scan.hpp"
#include "engine/src/store/deletion.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"

namespace tarnu {
namespace {

// Merges semantic node `duplicate` into `keeper`: its links move to the
// keeper wherever that creates no second link of the same (source, target,
// type) and the colliding ones go, the keeper counts one more corroboration,
// and the duplicate is deleted. A category whose prototype it was takes the
// keeper as its prototype, so the deletion cannot fail on it.
Status merge_duplicate(Connection& db, NodeId keeper, NodeId duplicate) {
  TARNU_TRY(db.execute("UPDATE OR IGNORE links SET source_id = ?1 WHERE source_type = 'semantic' AND source_id = ?2",
                       keeper, duplicate));
  TARNU_TRY(db.execute("UPDATE OR IGNORE links SET target_id = ?1 WHERE target_type = 'semantic' AND target_id = ?2",
                       keeper, duplicate));
  TARNU_TRY(db.execute("DELETE FROM links WHERE source_type = 'semantic' AND source_id = ?1", duplicate));
  TARNU_TRY(db.execute("DELETE FROM links WHERE target_type = 'semantic' AND target_id = ?1", duplicate));
  TARNU_TRY(
      db.execute("UPDATE semantic_nodes SET corroboration_count = corroboration_count + 1 WHERE id = ?1", keeper));
  TARNU_TRY(db.execute("UPDATE categories SET prototype_node_id = ?1 WHERE prototype_node_id = ?2", keeper, duplicate));
  TARNU_TRY(merge_away_node(db, duplicate, keeper));
  return ok();
}

struct StoredVector {
  NodeId id = 0;
  Embedding vector;
  // Replaced by newer knowledge: such a node merges only with another that
  // was, so that no live knowledge disappears into a superseded node, and no
  // superseded knowledge comes back to life inside a live one.
  bool superseded = false;
};

// Every pair of semantic nodes whose embeddings reach kDuplicateThreshold,
// compared in ascending node id: the later one merges into the earlier one,
// which goes on being compared with its own vector. Returns how many merged.
Result<std::uint32_t> merge_duplicates(Connection& db) {
  // Rows that cannot be read are left out; the list ends quietly at a failure
  // while stepping.
  TARNU_ASSIGN_OR_RETURN(
      std::vector<StoredVector> rows,
      db.query_rows("SELECT e.node_id, e.embedding, n.superseded_by IS NOT NULL FROM embeddings e "
                    "LEFT JOIN semantic_nodes n ON n.id = e.node_id WHERE e.node_type = 'semantic' ORDER BY e.id",
                    [](const Row& row) -> Result<StoredVector> {
                      TARNU_ASSIGN_OR_RETURN(const NodeId id, row.get<NodeId>(0));
                      TARNU_ASSIGN_OR_RETURN(const BlobView bytes, row.get<BlobView>(1));
                      TARNU_ASSIGN_OR_RETURN(const std::optional<std::int64_t> superseded, row.get<std::optional<std::int64_t>>(2));
                      return StoredVector{id, decode_embedding(bytes), superseded.value_or(0) != 0};
                    }));
  std::vector<NodeId> ids;
  std::vector<Embedding> vectors;
  std::vector<bool> superseded;
  ids.reserve(rows.size());
  vectors.reserve(rows.size());
  superseded.reserve(rows.size());
  for (auto& [id, vector, replaced] : rows) {
    ids.push_back(id);
    vectors.push_back(std::move(vector));
    superseded.push_back(replaced);
  }
  rows = {};

  std::vector<bool> merged(ids.size(), false);
  std::uint32_t count = 0;
  TARNU_TRY(for_each_similar_pair(
      vectors, kDuplicateThreshold, [&](std::size_t p) { return bool(merged[p]); },
      [&](std::size_t keeper, std::size_t duplicate) -> Status {
        if (superseded[keeper] != superseded[duplicate]) return ok();
        TARNU_TRY(merge_duplicate(db, ids[keeper], ids[duplicate]));
        merged[duplicate] = true;
        ++count;
        return ok();
      }));
  return count;
}

// Preferences not reinforced for kPreferenceDecayAge fade, and the faint
// ones go. Returns the rows changed plus the rows deleted.
Result<std::uint32_t> decay_preferences(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(
      const int decayed,
      db.execute("UPDATE preferences SET confidence = confidence * 0.95 WHERE (?1 - last_reinforced) > ?2 AND "
                 "confidence > 0.01",
                 unix_now(), kPreferenceDecayAge));
  // A pruned preference takes its vector, its links and its strength row
  // along, as a deleted turn or node does: left behind, they would name
  // nothing.
  TARNU_ASSIGN_OR_RETURN(const std::vector<std::int64_t> faded,
                         db.query_all("SELECT id FROM preferences WHERE confidence < ?1 ORDER BY id",
                                      [](const Row& row) { return row.get<std::int64_t>(0); },
                                      kPreferencePruneThreshold));
  TARNU_ASSIGN_OR_RETURN(const Deletion pruned, delete_nodes_with_cascade(db, NodeKind::kPreference, faded));
  return static_cast<std::uint32_t>(decayed) + pruned.rows;
}

}  // namespace

Result<TransformationReport> transform(Connection& db) {
  TransformationReport report;
  TARNU_ASSIGN_OR_RETURN(report.duplicates_merged, merge_duplicates(db));
  TARNU_ASSIGN_OR_RETURN(report.links_decayed, decay_links(db, kLinkDecayFactor));
  TARNU_ASSIGN_OR_RETURN(report.links_pruned, prune_links(db, kLinkPruneThreshold));
  TARNU_ASSIGN_OR_RETURN(report.preferences_decayed, decay_preferences(db));
  TARNU_ASSIGN_OR_RETURN(report.impressions_pruned, prune_old_impressions(db, kImpressionMaxAge));
  TARNU_ASSIGN_OR_RETURN(report.categories_discovered, discover_categories(db));
  TARNU_ASSIGN_OR_RETURN(const CategoryMaintenance maintenance, maintain_categories(db));
  report.categories_merged = maintenance.merged;
  report.categories_dissolved = maintenance.dissolved;
  TARNU_ASSIGN_OR_RETURN(report.categories_split, split_large_categories(db));
  return report;
}

}  // namespace tarnu
