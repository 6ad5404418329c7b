#include "engine/src/store/embeddings.hpp"

#include <cmath>

#include "engine/src/clock.hpp"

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

Embedding decode_embedding(BlobView bytes) {
  const EmbeddingView view(bytes);
  Embedding vector(view.size());
  for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = view[i];
  return vector;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) { return cosine(a, b); }
float cosine_similarity(std::span<const float> a, EmbeddingView b) { return cosine(a, b); }

}  // namespace tarnu

namespace tarnu {

Status store_embedding(Connection& db, std::string_view node_kind, std::int64_t node_id,
                       std::span<const float> vector, std::string_view model) {
  const Blob bytes = encode_embedding(vector);
  TARNU_TRY(db.execute(
      "INSERT OR REPLACE INTO embeddings (node_type, node_id, embedding, model, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      node_kind, node_id, bytes, model, unix_now()));
  return ok();
}

Result<std::optional<Embedding>> get_embedding(Connection& db, std::string_view node_kind, std::int64_t node_id) {
  return db.query_optional(
      "SELECT embedding FROM embeddings WHERE node_type = ?1 AND node_id = ?2",
      [](const Row& row) -> Result<Embedding> {
        TARNU_ASSIGN_OR_RETURN(BlobView bytes, row.get<BlobView>(0));
        return decode_embedding(bytes);
      },
      node_kind, node_id);
}

Result<std::uint64_t> count_embeddings(Connection& db) {
  return db.query_count("SELECT count(*) FROM embeddings");
}

}  // namespace tarnu
