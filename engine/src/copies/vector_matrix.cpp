#include "engine/src/copies/vector_matrix.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "engine/src/kernel/cosine_kernel.hpp"
#include "engine/src/kernel/int8_kernel.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarnu {
namespace {

constexpr std::size_t kAlignment = 64;
// The first chunk of a length grows from this many rows, so that a length
// with few rows holds little.
constexpr std::size_t kFirstChunkRows = 16;

AlignedBytes allocate_aligned(std::size_t bytes, std::size_t alignment) {
  void* p = ::operator new[](bytes, std::align_val_t{alignment}, std::nothrow);
  return AlignedBytes(static_cast<std::int8_t*>(p), AlignedDelete{alignment});
}

// A whole chunk: kChunkBytes aligned to itself, asked to be one huge page.
// A chunk of a row longer than that is just the row.
AlignedBytes allocate_chunk(std::size_t bytes) {
  if (bytes > VectorMatrix::kChunkBytes) return allocate_aligned(bytes, kAlignment);
  AlignedBytes block = allocate_aligned(VectorMatrix::kChunkBytes, VectorMatrix::kChunkBytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (block) (void)madvise(block.get(), VectorMatrix::kChunkBytes, MADV_HUGEPAGE);  // a hint; refusal changes nothing
#endif
  return block;
}

std::size_t padded(std::size_t dimension) {
  return (dimension + kInt8RowQuantum - 1) / kInt8RowQuantum * kInt8RowQuantum;
}

// Room for one more element in each of `lists`, growing geometrically; false
// when memory ran out, with every list as it was (reserve changes no
// element).
template <class... Lists>
bool make_room(Lists&... lists) {
  try {
    (..., (lists.size() == lists.capacity() ? lists.reserve(std::max<std::size_t>(16, 2 * lists.capacity()))
                                            : void()));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void AlignedDelete::operator()(std::int8_t* p) const { ::operator delete[](p, std::align_val_t{alignment}); }

VectorMatrix::VectorMatrix(std::size_t dimension)
    : dimension_(dimension),
      stride_(padded(dimension)),
      chunk_rows_(std::max<std::size_t>(1, kChunkBytes / padded(dimension))) {
  assert(dimension > 0);
}

std::size_t VectorMatrix::capacity() const {
  return chunks_.size() == 1 ? first_capacity_ : chunks_.size() * chunk_rows_;
}

std::size_t VectorMatrix::bytes() const {
  std::size_t matrix = 0;
  if (chunks_.size() == 1 && first_capacity_ < chunk_rows_) {
    matrix = first_capacity_ * row_bytes();
  } else {
    matrix = chunks_.size() * std::max(kChunkBytes, chunk_rows_ * row_bytes());  // see allocate_chunk
  }
  return matrix + exact_floats_ * sizeof(float) + (rows() + exact_rows()) * kRowOverhead;
}

void VectorMatrix::check() const {
  assert(kinds_.size() == ids_.size() && node_ids_.size() == ids_.size() && factors_.size() == ids_.size());
  assert(rows() <= capacity());
  assert(chunks_.size() <= 1 || first_capacity_ == chunk_rows_);
  assert(chunks_.size() <= 1 || (chunks_.size() - 1) * chunk_rows_ < rows());
  assert(exact_nodes_.size() == exact_ids_.size() && exact_vectors_.size() == exact_ids_.size());
}

bool VectorMatrix::reserve_row() {
  const std::size_t n = rows();
  if (n < capacity()) return true;
  // The first chunk grows by doubling until it is whole; then whole chunks
  // are added.
  if (chunks_.size() == 1 && first_capacity_ < chunk_rows_) {
    const std::size_t grown = std::min(chunk_rows_, 2 * first_capacity_);
    AlignedBytes block =
        grown == chunk_rows_ ? allocate_chunk(grown * row_bytes()) : allocate_aligned(grown * row_bytes(), kAlignment);
    if (!block) return false;
    std::memcpy(block.get(), chunks_[0].get(), n * row_bytes());
    chunks_[0] = std::move(block);
    first_capacity_ = grown;
    return true;
  }
  if (!make_room(chunks_)) return false;
  const std::size_t rows = chunks_.empty() ? std::min(chunk_rows_, kFirstChunkRows) : chunk_rows_;
  AlignedBytes block =
      rows == chunk_rows_ ? allocate_chunk(rows * row_bytes()) : allocate_aligned(rows * row_bytes(), kAlignment);
  if (!block) return false;
  if (chunks_.empty()) first_capacity_ = rows;
  chunks_.push_back(std::move(block));  // room made above: cannot throw
  return true;
}

bool VectorMatrix::append(std::int64_t id, const NodeRef& node, EmbeddingView vector) {
  assert(vector.size() == dimension_);
  const double norm = vector_norm(vector, dimension_);
  if (!estimable_norm(norm, dimension_)) {
    assert(exact_ids_.empty() || exact_ids_.back() < id);
    Embedding copy;
    try {
      copy = vector.to_vector();
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!make_room(exact_ids_, exact_nodes_, exact_vectors_)) return false;
    exact_ids_.push_back(id);
    exact_nodes_.push_back(node);
    exact_vectors_.push_back(std::move(copy));
    exact_floats_ += dimension_;
  } else {
    assert(ids_.empty() || ids_.back() < id);
    // The lists first: a chunk added for a row that then could not be
    // listed would lie wholly past the last row.
    if (!make_room(ids_, kinds_, node_ids_, factors_) || !reserve_row()) return false;
    const float factor = quantize_row(vector, dimension_, norm, mutable_row(rows()), stride_);
    ids_.push_back(id);
    kinds_.push_back(node.kind);
    node_ids_.push_back(node.id);
    factors_.push_back(factor);
  }
  check();
  return true;
}

// Here rather than with the index, so that the codes are worked out by the
// same compiled code as append's (the index's unit fuses multiply-adds,
// which could move a norm by an ulp).
bool VectorMatrix::holds(std::size_t i, EmbeddingView vector, std::vector<std::int8_t>& scratch) const {
  if (vector.size() != dimension_) return false;
  const double norm = vector_norm(vector, dimension_);
  if (!estimable_norm(norm, dimension_)) return false;
  scratch.resize(stride_);
  const float factor = quantize_row(vector, dimension_, norm, scratch.data(), stride_);
  return factor == factors_[i] && std::memcmp(scratch.data(), row(i), stride_) == 0;
}

void VectorMatrix::remove_if(const std::function<bool(std::int64_t, const NodeRef&)>& gone) {
  std::size_t to = 0;
  for (std::size_t from = 0; from < rows(); ++from) {
    if (gone(ids_[from], node(from))) continue;
    if (to != from) {
      std::memcpy(mutable_row(to), row(from), row_bytes());
      ids_[to] = ids_[from];
      kinds_[to] = kinds_[from];
      node_ids_[to] = node_ids_[from];
      factors_[to] = factors_[from];
    }
    ++to;
  }
  ids_.resize(to);
  kinds_.resize(to);
  node_ids_.resize(to);
  factors_.resize(to);
  if (to == 0) {
    chunks_.clear();
    first_capacity_ = 0;
  } else if (chunks_.size() > 1) {
    chunks_.resize((to + chunk_rows_ - 1) / chunk_rows_);
  }

  std::size_t kept = 0;
  for (std::size_t from = 0; from < exact_rows(); ++from) {
    if (gone(exact_ids_[from], exact_nodes_[from])) {
      exact_floats_ -= exact_vectors_[from].size();
      continue;
    }
    if (kept != from) {
      exact_ids_[kept] = exact_ids_[from];
      exact_nodes_[kept] = exact_nodes_[from];
      exact_vectors_[kept] = std::move(exact_vectors_[from]);
    }
    ++kept;
  }
  exact_ids_.resize(kept);
  exact_nodes_.resize(kept);
  exact_vectors_.resize(kept);
  check();
}

}  // namespace tarnu
