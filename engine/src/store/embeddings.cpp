#include "engine/src/store/embeddings.hpp"

#include <algorithm>
#include <cmath>

#include "engine/src/clock.hpp"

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

std::optional<StoredVectorRow> read_stored_vector_row(const Row& row) {
  std::string_view kind_text;
  std::int64_t id = 0;
  BlobView bytes;
  if (!row.read_all(kind_text, id, bytes).has_value()) return std::nullopt;
  const std::optional<NodeRef> node = NodeRef::from_parts(kind_text, id);
  if (!node.has_value()) return std::nullopt;
  return StoredVectorRow{*node, EmbeddingView(bytes)};
}

// Higher similarity first, then earlier read first: a total order, since the
// keys are distinct and NaN never gets this far. Sorting by it, or selecting
// its first `limit` with partial_sort, gives exactly the stable descending
// order, without the merge buffer of a stable sort and without sorting what
// the limit cuts off.
std::vector<VectorHit> first_hits(std::vector<KeptRow>& kept, std::size_t limit) {
  const auto ranks_before = [](const KeptRow& a, const KeptRow& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.order < b.order;
  };
  if (kept.size() > limit) {
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end(), ranks_before);
    kept.resize(limit);
  } else {
    std::sort(kept.begin(), kept.end(), ranks_before);
  }
  std::vector<VectorHit> hits;
  hits.reserve(kept.size());
  for (const KeptRow& row : kept) hits.push_back(VectorHit{row.node, row.similarity});
  return hits;
}

// One pass over the rows, decoding each blob in place (the kind text and the
// blob are views of the statement's buffer: nothing is allocated per row).
// Rows that pass are collected with their position in the scan as order key.
Result<std::vector<VectorHit>> search_rows_by_vector(Statement& stmt, std::span<const float> query,
                                                     std::size_t limit) {
  std::vector<VectorHit> hits;
  // Every similarity with an empty query is 0, and a limit of 0 keeps
  // nothing: the scan could not add a hit.
  if (limit == 0 || query.empty()) return hits;

  std::vector<KeptRow> kept;
  for (;;) {
    const Result<bool> stepped = stmt.step();
    if (!stepped.has_value() || !*stepped) break;
    const std::optional<StoredVectorRow> stored = read_stored_vector_row(stmt.row());
    if (!stored.has_value()) continue;
    const float similarity = cosine_similarity(query, stored->vector);
    if (!(similarity > 0.0f)) continue;  // also drops NaN
    kept.push_back(KeptRow{similarity, static_cast<std::int64_t>(kept.size()), stored->node});
  }
  return first_hits(kept, limit);
}

// Preparing and binding report their failures even when the scan could not
// add a hit; a stepping failure is absorbed.
Result<std::vector<VectorHit>> search_by_vector(Connection& db, std::span<const float> query,
                                                std::optional<std::string_view> kind, std::size_t limit) {
  TARNU_ASSIGN_OR_RETURN(Statement stmt,
                         db.prepare(kind.has_value()
                                        ? "SELECT node_type, node_id, embedding FROM embeddings WHERE node_type = ?1"
                                        : "SELECT node_type, node_id, embedding FROM embeddings"));
  if (kind.has_value()) TARNU_TRY(stmt.bind(1, *kind));
  return search_rows_by_vector(stmt, query, limit);
}

}  // namespace tarnu
