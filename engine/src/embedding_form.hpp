// Embedding vectors: their stored byte form, and the one cosine similarity
// the engine compares vectors with.
//
// A vector is stored as its elements back to back, each a little-endian
// IEEE-754 binary32, with no header; a blob of n bytes holds n / 4 elements
// (1 to 3 trailing bytes are ignored). Category centroids use the same form.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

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

}  // namespace tarnu
