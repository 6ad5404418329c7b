// The in-memory rows of one vector length, as the vector index keeps them:
// the vectors it estimates in a chunked matrix of floats, the few it never
// estimates apart. Rows are appended in ascending id order and removed in
// place; nothing else reorders them.
//
// The matrix holds rows in chunks of kChunkBytes, each aligned to its size
// and offered to the kernel as one huge page: the copy grows without ever
// moving what it holds (but the small first chunk, which doubles until it is
// whole) and frees what it no longer needs, and a search, which streams
// through every row, is spared most of its TLB misses (a third of its time
// with 4 KiB pages, as measured at 100k rows of 384 dimensions).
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

// Floats aligned to at least 64 bytes, freed with the alignment they were
// allocated with.
struct AlignedDelete {
  std::size_t alignment;
  void operator()(float* p) const;
};
using AlignedFloats = std::unique_ptr<float[], AlignedDelete>;

// `count` floats aligned to 64 bytes (the kernels' vectors), uninitialised;
// null when memory ran out. Never throws.
AlignedFloats allocate_floats(std::size_t count);

class VectorMatrix {
 public:
  // Bytes of one whole chunk; a chunk of a row longer than that is the row.
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  // Bytes counted per row besides its vector: id, node, scale and estimate.
  static constexpr std::size_t kRowOverhead = 32;

  // An empty matrix of vectors of `dimension` (> 0) elements.
  explicit VectorMatrix(std::size_t dimension);

  std::size_t dimension() const { return dimension_; }

  // --- Estimated rows, in ascending id order ---
  std::size_t rows() const { return ids_.size(); }
  // Floats from one row to the next within a chunk: the dimension padded with
  // zeros to a multiple of kRowQuantum.
  std::size_t stride() const { return stride_; }
  // Rows per chunk; chunk c holds rows [c * chunk_rows(), ...).
  std::size_t chunk_rows() const { return chunk_rows_; }
  const float* chunk(std::size_t c) const { return chunks_[c].get(); }
  const float* row(std::size_t i) const { return chunks_[i / chunk_rows_].get() + (i % chunk_rows_) * stride_; }
  std::span<const float> vector(std::size_t i) const { return {row(i), dimension_}; }
  std::int64_t id(std::size_t i) const { return ids_[i]; }
  const NodeRef& node(std::size_t i) const { return nodes_[i]; }
  // 1 / |v| of every row, rounded to float: the one-scaled estimate's σ.
  const float* scales() const { return scales_.data(); }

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

  // The bytes held: the chunks, the exact vectors and kRowOverhead per row.
  std::size_t bytes() const;

 private:
  // Room for one more estimated row; false when memory ran out.
  bool reserve_row();
  std::size_t capacity() const;
  std::size_t row_bytes() const { return stride_ * sizeof(float); }
  float* mutable_row(std::size_t i) { return chunks_[i / chunk_rows_].get() + (i % chunk_rows_) * stride_; }
  // The invariants below, checked in debug and sanitized builds after every
  // change (in constant time: order is checked where ids are appended).
  void check() const;

  const std::size_t dimension_;
  const std::size_t stride_;      // padded(dimension_) >= dimension_, a multiple of kRowQuantum
  const std::size_t chunk_rows_;  // >= 1
  // Every chunk holds chunk_rows_ rows, but a first chunk alone may hold
  // first_capacity_ < chunk_rows_ (it doubles until whole); rows() <=
  // capacity(), and no chunk lies wholly past the last row (it is freed).
  std::vector<AlignedFloats> chunks_;
  std::size_t first_capacity_ = 0;
  // Parallel: row i is ids_[i], nodes_[i], scales_[i]; ids strictly ascending.
  std::vector<std::int64_t> ids_;
  std::vector<NodeRef> nodes_;
  std::vector<float> scales_;
  // Parallel, ids strictly ascending; exact_floats_ counts their elements.
  std::vector<std::int64_t> exact_ids_;
  std::vector<NodeRef> exact_nodes_;
  std::vector<Embedding> exact_vectors_;
  std::size_t exact_floats_ = 0;
};

}  // namespace tarnu
