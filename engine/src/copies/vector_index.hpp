// An in-memory copy of the embeddings table that answers the unfiltered
// vector search without reading the table on every query.
//
// search() returns exactly what search_by_vector(db, query, std::nullopt,
// limit) returns at that moment: the same hits with bit-identical
// similarities, in the same order, equal similarities in the order the table
// is read. It keeps the vectors as 8-bit codes (VectorMatrix), estimates
// every similarity from them with the SIMD kernel of int8_kernel.hpp, and
// settles every row the estimate cannot rule out with cosine_similarity
// itself, over the exact vector read back from the table by id.
//
// The copy follows the table through its change counter, by the protocol of
// table_follower.hpp: unchanged, the copy is current at the cost of reading
// the counter (once before the search's read transaction, once in it),
// whatever else other connections committed; changed, the
// copy catches up by reading the rows appended since, dropping the rows
// deleted since, and loading the whole table only after rows were rewritten
// in place (which the engine never does). The copy is only consulted in
// autocommit mode, so it never holds uncommitted rows; inside an open
// transaction, and whenever it cannot be brought up to date, the search is
// search_by_vector's. A search over the copy runs in the read transaction in
// which the follower checked the copy, so that the counter, the catch-up and
// the rows read back are one state.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/kernel/cosine_kernel.hpp"
#include "engine/src/copies/change_counters.hpp"
#include "engine/src/copies/table_follower.hpp"
#include "engine/src/store/embeddings.hpp"

namespace tarnu {

// The memory a vector index may hold unless told otherwise: 400 MiB, room for
// about 1.0 million vectors of 384 dimensions (416 bytes each: 384 codes and
// the per-row bookkeeping of VectorMatrix).
inline constexpr std::size_t kDefaultVectorCacheBudget = std::size_t{400} << 20;

// What one search did, for tests and benchmarks.
struct VectorSearchStats {
  // Answered from memory; false when search_by_vector answered.
  bool cached = false;
  // Rows whose similarity was estimated from their 8-bit codes.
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
  // budget. Brings the copy up to date first. Returns what search_by_vector
  // returns, its errors included: whenever the copy cannot be used (a
  // failure while reading the table or its counter, the budget exceeded,
  // memory exhausted), that function answers. Never throws. `stats`, when
  // given, receives what this search did.
  Result<std::vector<VectorHit>> search(Connection& db, std::span<const float> query, std::size_t limit,
                                        VectorSearchStats* stats = nullptr, ScanKernel kernel = ScanKernel::kBest);

  // search_by_vector(db, query, kind, limit): the same search over the rows
  // of one node kind, with the same guarantees.
  Result<std::vector<VectorHit>> search_kind(Connection& db, std::span<const float> query, NodeKind kind,
                                             std::size_t limit, VectorSearchStats* stats = nullptr);

  // The bytes the copy may hold; 0 turns it off (kDisabled). A copy larger
  // than a new budget is freed at once; a load that stopped at the old
  // budget is tried again.
  void set_budget(std::size_t bytes);
  std::size_t budget() const;

  // The bytes held now (vectors, per-row bookkeeping), 0 when not loaded.
  std::size_t memory_bytes() const;
  // Where the copy stands (table_follower.hpp): kDisabled when the budget is
  // 0 (searches are search_by_vector's); kGivenUp when the last load or
  // catch-up passed the budget, tried again (as a whole load) only once rows
  // have gone and the table, at the bytes per row that attempt saw, would
  // fit, or after the budget changes.
  CopyState state() const;
  bool loaded() const { return state() == CopyState::kLoaded; }
  // The embeddings' change counter as of which the copy holds the table
  // (loaded) or was given up.
  const TableChanges& seen_changes() const;
  // How many times the whole table has been read into memory.
  std::size_t full_loads() const;

 private:
  Result<std::vector<VectorHit>> search_rows(Connection& db, std::span<const float> query,
                                             std::optional<NodeKind> kind, std::size_t limit,
                                             VectorSearchStats* stats, ScanKernel kernel);

  struct Copy;
  std::unique_ptr<Copy> copy_;
};

}  // namespace tarnu
