// Embedding vectors: their stored byte form, the one cosine similarity the
// engine compares vectors with, and the embeddings table with its
// brute-force vector search.
//
// A vector is stored as its elements back to back, each a little-endian
// IEEE-754 binary32, with no header; a blob of n bytes holds n / 4 elements
// (1 to 3 trailing bytes are ignored). Category centroids use the same form.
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
#include "engine/src/types.hpp"

namespace tarnu {

// A stored vector read in place, without copying or allocating: element i is
// bytes [4i, 4i + 4) of the blob. Valid as long as the bytes it views.
class EmbeddingView {
 public:
  EmbeddingView() = default;
  explicit EmbeddingView(BlobView bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size() / sizeof(float); }
  bool empty() const { return size() == 0; }
  // The elements as an owned vector.
  Embedding to_vector() const {
    Embedding vector(size());
    for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = (*this)[i];
    return vector;
  }
  float operator[](std::size_t i) const {
    std::uint32_t bits;
    std::memcpy(&bits, bytes_.data() + i * sizeof(float), sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
  }

 private:
  BlobView bytes_;
};

// The stored form of `vector`.
Blob encode_embedding(std::span<const float> vector);
// The vector a stored blob holds (trailing 1 to 3 bytes ignored).
Embedding decode_embedding(BlobView bytes);

// Cosine similarity: dot / (|a| × |b|) with each element widened to double and
// the three sums taken in index order, the quotient rounded to float. 0 when
// the lengths differ, a vector is empty, or the denominator is exactly 0.
// Every similarity threshold of the engine is compared with this value.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
float cosine_similarity(std::span<const float> a, EmbeddingView b);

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
