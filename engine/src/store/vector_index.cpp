#include "engine/src/store/vector_index.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/src/kernel/top_k.hpp"
#include "engine/src/store/vector_matrix.hpp"

// Which rows a search compares, and why that is the table scan's result
// ======================================================================
//
// Each estimated row's similarity is estimated in the one-scaled form of
// cosine_kernel.hpp: within B(d) of cosine_similarity's value s, with the
// margin m = 2·B(d). A row can be kept (s > 0) only if its estimate a > -B;
// the search considers the rows with a > -m. Let L be the limit. If at most
// L rows have a > -m, every one of them is compared. Otherwise let T be the
// L-th largest of their estimates; every row with a >= T - 2m is compared,
// together with the rows never estimated, and the result is the first L of
// the compared rows with s > 0, ordered by (s descending, id ascending).
//
// The full scan orders the kept rows by s, stably in read order; the table is
// read in id order, so its result is the first L of the kept rows ordered by
// (s descending, id ascending), a total order. A row that is not compared
// either has a <= -m, so s <= a + B < 0 and the scan drops it too; or has
// a < T - 2m, while L rows have a_j >= T and so s_j >= a_j - B >= T - B >
// a + B >= s: L rows rank strictly before it, and it is not among the first
// L. Every row of the scan's result is therefore compared, and the first L of
// the compared rows in the same order are exactly that result, ties included.
//
// Following the table
// ===================
//
// The copy remembers the counter it last read (`seen`) and the largest id it
// read (`max_id`). A search reads the counter again (`now`):
//
//   - equal: the table is as the copy holds it.
//   - rewrites moved: a row changed in place or came in below an id already
//     read; only a whole load can place it.
//   - deletions moved: the ids still in the table are read (from the unique
//     index on nodes, which holds every row's id and little else) and the
//     rows that are gone leave the copy.
//   - otherwise rows were appended: every row with an id above max_id is
//     read, since every append lies above every id before it. A row read for
//     a node replaces the node's earlier row, which INSERT OR REPLACE deleted
//     without a count (the unique index leaves one row per node).
//
// Each of these steps brings the copy to the table as it reads it, whatever
// the counter said, so a step that reads a later state than `now` does no
// harm: the next search repeats what is needed. The counter is read again
// after the reads; if another connection changed the table in between, the
// reads may have mixed two states, and the search tries again (the copy is
// already close, so that is cheap), up to kSyncAttempts times before leaving
// the search to search_by_vector. A rolled-back change rolls its count back
// too, and changes nothing here.

namespace tarnu {
namespace {

// Tries at bringing the copy up to date while other connections keep
// changing the table, before leaving the search to search_by_vector.
constexpr int kSyncAttempts = 3;

constexpr std::string_view kSelectAll = "SELECT node_type, node_id, embedding, id FROM embeddings ORDER BY id";
constexpr std::string_view kSelectAfter =
    "SELECT node_type, node_id, embedding, id FROM embeddings WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSelectIds = "SELECT id FROM embeddings";

// The transitions of VectorCopyState, [from][to]. A whole load always starts
// from kUnloaded; catching up keeps kLoaded.
constexpr std::size_t kStates = 4;
constexpr bool kTransitions[kStates][kStates] = {
    //              kDisabled kUnloaded kLoaded kOverBudget
    /* kDisabled   */ {true, true, false, false},
    /* kUnloaded   */ {true, true, true, true},
    /* kLoaded     */ {true, true, true, true},
    /* kOverBudget */ {true, true, false, true},
};

constexpr bool allowed(VectorCopyState from, VectorCopyState to) {
  return kTransitions[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

}  // namespace

struct VectorIndex::Copy {
  std::size_t budget;
  std::size_t full_loads = 0;
  // The connection the copy follows; another one starts it afresh.
  sqlite3* attached = nullptr;

  VectorCopyState state;
  // kLoaded and kOverBudget: the counter when the copy last looked; a loaded
  // copy holds the table as of then or later.
  EmbeddingChanges seen;
  // kOverBudget: the bytes per row held when the budget was passed.
  double bytes_per_row = 0.0;

  // The rows, one matrix per vector length. Empty unless kLoaded (or being
  // loaded).
  std::vector<VectorMatrix> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_length;
  // The largest id read into the copy (whether it holds that row or not);
  // absent while nothing is held and no row was read.
  std::optional<std::int64_t> max_id;
  // The sum of the groups' bytes().
  std::size_t bytes = 0;

  // Scratch of the searches.
  AlignedFloats scaled_query{nullptr, AlignedDelete{64}};
  std::size_t scaled_query_floats = 0;
  std::vector<float> estimates;
  std::vector<float> kept;

  explicit Copy(std::size_t b) : budget(b), state(b == 0 ? VectorCopyState::kDisabled : VectorCopyState::kUnloaded) {}

  void enter(VectorCopyState to) {
    assert(allowed(state, to));
    state = to;
    assert(state == VectorCopyState::kLoaded || (groups.empty() && bytes == 0 && !max_id.has_value()));
  }

  // Drops every row and enters `to`. Allocates nothing, so that it can run
  // when memory ran out.
  void release(VectorCopyState to) noexcept {
    groups = std::vector<VectorMatrix>();
    group_of_length.clear();
    max_id.reset();
    bytes = 0;
    estimates = std::vector<float>();
    kept = std::vector<float>();
    enter(to);
  }

  std::size_t held_rows() const {
    std::size_t rows = 0;
    for (const VectorMatrix& g : groups) rows += g.rows() + g.exact_rows();
    return rows;
  }

  void recount() {
    bytes = 0;
    for (const VectorMatrix& g : groups) bytes += g.bytes();
  }

  // Adds a row read from the table, above every id held; false when memory
  // ran out, with the copy as it was.
  bool append(std::int64_t id, const NodeRef& node, EmbeddingView vector) {
    const std::size_t d = vector.size();
    // An empty vector is similar to nothing: every search with a non-empty
    // query gives it 0.
    if (d == 0) return true;
    auto found = group_of_length.find(d);
    if (found == group_of_length.end()) {
      try {
        groups.reserve(groups.size() + 1);
        found = group_of_length.emplace(d, groups.size()).first;
      } catch (const std::bad_alloc&) {
        return false;
      }
      groups.emplace_back(d);  // room reserved: cannot throw
    }
    VectorMatrix& g = groups[found->second];
    const std::size_t before = g.bytes();
    if (!g.append(id, node, vector)) return false;
    bytes += g.bytes() - before;
    return true;
  }

  // Reads the rows of `stmt` (columns node_type, node_id, embedding, id; ids
  // ascending, above every id held) into the copy, and, when `nodes` is
  // given, the node of every row read, whether the copy holds the row or
  // not. Returns false when the budget was passed or memory ran out: the copy
  // is then released, kOverBudget. A failure while stepping is returned.
  Result<bool> read_rows(Statement& stmt, std::vector<NodeRef>* nodes) {
    for (;;) {
      TARNU_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
      if (!has_row) return true;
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
      if (!append(*id, stored->node, stored->vector) || bytes > budget) {
        // Per row of the whole copy, so that the estimate does not depend on
        // how many of its rows this read added.
        bytes_per_row = static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(1, held_rows()));
        release(VectorCopyState::kOverBudget);
        return false;
      }
    }
  }

  // Reads the whole table as of (at least) `now`. False when it passed the
  // budget (kOverBudget).
  Result<bool> load(Connection& db, const EmbeddingChanges& now) {
    release(VectorCopyState::kUnloaded);
    ++full_loads;
    seen = now;
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAll));
    TARNU_ASSIGN_OR_RETURN(const bool read, read_rows(stmt, nullptr));
    if (read) enter(VectorCopyState::kLoaded);
    return read;
  }

  // Takes the rows no longer in the table out of the copy.
  Status drop_deleted(Connection& db) {
    TARNU_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids,
                           db.query_all(kSelectIds, [](const Row& row) { return row.get<std::int64_t>(0); }));
    std::sort(ids.begin(), ids.end());
    for (VectorMatrix& g : groups) {
      g.remove_if([&ids](std::int64_t id, const NodeRef&) { return !std::binary_search(ids.begin(), ids.end(), id); });
    }
    recount();
    return ok();
  }

  // Brings a loaded copy to the table as of (at least) `now`. False when it
  // passed the budget (kOverBudget).
  Result<bool> catch_up(Connection& db, const EmbeddingChanges& now) {
    if (now.rewrites != seen.rewrites) return load(db, now);
    if (now.deletions != seen.deletions) TARNU_TRY(drop_deleted(db));
    seen = now;
    const std::optional<std::int64_t> read_up_to = max_id;
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(read_up_to.has_value() ? kSelectAfter : kSelectAll));
    if (read_up_to.has_value()) TARNU_TRY(stmt.bind(1, *read_up_to));
    std::vector<NodeRef> nodes;
    TARNU_ASSIGN_OR_RETURN(const bool read, read_rows(stmt, &nodes));
    if (!read || !read_up_to.has_value() || nodes.empty()) return read;
    // The rows these nodes held before were replaced.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    const std::int64_t up_to = *read_up_to;
    for (VectorMatrix& g : groups) {
      g.remove_if([&nodes, up_to](std::int64_t id, const NodeRef& node) {
        return id <= up_to && std::binary_search(nodes.begin(), nodes.end(), node);
      });
    }
    recount();
    return true;
  }

  // One step towards the table as of `now`; false when the copy cannot be
  // used (kOverBudget).
  Result<bool> advance(Connection& db, const EmbeddingChanges& now) {
    switch (state) {
      case VectorCopyState::kLoaded:
        return catch_up(db, now);
      case VectorCopyState::kOverBudget: {
        // Only gone rows can make the table fit, and only a count tells
        // whether enough went.
        if (now.deletions == seen.deletions && now.rewrites == seen.rewrites) return false;
        seen = now;
        TARNU_ASSIGN_OR_RETURN(const std::uint64_t rows, count_embeddings(db));
        if (static_cast<double>(rows) * bytes_per_row > static_cast<double>(budget)) return false;
        return load(db, now);
      }
      case VectorCopyState::kUnloaded:
        return load(db, now);
      case VectorCopyState::kDisabled:
        break;
    }
    return false;
  }

  // Brings the copy up to date with the table; true when it is loaded and
  // current. A failure to read leaves it kUnloaded: half a catch-up must not
  // pass for a whole one.
  bool sync(Connection& db) {
    const std::optional<bool> current = try_sync(db);
    if (current.has_value()) return *current;
    release(VectorCopyState::kUnloaded);
    return false;
  }

  // sync(), but a failure to read is absent.
  std::optional<bool> try_sync(Connection& db) {
    if (state == VectorCopyState::kDisabled) return false;
    if (attached != db.handle()) {
      release(VectorCopyState::kUnloaded);
      attached = db.handle();
    }
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
      const Result<EmbeddingChanges> before = read_embedding_changes(db);
      if (!before.has_value()) return std::nullopt;
      if (state == VectorCopyState::kLoaded && *before == seen) return true;
      const Result<bool> advanced = advance(db, *before);
      if (!advanced.has_value()) return std::nullopt;
      if (!*advanced) return false;
      const Result<EmbeddingChanges> after = read_embedding_changes(db);
      if (!after.has_value()) return std::nullopt;
      if (*after == *before) return true;
      // Another connection changed the table while it was being read; the
      // copy holds at least `before`'s table, and the next try catches up.
    }
    return false;
  }

  // The search over a loaded copy.
  std::vector<VectorHit> search(std::span<const float> query, std::size_t limit, VectorSearchStats& stats,
                                ScanKernel kernel) {
    const auto found = group_of_length.find(query.size());
    if (found == group_of_length.end()) return {};
    const VectorMatrix& g = groups[found->second];
    const std::size_t n = g.rows();
    const std::size_t d = g.dimension();

    // Rows compared with cosine_similarity and kept; the table is read in id
    // order, so the id is the read order.
    std::vector<KeptRow> kept_rows;
    auto compare = [&](std::span<const float> vector, std::int64_t id, const NodeRef& node) {
      ++stats.rechecked;
      const float similarity = cosine_similarity(query, vector);
      if (similarity > 0.0f) kept_rows.push_back(KeptRow{similarity, id, node});
    };
    auto compare_all = [&] {
      for (std::size_t i = 0; i < n; ++i) compare(g.vector(i), g.id(i), g.node(i));
    };
    for (std::size_t e = 0; e < g.exact_rows(); ++e) compare(g.exact_vector(e), g.exact_id(e), g.exact_node(e));

    const double query_norm = vector_norm(query, d);
    if (n == 0) {
      // Nothing to estimate.
    } else if (!(std::isfinite(query_norm) && query_norm > 0.0)) {
      // A zero or non-finite query: nothing to scale, compare every row.
      compare_all();
    } else {
      if (scaled_query_floats < g.stride()) {
        scaled_query = allocate_floats(g.stride());
        scaled_query_floats = scaled_query ? g.stride() : 0;
      }
      if (!scaled_query) {
        // No memory for the scaled query: compare every row.
        compare_all();
      } else {
        float* q = scaled_query.get();
        const double inverse = 1.0 / query_norm;
        for (std::size_t k = 0; k < d; ++k) q[k] = static_cast<float>(static_cast<double>(query[k]) * inverse);
        std::fill(q + d, q + g.stride(), 0.0f);

        estimates.resize(n);
        for (std::size_t c = 0; c * g.chunk_rows() < n; ++c) {
          const std::size_t first = c * g.chunk_rows();
          estimate_rows(q, g.chunk(c), std::min(g.chunk_rows(), n - first), g.stride(), g.scales() + first,
                        estimates.data() + first, kernel);
        }
        stats.estimated = n;

        const double margin = cosine_estimate_margin(d);
        const float floor = round_down(-margin);
        const std::optional<float> bar = limit_th_largest({estimates.data(), n}, floor, limit, kept);
        const float cut = bar.has_value() ? round_down(static_cast<double>(*bar) - 2.0 * margin) : floor;
        for (std::size_t i = 0; i < n; ++i) {
          const float a = estimates[i];
          if (a > floor && a >= cut) compare(g.vector(i), g.id(i), g.node(i));
        }
      }
    }
    return first_hits(kept_rows, limit);
  }
};

VectorIndex::VectorIndex(std::size_t budget) : copy_(std::make_unique<Copy>(budget)) {}
VectorIndex::~VectorIndex() = default;

Result<std::vector<VectorHit>> VectorIndex::search(Connection& db, std::span<const float> query, std::size_t limit,
                                                   VectorSearchStats* stats, ScanKernel kernel) {
  VectorSearchStats local;
  VectorSearchStats& st = stats != nullptr ? *stats : local;
  st = {};
  // Inside a transaction the table may hold rows that are not committed.
  if (limit == 0 || query.empty() || db.in_transaction()) return search_by_vector(db, query, std::nullopt, limit);
  try {
    if (copy_->sync(db)) {
      st.cached = true;
      return copy_->search(query, limit, st, kernel);
    }
  } catch (const std::bad_alloc&) {
    // Whatever ran out, the rows held are consistent (appends are all or
    // nothing); they are given back, and the table answers.
    copy_->release(VectorCopyState::kUnloaded);
    st = {};
  }
  return search_by_vector(db, query, std::nullopt, limit);
}

void VectorIndex::set_budget(std::size_t bytes) {
  Copy& c = *copy_;
  if (bytes == c.budget) return;
  c.budget = bytes;
  if (bytes == 0) {
    c.release(VectorCopyState::kDisabled);
  } else if (c.state != VectorCopyState::kLoaded || c.bytes > bytes) {
    c.release(VectorCopyState::kUnloaded);
  }
}

std::size_t VectorIndex::budget() const { return copy_->budget; }
std::size_t VectorIndex::memory_bytes() const { return copy_->bytes; }
VectorCopyState VectorIndex::state() const { return copy_->state; }
std::size_t VectorIndex::full_loads() const { return copy_->full_loads; }

}  // namespace tarnu
