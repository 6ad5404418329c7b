// The category lifecycle. Categories are never declared: they emerge from the
// embeddings of the semantic nodes. At the end of every transformation,
// discovery clusters the uncategorised nodes into new categories,
// maintenance stabilises, merges and dissolves them, and splitting divides
// a large category whose members have drifted apart.
//
// Nothing here opens a transaction; transformation runs all three in its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Two nodes fall into one cluster from this similarity on.
inline constexpr float kClusterThreshold = 0.7f;
// Categories merge above this centroid similarity.
inline constexpr float kCategoryMergeThreshold = 0.85f;
// A category with at least this many members with an embedding may split.
inline constexpr std::uint32_t kSplitMinMembers = 8;
// A category whose members' mean similarity to its centroid reaches this is
// coherent and stays whole.
inline constexpr float kCoherenceThreshold = 0.6f;
// The longest subcategory label, in bytes.
inline constexpr std::size_t kSubcategoryLabelBytes = 40;

// Single-linkage clusters of `vectors`: two positions share a cluster when a
// chain of pairs with the same non-zero length and similarity of at least
// kClusterThreshold joins them. Each cluster lists its positions in ascending
// order; clusters come in the order of their first position.
Result<std::vector<std::vector<std::size_t>>> cluster_vectors(std::span<const Embedding> vectors);

// The component-wise single-precision mean of `vectors` over the length of
// the first: a shorter vector adds to the leading components only, the
// surplus of a longer one is ignored. Empty for no vectors.
Embedding mean_vector(std::span<const Embedding> vectors);

// `text` cut to at most `max_bytes` bytes, at the last UTF-8 character
// boundary that fits, so the result is always valid text when `text` is.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// Clusters the uncategorised semantic nodes with an embedding and makes every
// cluster of three or more a new category (prototype: the most corroborated
// member, the first at a tie; label: the prototype's first three words, or
// "cluster-{n}"; centroid: the members' mean). Returns how many were created.
Result<std::uint32_t> discover_categories(Connection& db);

// What maintain_categories did.
struct CategoryMaintenance {
  std::uint32_t merged = 0;
  std::uint32_t dissolved = 0;
};

// Raises the stability of every category with members, dissolves the empty
// ones, merges categories with nearly equal centroids into the one listed
// first, and dissolves the marginally stable ones (0 < stability < 0.1).
// A dissolved or absorbed category's subcategories become roots.
Result<CategoryMaintenance> maintain_categories(Connection& db);

// Splits each category of at least kSplitMinMembers members (with an
// embedding) whose members' mean similarity to its centroid is below
// kCoherenceThreshold and that clusters into two or more groups: every group
// becomes a subcategory of it. Returns how many categories were split.
Result<std::uint32_t> split_large_categories(Connection& db);

// Sets the centroid of every category to the mean of its members' vectors
// as they are stored now (see mean_vector; member order is the database's),
// or to none when no member has a vector: for when the vectors have been
// made anew in another space. Returns the number of categories.
Result<std::uint32_t> recompute_centroids(Connection& db);

}  // namespace tarnu
