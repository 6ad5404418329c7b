#include "engine/src/store/vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// How the search stays exact while doing most of its work in single precision
// ============================================================================
//
// The stored vectors are kept as they are in the table, in float, one row
// per vector, rows of one length together. Each row also keeps a scale,
// 1 / |v| computed in double and rounded to float. A search scales the query
// to unit length in double and rounds it to float (q̂), and estimates each
// row's similarity as a = fl(fl_dot(q̂, v) · scale) with SIMD.
//
// The estimate is close to cosine_similarity's value s. With u = 2^-24, d
// the length (at most 2^20), c = q·v / (|q|·|v|) the exact cosine, and rows
// whose norm lies in [2^-60, 2^60]:
//
//   - q̂_k = (q_k / |q|)(1 + δ_k) + η_k with |δ_k| <= u + 2^-32 (the double
//     norm and product err by less than 2^-33, the rounding to float by u)
//     and |η_k| <= 2^-126 (a result below float's normal range, whether the
//     CPU keeps it subnormal or flushes it);
//   - scale = (1 / |v|)(1 + ε), |ε| <= u + 2^-32, a normal float since |v|
//     lies in the range above;
//   - the float dot product D of d terms, in any order, fused or not, is
//     within γ_d·Σ|q̂_k·v_k| of Σ q̂_k·v_k, γ_d = d·u / (1 - d·u) < 1.07·d·u
//     for d <= 2^20, plus at most 2^-126 per operation lost to underflow
//     (or to subnormal inputs read as zero): after the scaling by at most
//     2^60 below 2^-45 in all;
//   - so D / |v| = c + e with |e| <= 1.07·d·u + u + 2^-30, using
//     Σ|q_k·v_k| <= |q|·|v| and |q̂| <= 1 + 2u;
//   - a = (D / |v|)(1 + ε)(1 + ζ) with |ζ| <= u (the final product), plus
//     2^-126 if it underflows: |a - c| <= 1.07·d·u + 3.2·u + 2^-29;
//   - cosine_similarity errs by less than 2^-33 in double (its products of
//     widened floats are exact, its sums, roots and quotient err by at most
//     (d + 4)·2^-53) and rounds to float, u at most: |s - c| <= u + 2^-33.
//
// Hence |a - s| <= 1.07·d·u + 4.2·u + 2^-28 < B(d) = 1.1·d·u + 8u, and the
// margin m = 2·B(d) (cosine_estimate_margin) covers it twice. Products and
// sums cannot overflow: |q̂_k| <= 1 + 2u and |v_k| <= |v| <= 2^60.
//
// Rows outside that range, rows with a NaN or infinite element and zero
// rows are not estimated: they are few, kept apart, and always compared with
// cosine_similarity. So is every row when the query itself has a zero or
// non-finite norm.
//
// Which rows are compared. A row can be kept (s > 0) only if a > -B; the
// search considers the rows with a > -m. Let L be the limit. If at most L
// rows have a > -m, every one of them is compared. Otherwise let T be the
// L-th largest of their estimates; every row with a >= T - 2m is compared,
// together with the rows never estimated, and the result is the first L of
// the compared rows with s > 0, ordered by (s descending, id ascending).
//
// Why that is the result of the full scan. The full scan orders the kept
// rows by s, stably in read order; the table is read in id order, so its
// result is the first L of the kept rows ordered by (s descending, id
// ascending), a total order. A row that is not compared either has a <= -m,
// so s <= a + B < 0 and the scan drops it too; or has a < T - 2m, while L
// rows have a_j >= T and so s_j >= a_j - B >= T - B > a + B >= s: L rows rank
// strictly before it, and it is not among the first L. Every row of the
// scan's result is therefore compared, and the first L of the compared rows
// in the same order are exactly that result, ties included.
//
// Keeping the copy up to date. Three things change the table:
//
//   - this connection's writes. TEMP triggers on main.embeddings call a
//     function registered on the connection, which logs the ids of deleted
//     and updated rows, and of inserted rows at or below the largest id read
//     so far. At the next search each logged id is looked up again: a row
//     that is gone leaves the copy, a row that is there unchanged (a delete
//     that was rolled back) stays, and a row that changed in place or
//     appeared below the largest id (never done by the engine) makes the
//     copy load again. Inserts with a new id lie above every id read, since
//     the table is AUTOINCREMENT, and are read by id > the largest. "INSERT
//     OR REPLACE" deletes the node's old row without firing triggers; the
//     unique index on (node_type, node_id) means a row read for a node
//     replaces the node's earlier row, which therefore leaves the copy. The
//     triggers also keep "DELETE FROM embeddings" from emptying the table in
//     one step, so whole-table deletes are logged row by row; a log longer
//     than a load would be cheap is dropped, and the copy loads again.
//   - other connections' commits, which change PRAGMA data_version: the copy
//     loads again. data_version is read before and after bringing the copy
//     up to date; a commit in between makes it try again.
//   - its own transactions: the copy is only consulted in autocommit mode,
//     so it never holds rows that could still be rolled back.

namespace tarnu {
namespace {

// --- Layout -----------------------------------------------------------------------------

constexpr std::size_t kAlignment = 64;
// Rows are padded with zeros to a multiple of this many floats (one 64-byte
// line), so the kernels run whole vectors; the zeros add exact zeros.
constexpr std::size_t kRowQuantum = 16;
// Rows are kept in chunks of this many bytes, each aligned to its size and
// offered to the kernel as one huge page: the copy grows without ever moving
// what it holds and frees what it no longer needs, and a search, which
// streams through every row, is spared most of its TLB misses (a third of
// its time with 4 KiB pages, as measured at 100k rows of 384 dimensions).
constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
// The first chunk of a length grows from this many rows, so that a length
// with few rows holds little.
constexpr std::size_t kFirstChunkRows = 16;
// Bytes counted per row besides its vector: id, node, scale and estimate.
constexpr std::size_t kRowOverhead = 32;
// Rows whose norm lies outside [kMinNorm, kMaxNorm] are compared exactly; the
// error bound is worked out for this range.
constexpr double kMinNorm = 0x1p-60;
constexpr double kMaxNorm = 0x1p60;
// The change log holds at most this many ids, or an eighth of the rows if
// more; a longer log is dropped in favour of loading again.
constexpr std::size_t kMinLogCapacity = 1024;
// Tries at bringing the copy up to date while other connections keep
// committing, before leaving the search to search_by_vector.
constexpr int kSyncAttempts = 3;

constexpr std::string_view kChangedFunction = "tarnu_vector_index_changed";
constexpr std::string_view kInsertedFunction = "tarnu_vector_index_inserted";
constexpr std::string_view kCreateTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS tarnu_vector_index_insert AFTER INSERT ON main.embeddings "
    "BEGIN SELECT tarnu_vector_index_inserted(new.id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS tarnu_vector_index_update AFTER UPDATE ON main.embeddings "
    "BEGIN SELECT tarnu_vector_index_changed(old.id, new.id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS tarnu_vector_index_delete AFTER DELETE ON main.embeddings "
    "BEGIN SELECT tarnu_vector_index_changed(old.id); END;";

constexpr std::string_view kSelectAll = "SELECT node_type, node_id, embedding, id FROM embeddings ORDER BY id";
constexpr std::string_view kSelectAfter =
    "SELECT node_type, node_id, embedding, id FROM embeddings WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSelectOne = "SELECT node_type, node_id, embedding, id FROM embeddings WHERE id = ?1";

struct AlignedDelete {
  std::size_t alignment = kAlignment;
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{alignment}); }
};
using Block = std::unique_ptr<float[], AlignedDelete>;

// `bytes` bytes aligned to `alignment` (at least the kernels'), or null when
// memory ran out.
Block allocate(std::size_t bytes, std::size_t alignment = kAlignment) {
  void* p = ::operator new[](bytes, std::align_val_t{alignment}, std::nothrow);
  return Block(static_cast<float*>(p), AlignedDelete{alignment});
}

// A whole chunk: kChunkBytes aligned to itself, asked to be one huge page.
// A chunk of a row longer than that is just the row.
Block allocate_chunk(std::size_t bytes) {
  if (bytes > kChunkBytes) return allocate(bytes);
  Block block = allocate(kChunkBytes, kChunkBytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (block) (void)madvise(block.get(), kChunkBytes, MADV_HUGEPAGE);  // a hint; refusal changes nothing
#endif
  return block;
}

std::size_t padded(std::size_t dimension) { return (dimension + kRowQuantum - 1) / kRowQuantum * kRowQuantum; }

// The Euclidean norm in double. The squares are summed in four interleaved
// parts, which is faster than one running sum and as accurate for a scale;
// being non-negative, they sum to 0 only for a zero vector and to a
// non-finite value only for a vector with a NaN or infinite element.
template <class Vector>
double norm_of(const Vector& v, std::size_t dimension) {
  double parts[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < dimension; ++k) parts[k % 4] += static_cast<double>(v[k]) * static_cast<double>(v[k]);
  return std::sqrt((parts[0] + parts[1]) + (parts[2] + parts[3]));
}

bool estimable(double norm, std::size_t dimension) {
  return norm >= kMinNorm && norm <= kMaxNorm && dimension <= kMaxEstimatedDimension;  // false for NaN
}

// The vectors of one length: the estimated rows in a chunked matrix, the
// others apart. Both lists are in ascending id order.
struct Group {
  explicit Group(std::size_t d)
      : dimension(d),
        stride(padded(d)),
        chunk_rows(std::max<std::size_t>(1, kChunkBytes / (padded(d) * sizeof(float)))) {}

  std::size_t dimension;
  std::size_t stride;      // floats per row
  std::size_t chunk_rows;  // rows per chunk
  std::vector<Block> chunks;
  std::size_t first_capacity = 0;  // rows the first chunk has room for
  std::vector<std::int64_t> ids;
  std::vector<NodeRef> nodes;
  std::vector<float> scales;
  // Rows compared only with cosine_similarity.
  std::vector<std::int64_t> exact_ids;
  std::vector<NodeRef> exact_nodes;
  std::vector<Embedding> exact_vectors;

  std::size_t size() const { return ids.size(); }
  float* row(std::size_t i) { return chunks[i / chunk_rows].get() + (i % chunk_rows) * stride; }
  const float* row(std::size_t i) const { return chunks[i / chunk_rows].get() + (i % chunk_rows) * stride; }
  std::span<const float> vector(std::size_t i) const { return {row(i), dimension}; }

  std::size_t capacity() const { return chunks.size() == 1 ? first_capacity : chunks.size() * chunk_rows; }
  std::size_t row_bytes() const { return stride * sizeof(float); }
  // What a whole chunk takes (see allocate_chunk).
  std::size_t chunk_bytes() const { return std::max(kChunkBytes, chunk_rows * row_bytes()); }

  // What the chunks take.
  std::size_t matrix_bytes() const {
    if (chunks.size() == 1 && first_capacity < chunk_rows) return first_capacity * row_bytes();
    return chunks.size() * chunk_bytes();
  }

  std::size_t bytes() const {
    std::size_t total = matrix_bytes() + (size() + exact_ids.size()) * kRowOverhead;
    for (const Embedding& v : exact_vectors) total += v.size() * sizeof(float);
    return total;
  }

  // Room for one more row; false when memory ran out.
  bool reserve_one() {
    const std::size_t n = size();
    if (n < capacity()) return true;
    // The first chunk grows by doubling until it is whole; then whole
    // chunks are added.
    if (chunks.size() == 1 && first_capacity < chunk_rows) {
      const std::size_t grown = std::min(chunk_rows, 2 * first_capacity);
      Block block = grown == chunk_rows ? allocate_chunk(grown * row_bytes()) : allocate(grown * row_bytes());
      if (!block) return false;
      std::memcpy(block.get(), chunks[0].get(), n * row_bytes());
      chunks[0] = std::move(block);
      first_capacity = grown;
      return true;
    }
    const std::size_t rows = chunks.empty() ? std::min(chunk_rows, kFirstChunkRows) : chunk_rows;
    Block block = rows == chunk_rows ? allocate_chunk(rows * row_bytes()) : allocate(rows * row_bytes());
    if (!block) return false;
    if (chunks.empty()) first_capacity = rows;
    chunks.push_back(std::move(block));
    return true;
  }

  // Drops the estimated rows at `gone` and the exact rows at `gone_exact`
  // (ascending positions), keeping the order of the others, and frees the
  // chunks no longer needed.
  void remove(const std::vector<std::size_t>& gone, const std::vector<std::size_t>& gone_exact) {
    if (!gone.empty()) {
      std::size_t to = gone.front();
      std::size_t next = 0;
      for (std::size_t from = gone.front(); from < size(); ++from) {
        if (next < gone.size() && gone[next] == from) {
          ++next;
          continue;
        }
        std::memcpy(row(to), row(from), stride * sizeof(float));
        ids[to] = ids[from];
        nodes[to] = nodes[from];
        scales[to] = scales[from];
        ++to;
      }
      ids.resize(to);
      nodes.resize(to);
      scales.resize(to);
      if (to == 0) {
        chunks.clear();
        first_capacity = 0;
      } else if (chunks.size() > 1) {
        chunks.resize((to + chunk_rows - 1) / chunk_rows);
        if (chunks.size() == 1) first_capacity = chunk_rows;
      }
    }
    for (std::size_t i = gone_exact.size(); i-- > 0;) {
      const auto at = static_cast<std::ptrdiff_t>(gone_exact[i]);
      exact_ids.erase(exact_ids.begin() + at);
      exact_nodes.erase(exact_nodes.begin() + at);
      exact_vectors.erase(exact_vectors.begin() + at);
    }
  }
};

// --- Kernels -------------------------------------------------------------------------------

typedef float Vec4 __attribute__((vector_size(16)));
typedef float Vec8 __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline float lane_sum(const V& v) {
  float lanes[sizeof(V) / sizeof(float)];
  std::memcpy(lanes, &v, sizeof lanes);
  float sum = 0.0f;
  for (const float lane : lanes) sum += lane;
  return sum;
}

// Estimates rows [0, count) of one chunk: out[r] = dot(q, row r) · scales[r].
// Rows are `stride` floats apart, and q and every row are padded with zeros
// to the stride, a multiple of 16. One row at a time, front to back: a single
// forward stream through memory, which the hardware prefetcher follows best
// (interleaving four rows, to share the loads of q, ran at half the speed).
template <class V>
[[gnu::always_inline]] inline void estimate_rows(const float* q, const float* rows, std::size_t count,
                                                 std::size_t stride, const float* scales, float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  constexpr std::size_t kParts = kRowQuantum / kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * stride;
    V acc[kParts] = {};
    for (std::size_t k = 0; k < stride; k += kRowQuantum) {
#pragma GCC unroll 4
      for (std::size_t h = 0; h < kParts; ++h) {
        V x;
        V y;
        load(x, q + k + h * kLanes);
        load(y, row + k + h * kLanes);
        acc[h] += x * y;
      }
    }
    V sum = acc[0];
#pragma GCC unroll 4
    for (std::size_t h = 1; h < kParts; ++h) sum += acc[h];
    out[r] = lane_sum(sum) * scales[r];
  }
}

// Two builds of the kernel, chosen by the CPU: 8-float vectors with fused
// multiply-add where the CPU has AVX2 and FMA (x86-64-v3), 4-float vectors
// otherwise. The bound above holds for both.
using EstimateKernel = void (*)(const float*, const float*, std::size_t, std::size_t, const float*, float*);

void estimate_rows_baseline(const float* q, const float* rows, std::size_t count, std::size_t stride,
                            const float* scales, float* out) {
  estimate_rows<Vec4>(q, rows, count, stride, scales, out);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"))) void estimate_rows_avx2(const float* q, const float* rows,
                                                                    std::size_t count, std::size_t stride,
                                                                    const float* scales, float* out) {
  estimate_rows<Vec8>(q, rows, count, stride, scales, out);
}
#endif

EstimateKernel choose_kernel() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  if (cpu_runs_x86_64_v3()) return estimate_rows_avx2;
#endif
  return estimate_rows_baseline;
}

// --- Selection -----------------------------------------------------------------------------

// The limit-th largest of the estimates above `floor`, or absent when at
// most `limit` lie above it. One pass that keeps the values that can still
// be among the largest; when they grow to twice the limit, the limit-th
// largest of them becomes the bar a value must pass.
std::optional<float> limit_th_largest(std::span<const float> estimates, float floor, std::size_t limit,
                                      std::vector<float>& kept) {
  kept.clear();
  if (limit == 0 || limit >= estimates.size()) return std::nullopt;
  const std::size_t cap = 2 * limit + 64;
  float bar = floor;
  bool pruned = false;
  const auto nth = static_cast<std::ptrdiff_t>(limit - 1);
  for (const float a : estimates) {
    if (!(a > bar)) continue;
    kept.push_back(a);
    if (kept.size() == cap) {
      std::nth_element(kept.begin(), kept.begin() + nth, kept.end(), std::greater<>());
      bar = kept[limit - 1];
      kept.resize(limit);
      pruned = true;
    }
  }
  if (!pruned && kept.size() <= limit) return std::nullopt;
  std::nth_element(kept.begin(), kept.begin() + nth, kept.end(), std::greater<>());
  return kept[limit - 1];
}

// --- The change log ----------------------------------------------------------------------------

// Ids of rows this connection changed since the copy last looked. Owned by
// the connection's SQL functions, and shared with the index that reads it.
struct ChangeLog {
  std::vector<std::int64_t> ids;
  // Inserted rows are logged only at or below this id; those above it are
  // read by id anyway. The lowest id while nothing is loaded.
  std::int64_t insert_limit = std::numeric_limits<std::int64_t>::min();
  std::size_t capacity = kMinLogCapacity;
  // More ids came than the log holds: only a full load can tell what changed.
  bool overflowed = false;

  void record(std::int64_t id) {
    if (overflowed) return;
    if (ids.size() >= capacity) {
      overflowed = true;
      ids = {};
      return;
    }
    ids.push_back(id);
  }
  bool empty() const { return ids.empty() && !overflowed; }
  void clear() {
    ids.clear();
    overflowed = false;
  }
};

// A row read again by its id: what the copy would hold for it.
struct Reread {
  NodeRef node;
  Embedding vector;
};

}  // namespace

// --- State ----------------------------------------------------------------------------------

struct VectorIndex::State {
  std::size_t budget;
  // The connection the triggers and functions were set up on.
  sqlite3* attached = nullptr;
  std::shared_ptr<ChangeLog> log = std::make_shared<ChangeLog>();

  bool loaded = false;
  // A load stopped at the budget: not tried again until the budget changes
  // or rows may have gone, and then only when the table, at the bytes per
  // row that load saw, would fit.
  bool over_budget = false;
  double bytes_per_row = 0.0;
  std::int64_t data_version = 0;
  // The largest id any read of the table has covered.
  std::optional<std::int64_t> max_id;
  std::vector<Group> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_length;
  std::size_t bytes = 0;
  std::size_t full_loads = 0;

  // Scratch of the searches.
  Block scaled_query;
  std::size_t scaled_query_floats = 0;
  std::vector<float> estimates;
  std::vector<float> kept;

  explicit State(std::size_t b) : budget(b) {}

  void release() {
    loaded = false;
    max_id.reset();
    groups = std::vector<Group>();
    group_of_length = {};
    bytes = 0;
    estimates = {};
    kept = {};
    log->insert_limit = std::numeric_limits<std::int64_t>::min();
  }

  void recount() {
    bytes = 0;
    for (const Group& g : groups) bytes += g.bytes();
  }

  Status attach(Connection& db) {
    release();
    log = std::make_shared<ChangeLog>();
    TARNU_TRY(db.create_function(kChangedFunction, -1, [log = log](const FunctionArguments& args) {
      for (int i = 0; i < args.size(); ++i) log->record(args.int64(i));
      return ok();
    }));
    TARNU_TRY(db.create_function(kInsertedFunction, 1, [log = log](const FunctionArguments& args) {
      const std::int64_t id = args.int64(0);
      if (id <= log->insert_limit) log->record(id);
      return ok();
    }));
    TARNU_TRY(db.execute_batch(kCreateTriggers));
    attached = db.handle();
    return ok();
  }

  Group& group_for(std::size_t dimension) {
    auto [it, added] = group_of_length.try_emplace(dimension, groups.size());
    if (added) groups.emplace_back(dimension);
    return groups[it->second];
  }

  // Adds a row read from the table (ids ascending within each length);
  // false when memory ran out.
  bool add(std::int64_t id, NodeRef node, EmbeddingView vector) {
    const std::size_t d = vector.size();
    // An empty vector is similar to nothing: every search with a non-empty
    // query gives it 0.
    if (d == 0) return true;
    Group& g = group_for(d);
    const double norm = norm_of(vector, d);
    if (!estimable(norm, d)) {
      g.exact_ids.push_back(id);
      g.exact_nodes.push_back(node);
      g.exact_vectors.push_back(vector.to_vector());
      bytes += d * sizeof(float) + kRowOverhead;
    } else {
      const std::size_t before = g.matrix_bytes();
      if (!g.reserve_one()) return false;
      float* row = g.row(g.size());
      for (std::size_t k = 0; k < d; ++k) row[k] = vector[k];
      std::fill(row + d, row + g.stride, 0.0f);
      g.ids.push_back(id);
      g.nodes.push_back(node);
      g.scales.push_back(static_cast<float>(1.0 / norm));
      bytes += g.matrix_bytes() - before + kRowOverhead;
    }
    return true;
  }

  // Reads rows of `stmt` (columns node_type, node_id, embedding, id) into
  // the copy, and, when `nodes` is given, the node of every row read into
  // it, whether the copy holds the row or not. False when the reading
  // stopped: a failure while stepping (the copy is released) or the budget
  // exceeded (released and marked).
  bool read_rows(Statement& stmt, std::vector<NodeRef>* nodes) {
    for (std::size_t rows = 1;; ++rows) {
      const Result<bool> stepped = stmt.step();
      if (!stepped.has_value()) {
        release();
        return false;
      }
      if (!*stepped) return true;
      const Row row = stmt.row();
      const Result<std::int64_t> id = row.get<std::int64_t>(3);
      if (!id.has_value()) continue;  // a rowid is always an integer
      max_id = *id;
      if (nodes != nullptr) {
        const Result<std::string_view> kind_text = row.get<std::string_view>(0);
        const Result<std::int64_t> node_id = row.get<std::int64_t>(1);
        if (kind_text.has_value() && node_id.has_value()) {
          if (const std::optional<NodeRef> node = NodeRef::from_parts(*kind_text, *node_id)) nodes->push_back(*node);
        }
      }
      const std::optional<StoredVectorRow> stored = read_stored_vector_row(row);
      if (!stored.has_value()) continue;
      if (!add(*id, stored->node, stored->vector) || bytes > budget) {
        bytes_per_row = static_cast<double>(bytes) / static_cast<double>(rows);
        release();
        over_budget = true;
        return false;
      }
    }
  }

  // Reads the whole table. False when it could not (see read_rows).
  Result<bool> load(Connection& db) {
    release();
    log->clear();
    over_budget = false;
    ++full_loads;
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAll));
    if (!read_rows(stmt, nullptr)) return false;
    loaded = true;
    finish_sync();
    return true;
  }

  void finish_sync() {
    log->insert_limit = max_id.value_or(std::numeric_limits<std::int64_t>::min());
    std::size_t rows = 0;
    for (const Group& g : groups) rows += g.size() + g.exact_ids.size();
    log->capacity = std::max(kMinLogCapacity, rows / 8);
  }

  struct Location {
    Group* group;
    bool exact;
    std::size_t position;
  };

  std::optional<Location> find(std::int64_t id) {
    for (Group& g : groups) {
      auto it = std::lower_bound(g.ids.begin(), g.ids.end(), id);
      if (it != g.ids.end() && *it == id) return Location{&g, false, static_cast<std::size_t>(it - g.ids.begin())};
      it = std::lower_bound(g.exact_ids.begin(), g.exact_ids.end(), id);
      if (it != g.exact_ids.end() && *it == id) {
        return Location{&g, true, static_cast<std::size_t>(it - g.exact_ids.begin())};
      }
    }
    return std::nullopt;
  }

  // Whether the copy holds, at `where`, exactly `row`.
  static bool holds(const Location& where, const Reread& row) {
    const Group& g = *where.group;
    if (g.dimension != row.vector.size()) return false;
    const NodeRef node = where.exact ? g.exact_nodes[where.position] : g.nodes[where.position];
    const float* held = where.exact ? g.exact_vectors[where.position].data() : g.row(where.position);
    return node == row.node && std::memcmp(held, row.vector.data(), row.vector.size() * sizeof(float)) == 0;
  }

  // The ids of the rows up to `up_to` that hold one of `nodes`. A new row
  // for a node replaced the node's earlier row ("INSERT OR REPLACE", which
  // fires no delete trigger): the unique index on (node_type, node_id)
  // leaves one row per node. One pass over the copy; the new rows are few
  // between two searches.
  std::vector<std::int64_t> rows_of(std::vector<NodeRef> nodes, std::int64_t up_to) const {
    std::vector<std::int64_t> ids;
    if (nodes.empty()) return ids;
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    auto among = [&nodes](const NodeRef& node) {
      return nodes.size() == 1 ? nodes.front() == node : std::binary_search(nodes.begin(), nodes.end(), node);
    };
    for (const Group& g : groups) {
      for (std::size_t i = 0; i < g.size() && g.ids[i] <= up_to; ++i) {
        if (among(g.nodes[i])) ids.push_back(g.ids[i]);
      }
      for (std::size_t e = 0; e < g.exact_ids.size() && g.exact_ids[e] <= up_to; ++e) {
        if (among(g.exact_nodes[e])) ids.push_back(g.exact_ids[e]);
      }
    }
    return ids;
  }

  // Takes the rows with these ids out of the copy.
  void remove_ids(std::vector<std::int64_t> ids) {
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::vector<std::size_t>> gone(groups.size());
    std::vector<std::vector<std::size_t>> gone_exact(groups.size());
    for (const std::int64_t id : ids) {
      const std::optional<Location> where = find(id);
      if (!where.has_value()) continue;
      const std::size_t g = static_cast<std::size_t>(where->group - groups.data());
      (where->exact ? gone_exact : gone)[g].push_back(where->position);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::sort(gone[g].begin(), gone[g].end());
      std::sort(gone_exact[g].begin(), gone_exact[g].end());
      groups[g].remove(gone[g], gone_exact[g]);
    }
    recount();
  }

  // Reads the row with `id` again: absent when it is gone or is one the copy
  // would not hold (unreadable, unknown kind, empty vector).
  static Result<std::optional<Reread>> reread(Connection& db, std::int64_t id) {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectOne));
    TARNU_TRY(stmt.bind(1, id));
    TARNU_ASSIGN_OR_RETURN(const bool found, stmt.step());
    if (!found) return std::optional<Reread>();
    const std::optional<StoredVectorRow> stored = read_stored_vector_row(stmt.row());
    if (!stored.has_value() || stored->vector.empty()) return std::optional<Reread>();
    return std::optional<Reread>(Reread{stored->node, stored->vector.to_vector()});
  }

  // Applies this connection's writes since the last look. False when the
  // copy was released instead (see read_rows); a full load is then up to the
  // caller.
  Result<bool> catch_up(Connection& db) {
    if (log->overflowed) return load(db);
    std::vector<std::int64_t> logged = std::move(log->ids);
    log->ids = {};
    std::sort(logged.begin(), logged.end());
    logged.erase(std::unique(logged.begin(), logged.end()), logged.end());
    std::vector<std::int64_t> gone;
    for (const std::int64_t id : logged) {
      const std::optional<Location> where = find(id);
      TARNU_ASSIGN_OR_RETURN(const std::optional<Reread> row, reread(db, id));
      if (!row.has_value()) {
        if (where.has_value()) gone.push_back(id);
      } else if (where.has_value() ? !holds(*where, *row) : (max_id.has_value() && id <= *max_id)) {
        // Changed in place, or new below the largest id read: not worth
        // placing by hand.
        return load(db);
      }
    }
    remove_ids(std::move(gone));
    const std::optional<std::int64_t> read_up_to = max_id;
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(read_up_to.has_value() ? kSelectAfter : kSelectAll));
    if (read_up_to.has_value()) TARNU_TRY(stmt.bind(1, *read_up_to));
    std::vector<NodeRef> nodes;
    if (!read_rows(stmt, &nodes)) return false;
    if (read_up_to.has_value()) remove_ids(rows_of(std::move(nodes), *read_up_to));
    finish_sync();
    return true;
  }

  // Brings the copy up to date with the table; true when it is loaded and
  // current. Any failure leaves it released.
  Result<bool> sync(Connection& db) {
    Result<bool> current = try_sync(db);
    if (!current.has_value() || !*current) release();
    return current;
  }

  Result<bool> try_sync(Connection& db) {
    if (budget == 0) return false;
    if (attached != db.handle()) {
      attached = nullptr;
      TARNU_TRY(attach(db));
    }
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
      TARNU_ASSIGN_OR_RETURN(const std::int64_t before, db.query_value<std::int64_t>("PRAGMA data_version"));
      const bool foreign_commit = before != data_version;
      data_version = before;
      bool current = false;
      if (!loaded) {
        if (over_budget) {
          // Nothing is tried again until rows may have gone, nor while the
          // rows, as many bytes each as in the last attempt, would not fit.
          if (!foreign_commit && log->empty()) return false;
          log->clear();
          TARNU_ASSIGN_OR_RETURN(const std::uint64_t rows, count_embeddings(db));
          if (static_cast<double>(rows) * bytes_per_row > static_cast<double>(budget)) return false;
        }
        TARNU_ASSIGN_OR_RETURN(current, load(db));
      } else if (foreign_commit) {
        TARNU_ASSIGN_OR_RETURN(current, load(db));
      } else {
        TARNU_ASSIGN_OR_RETURN(current, catch_up(db));
      }
      TARNU_ASSIGN_OR_RETURN(const std::int64_t after, db.query_value<std::int64_t>("PRAGMA data_version"));
      if (after == before) return current;
      // Another connection committed while the table was being read.
    }
    return false;
  }

  // The search over a loaded copy.
  std::vector<VectorHit> search(std::span<const float> query, std::size_t limit, VectorSearchStats& stats,
                                ScanKernel kernel_choice) {
    const auto found = group_of_length.find(query.size());
    if (found == group_of_length.end()) return {};
    const Group& g = groups[found->second];
    const std::size_t n = g.size();
    const std::size_t d = g.dimension;

    // Rows compared with cosine_similarity and kept; the table is read in id
    // order, so the id is the read order.
    std::vector<KeptRow> kept_rows;
    auto compare = [&](std::span<const float> vector, std::int64_t id, NodeRef node) {
      ++stats.rechecked;
      const float similarity = cosine_similarity(query, vector);
      if (similarity > 0.0f) kept_rows.push_back(KeptRow{similarity, id, node});
    };
    for (std::size_t e = 0; e < g.exact_ids.size(); ++e) compare(g.exact_vectors[e], g.exact_ids[e], g.exact_nodes[e]);

    const double query_norm = norm_of(query, d);
    if (n > 0 && !(std::isfinite(query_norm) && query_norm > 0.0)) {
      // A zero or non-finite query: nothing to scale, compare every row.
      for (std::size_t i = 0; i < n; ++i) compare(g.vector(i), g.ids[i], g.nodes[i]);
    } else if (n > 0) {
      if (scaled_query_floats < g.stride) {
        scaled_query = allocate(g.row_bytes());
        scaled_query_floats = scaled_query ? g.stride : 0;
      }
      if (!scaled_query) {
        // No memory for the scaled query: compare every row.
        for (std::size_t i = 0; i < n; ++i) compare(g.vector(i), g.ids[i], g.nodes[i]);
      } else {
        float* q = scaled_query.get();
        const double inverse = 1.0 / query_norm;
        for (std::size_t k = 0; k < d; ++k) q[k] = static_cast<float>(static_cast<double>(query[k]) * inverse);
        std::fill(q + d, q + g.stride, 0.0f);

        static const EstimateKernel best = choose_kernel();
        const EstimateKernel kernel = kernel_choice == ScanKernel::kBest ? best : estimate_rows_baseline;
        estimates.resize(n);
        for (std::size_t c = 0; c * g.chunk_rows < n; ++c) {
          const std::size_t first = c * g.chunk_rows;
          kernel(q, g.chunks[c].get(), std::min(g.chunk_rows, n - first), g.stride, g.scales.data() + first,
                 estimates.data() + first);
        }
        stats.estimated = n;

        const double margin = cosine_estimate_margin(d);
        const float floor = round_down(-margin);
        const std::optional<float> bar = limit_th_largest({estimates.data(), n}, floor, limit, kept);
        const float cut = bar.has_value() ? round_down(static_cast<double>(*bar) - 2.0 * margin) : floor;
        for (std::size_t i = 0; i < n; ++i) {
          const float a = estimates[i];
          if (a > floor && a >= cut) compare(g.vector(i), g.ids[i], g.nodes[i]);
        }
      }
    }

    return first_hits(kept_rows, limit);
  }
};

// --- VectorIndex ----------------------------------------------------------------------------

VectorIndex::VectorIndex(std::size_t budget) : state_(std::make_unique<State>(budget)) {}
VectorIndex::~VectorIndex() = default;

Result<std::vector<VectorHit>> VectorIndex::search(Connection& db, std::span<const float> query, std::size_t limit,
                                                   VectorSearchStats* stats, ScanKernel kernel) {
  VectorSearchStats local;
  VectorSearchStats& st = stats != nullptr ? *stats : local;
  st = {};
  // Inside a transaction the table may hold rows that are not committed.
  if (limit == 0 || query.empty() || db.in_transaction()) return search_by_vector(db, query, std::nullopt, limit);
  const Result<bool> current = state_->sync(db);
  if (!current.has_value() || !*current) return search_by_vector(db, query, std::nullopt, limit);
  st.cached = true;
  return state_->search(query, limit, st, kernel);
}

void VectorIndex::set_budget(std::size_t bytes) {
  if (bytes == state_->budget) return;
  state_->budget = bytes;
  state_->over_budget = false;
  if (state_->loaded && state_->bytes > bytes) state_->release();
}

std::size_t VectorIndex::budget() const { return state_->budget; }
std::size_t VectorIndex::memory_bytes() const { return state_->loaded ? state_->bytes : 0; }
bool VectorIndex::loaded() const { return state_->loaded; }
std::size_t VectorIndex::full_loads() const { return state_->full_loads; }

}  // namespace tarnu
