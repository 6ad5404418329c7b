// The embeddings table, with its brute-force vector search. A vector's byte
// form and the cosine it is compared with are embedding_form.hpp's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/embedding_form.hpp"
#include "engine/src/types.hpp"

namespace tarnu {


// --- The embeddings table -------------------------------------------------------
// One vector per node (kind text, id), with the name of the model that made
// it: the embedding provider's name, empty for a vector the host or the
// consolidation provider gave, or when the provider has no name. None of these functions opens a transaction: a
// caller that needs several changes to be atomic runs them inside transact.

// Stores `vector` for the node, replacing the node's earlier vector (the new
// row gets a new id and created_at = now). Any float values and any length
// are accepted. Database failures are returned.
Status store_embedding(Connection& db, std::string_view node_kind, std::int64_t node_id,
                       std::span<const float> vector, std::string_view model);

// The node's vector, or absent when it has none. Other failures are
// returned, among them a stored value that is not a blob.
Result<std::optional<Embedding>> get_embedding(Connection& db, std::string_view node_kind, std::int64_t node_id);

// The number of rows of the table, whatever their kind text. Database
// failures are returned.
Result<std::uint64_t> count_embeddings(Connection& db);

// One hit of a vector search.
struct VectorHit {
  NodeRef node;
  float similarity = 0.0f;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// One row of a vector search's statement, whose columns 0 to 2 are
// (node_type, node_id, embedding): the node and a view of its stored vector,
// valid until the statement steps again. Absent for a row every vector search
// skips: columns that do not read as (text, integer, blob), or a kind text
// that names no node kind. The one reader of such rows, so that every search
// over the table skips the same rows.
struct StoredVectorRow {
  NodeRef node;
  EmbeddingView vector;
};
std::optional<StoredVectorRow> read_stored_vector_row(const Row& row);

// A row a vector search keeps (its similarity is above 0), with its place in
// the order the table is read: any key that grows with that order.
struct KeptRow {
  float similarity = 0.0f;
  std::int64_t order = 0;
  NodeRef node;
};

// The result of a vector search over `kept`: the first `limit` rows by
// similarity, highest first, equal similarities in read order, as hits. The
// order keys must be distinct; the rows are reordered in place.
std::vector<VectorHit> first_hits(std::vector<KeptRow>& kept, std::size_t limit);

// The stored vectors most similar to `query`, by cosine_similarity, highest
// first, at most `limit`: a full scan of the table, or of the rows whose kind
// text is `kind` when given. Only similarities above 0 count, so empty, zero,
// orthogonal, opposed and other-length vectors never appear; equal
// similarities keep the order the rows were read in; rows of an unknown kind
// or that cannot be read are skipped, and a failure while stepping ends the
// scan with what was read. Preparing or binding failures are returned. An
// empty query or a limit of 0 gives an empty list without reading any row
// (the statement is still prepared and bound, so those failures surface).
Result<std::vector<VectorHit>> search_by_vector(Connection& db, std::span<const float> query,
                                                std::optional<std::string_view> kind, std::size_t limit);

// The same scan over the rows of `stmt`, which the caller has prepared and
// bound: each row its node_type, node_id and embedding columns, in the order
// that breaks equal similarities (the table's own order, for results that
// agree with search_by_vector's).
Result<std::vector<VectorHit>> search_rows_by_vector(Statement& stmt, std::span<const float> query,
                                                     std::size_t limit);

}  // namespace tarnu
