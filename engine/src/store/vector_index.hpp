// An in-memory copy of the embeddings table that answers the unfiltered
// vector search without reading the table on every query.
//
// search() returns exactly what search_by_vector(db, query, std::nullopt,
// limit) returns at that moment: the same hits with bit-identical
// similarities, in the same order, equal similarities in the order the table
// is read. It keeps the vectors in single precision, estimates every
// similarity with a SIMD kernel and settles every row the estimate cannot
// rule out with cosine_similarity itself.
//
// The copy follows the table: writes of the connection it serves are
// tracked through TEMP triggers, commits of other connections through
// PRAGMA data_version. It is only consulted in autocommit mode, so it never
// holds uncommitted rows; inside an open transaction, and whenever it cannot
// be brought up to date, the search is search_by_vector's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/store/cosine_estimate.hpp"
#include "engine/src/store/embeddings.hpp"

namespace tarnu {

// The memory a vector index may hold unless told otherwise: 256 MiB, room for
// about 160 000 vectors of 384 dimensions.
inline constexpr std::size_t kDefaultVectorCacheBudget = std::size_t{256} << 20;

// What one search did, for tests and benchmarks.
struct VectorSearchStats {
  // Answered from memory; false when search_by_vector answered.
  bool cached = false;
  // Rows whose similarity was estimated in single precision.
  std::size_t estimated = 0;
  // Rows compared with cosine_similarity: those the estimate could not rule
  // out, and those never estimated (a NaN or infinite element, a zero or
  // extreme norm).
  std::size_t rechecked = 0;
};

class VectorIndex {
 public:
  // An empty index that may hold up to `budget` bytes. It is filled by the
  // first search and tied to the connection of that search: one index per
  // connection, and always used with that connection.
  explicit VectorIndex(std::size_t budget = kDefaultVectorCacheBudget);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // search_by_vector(db, query, std::nullopt, limit), from memory when it
  // can be: in autocommit mode, with a non-empty query and limit, within the
  // budget. Brings the copy up to date first (loading it whole the first
  // time, or after another connection committed). Returns what
  // search_by_vector returns, its errors included: whenever the copy cannot
  // be used (a failure while reading the table, the budget exceeded), that
  // function answers. `stats`, when given, receives what this search did.
  Result<std::vector<VectorHit>> search(Connection& db, std::span<const float> query, std::size_t limit,
                                        VectorSearchStats* stats = nullptr, ScanKernel kernel = ScanKernel::kBest);

  // The bytes the copy may hold; 0 turns it off. Past the budget searches
  // are search_by_vector's. A load that stopped at the budget is tried again
  // after the budget changes, or after rows may have gone (this
  // connection's deletions, another connection's commit) if the table would
  // then fit at the bytes per row that load saw. A copy larger than a new
  // budget is freed at once.
  void set_budget(std::size_t bytes);
  std::size_t budget() const;

  // The bytes held now (vectors, per-row bookkeeping), 0 when not loaded.
  std::size_t memory_bytes() const;
  // Whether the copy is loaded.
  bool loaded() const;
  // How many times the whole table has been read into memory.
  std::size_t full_loads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnu
