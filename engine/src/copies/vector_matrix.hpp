// The in-memory rows of one vector length, as the vector index keeps them:
// the vectors it estimates as 8-bit codes in a chunked matrix (int8_kernel.hpp),
// the few it never estimates apart, as floats. Rows are appended in ascending
// id order and removed in place; nothing else reorders them.
//
// The matrix holds rows in chunks of kChunkBytes, each aligned to its size
// and offered to the kernel as one huge page: the copy grows without ever
// moving what it holds (but the small first chunk, which doubles until it is
// whole) and frees what it no longer needs, and a search, which streams
// through every row, is spared most of its TLB misses (a third of its time
// with 4 KiB pages, as measured at 100k rows of 384 dimensions).
//
// The codes stand for the vectors only within the bound of the estimate; the
// exact vectors of the estimated rows stay in the table, and the index reads
// them back by id when it must compare a row exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/src/store/embeddings.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Bytes aligned to at least 64, freed with the alignment they were allocated
// with.
struct AlignedDelete {
  std::size_t alignment;
  void operator()(std::int8_t* p) const;
};
using AlignedBytes = std::unique_ptr<std::int8_t[], AlignedDelete>;

class VectorMatrix {
 public:
  // Bytes of one whole chunk; a chunk of a row longer than that is the row.
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  // Bytes counted per row besides its codes: id (8), node (9), factor (4)
  // and the two floats a search works out for it (8), rounded up.
  static constexpr std::size_t kRowOverhead = 32;

  // An empty matrix of vectors of `dimension` (> 0) elements.
  explicit VectorMatrix(std::size_t dimension);

  std::size_t dimension() const { return dimension_; }

  // --- Estimated rows, in ascending id order ---
  std::size_t rows() const { return ids_.size(); }
  // Bytes (codes) from one row to the next within a chunk: the dimension
  // padded with zero codes to a multiple of kInt8RowQuantum.
  std::size_t stride() const { return stride_; }
  // Rows per chunk; chunk c holds rows [c * chunk_rows(), ...).
  std::size_t chunk_rows() const { return chunk_rows_; }
  const std::int8_t* chunk(std::size_t c) const { return chunks_[c].get(); }
  const std::int8_t* row(std::size_t i) const { return chunks_[i / chunk_rows_].get() + (i % chunk_rows_) * stride_; }
  std::int64_t id(std::size_t i) const { return ids_[i]; }
  NodeRef node(std::size_t i) const { return NodeRef{kinds_[i], node_ids_[i]}; }
  // Every row's factor λ (quantize_row).
  const float* factors() const { return factors_.data(); }
  // Whether `vector` (read back from the table) gives estimated row i's
  // codes and factor: false for a vector the row cannot have been made from.
  // `scratch` is working memory; may throw std::bad_alloc.
  bool holds(std::size_t i, EmbeddingView vector, std::vector<std::int8_t>& scratch) const;

  // --- Rows compared only with cosine_similarity, in ascending id order ---
  // (a NaN or infinite element, a zero norm or one outside the range the
  // estimate covers)
  std::size_t exact_rows() const { return exact_ids_.size(); }
  std::int64_t exact_id(std::size_t e) const { return exact_ids_[e]; }
  const NodeRef& exact_node(std::size_t e) const { return exact_nodes_[e]; }
  std::span<const float> exact_vector(std::size_t e) const { return exact_vectors_[e]; }

  // Appends the row `id` (above every id held) for `node`, with `vector` of
  // dimension() elements, among the estimated rows or the exact ones as its
  // norm says. Returns false when memory ran out, and then holds exactly
  // what it held before (the strong guarantee); never throws.
  bool append(std::int64_t id, const NodeRef& node, EmbeddingView vector);

  // Removes every row, estimated or exact, for which `gone(id, node)` is
  // true, keeping the order of the others, and frees the chunks no longer
  // needed. Allocates nothing.
  void remove_if(const std::function<bool(std::int64_t, const NodeRef&)>& gone);

  // The bytes held: the chunks, the exact vectors and kRowOverhead per row
  // (the two floats per row a search needs included).
  std::size_t bytes() const;

 private:
  // Room for one more estimated row; false when memory ran out.
  bool reserve_row();
  std::size_t capacity() const;
  std::size_t row_bytes() const { return stride_; }
  std::int8_t* mutable_row(std::size_t i) { return chunks_[i / chunk_rows_].get() + (i % chunk_rows_) * stride_; }
  // The invariants below, checked in debug and sanitized builds after every
  // change (in constant time: order is checked where ids are appended).
  void check() const;

  const std::size_t dimension_;
  const std::size_t stride_;      // padded(dimension_) >= dimension_, a multiple of kInt8RowQuantum
  const std::size_t chunk_rows_;  // >= 1
  // Every chunk holds chunk_rows_ rows, but a first chunk alone may hold
  // first_capacity_ < chunk_rows_ (it doubles until whole); rows() <=
  // capacity(), and no chunk lies wholly past the last row (it is freed).
  std::vector<AlignedBytes> chunks_;
  std::size_t first_capacity_ = 0;
  // Parallel: row i is ids_[i], node (kinds_[i], node_ids_[i]) and
  // factors_[i]; ids strictly ascending. The node is kept in two lists, 9
  // bytes a row rather than a padded NodeRef's 16.
  std::vector<std::int64_t> ids_;
  std::vector<NodeKind> kinds_;
  std::vector<std::int64_t> node_ids_;
  std::vector<float> factors_;
  // Parallel, ids strictly ascending; exact_floats_ counts their elements.
  std::vector<std::int64_t> exact_ids_;
  std::vector<NodeRef> exact_nodes_;
  std::vector<Embedding> exact_vectors_;
  std::size_t exact_floats_ = 0;
};

}  // namespace tarnu
