#include "engine/src/embedding_form.hpp"

#include <cmath>

namespace tarnu {
namespace {

// The one implementation behind both overloads, so a vector compares the same
// whether it arrived as floats or is read from its stored bytes.
template <class Vector>
float cosine(std::span<const float> a, const Vector& b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  const double denominator = std::sqrt(norm_a) * std::sqrt(norm_b);
  if (denominator == 0.0) return 0.0f;
  return static_cast<float>(dot / denominator);
}

}  // namespace

Blob encode_embedding(std::span<const float> vector) {
  Blob bytes(vector.size() * sizeof(float));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(bytes.data() + i * sizeof(float), &bits, sizeof bits);
  }
  return bytes;
}

Embedding decode_embedding(BlobView bytes) { return EmbeddingView(bytes).to_vector(); }

float cosine_similarity(std::span<const float> a, std::span<const float> b) { return cosine(a, b); }
float cosine_similarity(std::span<const float> a, EmbeddingView b) { return cosine(a, b); }

}  // namespace tarnu
