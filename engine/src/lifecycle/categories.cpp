#include "engine/src/lifecycle/categories.hpp"

#include <cmath>
#include <numeric>
#include <ranges>
#include <string>
#include <vector>

#include "engine/src/clock.hpp"
#include "engine/src/kernel/pair_scan.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/embeddings.hpp"

namespace tarnu {
namespace {

// Uncategorised nodes, and members of a cluster, needed to found a category.
constexpr std::size_t kMinClusterSize = 3;
// Words of the prototype's content that form a discovered category's label.
constexpr std::size_t kLabelWords = 3;
constexpr std::string_view kClusterLabelPrefix = "cluster-";
constexpr std::string_view kSubcategoryFallbackLabel = "sub-category";
// Stability below which (and above 0) a category is dissolved.
constexpr float kMarginalStability = 0.1f;

// Union-find over positions 0..n-1 with path compression; a join hangs the
// later position's root under the earlier one's.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }

  std::size_t find(std::size_t p) {
    std::size_t root = p;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[p] != root) p = std::exchange(parent_[p], root);
    return root;
  }

  void join(std::size_t i, std::size_t j) {
    const std::size_t root_i = find(i);
    const std::size_t root_j = find(j);
    if (root_i != root_j) parent_[root_j] = root_i;
  }

 private:
  std::vector<std::size_t> parent_;
};

// Node ids beside their vectors, in one order.
struct NodeVectors {
  std::vector<NodeId> ids;
  std::vector<Embedding> vectors;
};

// The semantic embeddings of `ids`, in that order, leaving out nodes without
// one. A failing read is returned.
Result<NodeVectors> read_embeddings(Connection& db, std::span<const NodeId> ids) {
  NodeVectors kept;
  for (const NodeId id : ids) {
    TARNU_ASSIGN_OR_RETURN(std::optional<Embedding> vector, get_embedding(db, "semantic", id));
    if (!vector.has_value()) continue;
    kept.ids.push_back(id);
    kept.vectors.push_back(std::move(*vector));
  }
  return kept;
}

// The mean of `vectors` (a sized range of Embedding) over `length`
// components: each vector adds to the components it has, up to `length`.
template <class Vectors>
Embedding mean_over(Vectors&& vectors, std::size_t length) {
  Embedding sum(length, 0.0f);
  for (const Embedding& vector : vectors) {
    const std::size_t common = std::min(length, vector.size());
    for (std::size_t i = 0; i < common; ++i) sum[i] += vector[i];
  }
  const float count = static_cast<float>(std::ranges::size(vectors));
  for (float& component : sum) component /= count;
  return sum;
}

// The vectors at `positions` of `all`, viewed in place.
auto at_positions(const std::vector<Embedding>& all, std::span<const std::size_t> positions) {
  return positions | std::views::transform([&all](std::size_t p) -> const Embedding& { return all[p]; });
}

// The content of semantic node `id`, or absent when it cannot be read.
std::optional<std::string> node_content(Connection& db, NodeId id) {
  Result<std::string> content = db.query_value<std::string>("SELECT content FROM semantic_nodes WHERE id = ?1", id);
  if (!content.has_value()) return std::nullopt;
  return std::move(*content);
}

// The member of a cluster with the highest corroboration count, the first of
// equals; a count that cannot be read counts as 0.
NodeId most_corroborated(Connection& db, std::span<const NodeId> members) {
  const auto corroboration = [&db](NodeId id) {
    return db.query_value<std::int64_t>("SELECT COALESCE(corroboration_count, 0) FROM semantic_nodes WHERE id = ?1", id)
        .value_or(0);
  };
  NodeId prototype = members.front();
  std::int64_t best = corroboration(prototype);
  for (const NodeId id : members.subspan(1)) {
    const std::int64_t count = corroboration(id);
    if (count > best) {
      best = count;
      prototype = id;
    }
  }
  return prototype;
}

// The first kLabelWords words of `content`, joined by single spaces.
std::string leading_words(std::string_view content) {
  std::string label;
  const std::vector<std::string_view> words = split_on_unicode_white_space(content);
  for (std::size_t i = 0; i < words.size() && i < kLabelWords; ++i) {
    if (i > 0) label += ' ';
    label += words[i];
  }
  return label;
}

// Creates a category over `members` and assigns them, in order. Returns its id.
Result<std::int64_t> found_category(Connection& db, std::string_view label, NodeId prototype,
                                    std::span<const float> centroid, std::optional<std::int64_t> parent,
                                    std::span<const NodeId> members) {
  TARNU_ASSIGN_OR_RETURN(const std::int64_t id, store_category(db, label, prototype, centroid, parent));
  for (const NodeId member : members) TARNU_TRY(assign_node_to_category(db, member, id));
  return id;
}

// The vectors of the members of `category`, in the order the database
// returns them.
Result<std::vector<Embedding>> member_vectors(Connection& db, std::int64_t category) {
  return db.query_all(
      "SELECT e.embedding FROM embeddings e INNER JOIN semantic_nodes sn ON sn.id = e.node_id AND "
      "e.node_type = 'semantic' WHERE sn.category_id = ?1",
      [](const Row& row) -> Result<Embedding> {
        TARNU_ASSIGN_OR_RETURN(const BlobView bytes, row.get<BlobView>(0));
        return decode_embedding(bytes);
      },
      category);
}

// Category `absorbed` goes into `keeper`: its members, then the keeper's
// member count and centroid from all its members, its member_of links, and
// its row. Its subcategories become roots rather than block the deletion.
Status absorb_category(Connection& db, std::int64_t keeper, std::int64_t absorbed) {
  TARNU_TRY(db.execute("UPDATE semantic_nodes SET category_id = ?1 WHERE category_id = ?2", keeper, absorbed));
  TARNU_ASSIGN_OR_RETURN(const std::int64_t members,
                         db.query_value<std::int64_t>("SELECT COUNT(*) FROM semantic_nodes WHERE category_id = ?1",
                                                      keeper));
  TARNU_TRY(db.execute("UPDATE categories SET member_count = ?1 WHERE id = ?2", members, keeper));
  TARNU_ASSIGN_OR_RETURN(const std::vector<Embedding> vectors, member_vectors(db, keeper));
  if (!vectors.empty()) TARNU_TRY(update_centroid(db, keeper, mean_vector(vectors)));
  TARNU_TRY(db.execute(
      "UPDATE OR IGNORE links SET target_id = ?1 WHERE target_type = 'category' AND target_id = ?2 AND "
      "link_type = 'member_of'",
      keeper, absorbed));
  TARNU_TRY(db.execute(
      "UPDATE OR IGNORE links SET source_id = ?1 WHERE source_type = 'category' AND source_id = ?2 AND "
      "link_type = 'member_of'",
      keeper, absorbed));
  TARNU_TRY(db.execute(
      "DELETE FROM links WHERE link_type = 'member_of' AND ((target_type = 'category' AND target_id = ?1) OR "
      "(source_type = 'category' AND source_id = ?1))",
      absorbed));
  TARNU_TRY(db.execute("UPDATE categories SET parent_id = NULL WHERE parent_id = ?1", absorbed));
  TARNU_TRY(db.execute("DELETE FROM categories WHERE id = ?1", absorbed));
  return ok();
}

}  // namespace

Result<std::vector<std::vector<std::size_t>>> cluster_vectors(std::span<const Embedding> vectors) {
  DisjointSets sets(vectors.size());
  TARNU_TRY(for_each_similar_pair(
      vectors, kClusterThreshold, [](std::size_t) { return false; },
      [&](std::size_t i, std::size_t j) -> Status {
        sets.join(i, j);
        return ok();
      }));
  std::vector<std::vector<std::size_t>> clusters;
  std::vector<std::size_t> cluster_of_root(vectors.size(), vectors.size());
  for (std::size_t p = 0; p < vectors.size(); ++p) {
    std::size_t& cluster = cluster_of_root[sets.find(p)];
    if (cluster == vectors.size()) {
      cluster = clusters.size();
      clusters.emplace_back();
    }
    clusters[cluster].push_back(p);
  }
  return clusters;
}

Embedding mean_vector(std::span<const Embedding> vectors) {
  if (vectors.empty()) return {};
  return mean_over(vectors, vectors.front().size());
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Step back over at most three continuation bytes to the first byte of the
  // character that straddles the cut.
  std::size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return text.substr(0, cut);
}

Result<std::uint32_t> discover_categories(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(const std::vector<NodeId> uncategorized, get_uncategorized_node_ids(db));
  if (uncategorized.size() < kMinClusterSize) return 0u;
  TARNU_ASSIGN_OR_RETURN(const NodeVectors nodes, read_embeddings(db, uncategorized));
  if (nodes.ids.size() < kMinClusterSize) return 0u;
  TARNU_ASSIGN_OR_RETURN(const auto clusters, cluster_vectors(nodes.vectors));

  std::uint32_t created = 0;
  for (const std::vector<std::size_t>& cluster : clusters) {
    if (cluster.size() < kMinClusterSize) continue;
    std::vector<NodeId> members;
    for (const std::size_t p : cluster) members.push_back(nodes.ids[p]);
    const NodeId prototype = most_corroborated(db, members);
    std::string label = leading_words(node_content(db, prototype).value_or(""));
    if (label.empty()) label = std::string(kClusterLabelPrefix) + std::to_string(created);
    const Embedding centroid = mean_over(at_positions(nodes.vectors, cluster), nodes.vectors[cluster.front()].size());
    TARNU_TRY(found_category(db, label, prototype, centroid, std::nullopt, members));
    ++created;
  }
  return created;
}

Result<CategoryMaintenance> maintain_categories(Connection& db) {
  CategoryMaintenance counts;
  const std::int64_t now = unix_now();

  TARNU_ASSIGN_OR_RETURN(std::vector<Category> categories, list_categories(db, std::nullopt));
  for (const Category& category : categories) {
    if (category.member_count == 0) continue;
    TARNU_TRY(db.execute(
        "UPDATE categories SET stability = stability + 0.1 * (1.0 - stability), last_updated = ?2 WHERE id = ?1",
        category.id, now));
  }

  TARNU_ASSIGN_OR_RETURN(categories, list_categories(db, std::nullopt));
  for (const Category& category : categories) {
    if (category.member_count != 0) continue;
    TARNU_TRY(dissolve_category(db, category.id));
    ++counts.dissolved;
  }

  // Merge when the centroids are strictly more similar than the threshold:
  // for floats, sim > t is sim >= the next float above t.
  TARNU_ASSIGN_OR_RETURN(categories, list_categories(db, std::nullopt));
  std::vector<Embedding> centroids;
  for (const Category& category : categories) centroids.push_back(category.centroid.value_or(Embedding{}));
  std::vector<bool> absorbed(categories.size(), false);
  TARNU_TRY(for_each_similar_pair(
      centroids, std::nextafter(kCategoryMergeThreshold, 2.0f), [&](std::size_t p) { return bool(absorbed[p]); },
      [&](std::size_t i, std::size_t j) -> Status {
        TARNU_TRY(absorb_category(db, categories[i].id, categories[j].id));
        absorbed[j] = true;
        ++counts.merged;
        return ok();
      }));

  // Absorbed categories are gone, so a fresh listing no longer holds them.
  TARNU_ASSIGN_OR_RETURN(categories, list_categories(db, std::nullopt));
  for (const Category& category : categories) {
    if (!(category.stability > 0.0f && category.stability < kMarginalStability)) continue;
    TARNU_TRY(dissolve_category(db, category.id));
    ++counts.dissolved;
  }
  return counts;
}

Result<std::uint32_t> split_large_categories(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(const std::vector<Category> categories, list_categories(db, std::nullopt));
  std::uint32_t split = 0;
  for (const Category& category : categories) {
    if (category.member_count < kSplitMinMembers || !category.centroid.has_value()) continue;
    TARNU_ASSIGN_OR_RETURN(const std::vector<NodeId> member_ids,
                           db.query_all("SELECT id FROM semantic_nodes WHERE category_id = ?1",
                                        [](const Row& row) { return row.get<NodeId>(0); }, category.id));
    TARNU_ASSIGN_OR_RETURN(const NodeVectors members, read_embeddings(db, member_ids));
    if (members.ids.size() < kSplitMinMembers) continue;

    float coherence = 0.0f;
    for (const Embedding& vector : members.vectors) coherence += cosine_similarity(vector, *category.centroid);
    coherence /= static_cast<float>(members.ids.size());
    if (coherence >= kCoherenceThreshold) continue;

    TARNU_ASSIGN_OR_RETURN(const auto clusters, cluster_vectors(members.vectors));
    if (clusters.size() < 2) continue;
    const std::size_t centroid_length = members.vectors.front().size();
    for (const std::vector<std::size_t>& cluster : clusters) {
      std::vector<NodeId> ids;
      for (const std::size_t p : cluster) ids.push_back(members.ids[p]);
      const NodeId prototype = ids.front();
      const std::optional<std::string> content = node_content(db, prototype);
      const std::string label =
          content.has_value() ? std::string(cut_to_bytes(*content, kSubcategoryLabelBytes))
                              : std::string(kSubcategoryFallbackLabel);
      const Embedding centroid = mean_over(at_positions(members.vectors, cluster), centroid_length);
      TARNU_TRY(found_category(db, label, prototype, centroid, category.id, ids));
    }
    ++split;
  }
  return split;
}

Result<std::uint32_t> recompute_centroids(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(const std::vector<std::int64_t> ids,
                         db.query_all("SELECT id FROM categories ORDER BY id",
                                      [](const Row& row) { return row.get<std::int64_t>(0); }));
  for (const std::int64_t id : ids) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<Embedding> vectors, member_vectors(db, id));
    if (vectors.empty()) {
      TARNU_TRY(db.execute("UPDATE categories SET centroid_embedding = NULL, last_updated = ?2 WHERE id = ?1", id,
                           unix_now()));
    } else {
      TARNU_TRY(update_centroid(db, id, mean_vector(vectors)));
    }
  }
  return static_cast<std::uint32_t>(ids.size());
}

}  // namespace tarnu
