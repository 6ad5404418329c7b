#include "engine/src/copies/vector_index.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/src/kernel/int8_kernel.hpp"
#include "engine/src/kernel/top_k.hpp"
#include "engine/src/copies/table_follower.hpp"
#include "engine/src/copies/vector_matrix.hpp"

// Which rows a search compares, and why that is the table scan's result
// ======================================================================
//
// Each estimated row i is held as 8-bit codes with a factor λ_i, and its
// estimate a_i (int8_kernel.hpp) is within B_i = λ_i·R + F of
// cosine_similarity's value s_i, R and F being the query's constants. From
// a_i and B_i the search works out, with rounding that can only widen the
// interval (see below),
//
//   lo_i <= a_i - B_i <= s_i <= a_i + B_i <= hi_i.
//
// Let L be the limit. If fewer than L rows have lo_i > 0, let T be absent;
// otherwise let T be the L-th largest lo_i among those above 0. The search
// compares every row with hi_i > 0 and (T absent or hi_i >= T), together
// with the rows never estimated, and the result is the first L of the
// compared rows with s > 0, ordered by (s descending, id ascending).
//
// The full scan orders the kept rows (s > 0) by s, stably in read order; the
// table is read in id order, so its result is the first L of the kept rows
// ordered by (s descending, id ascending), a total order. A row that is not
// compared either has hi <= 0, so s <= 0 and the scan drops it too; or has
// hi < T, while L rows have lo_j >= T > 0, so s_j >= T > hi >= s: L kept
// rows rank strictly before it, and it is not among the first L. Every row of
// the scan's result is therefore compared, and the first L of the compared
// rows in the same order are exactly that result, ties included.
//
// The rounding: lo_i is a_i - B_i - 2^-20 computed in double and rounded to
// float, hi_i is a_i + B_i + 2^-20 in double. Both a_i and B_i are below 8 in
// magnitude (|a_i| <= M·(1 + 3u) < 5.2 and λ_i·R <= √d/254 < 4.1 for d <=
// 2^20, see int8_kernel.hpp), so each double step errs by less than 2^-49 and
// the rounding to float by at most 2^-21: the 2^-20 covers both.
//
// A zero query, or one with a NaN or infinite element, keeps no estimated
// row: cosine_similarity is then 0 (its denominator is 0) or NaN (the dot
// product holds an infinite or NaN term, the query's norm is infinite or NaN,
// and every estimated row has a positive finite norm). Only the rows never
// estimated are compared.
//
// Comparing needs the exact vector, which the copy does not hold: it is read
// from the table by id. The catch-up and these reads run in one read
// transaction (the follower's, table_follower.hpp), so the rows read are
// those of the state the copy was brought to. A row read back that is gone,
// or holds another node or other codes than the copy, means the copy is not
// the table (which the counter should have prevented): the copy is given up
// and the table scan answers.
//
// Following the table
// ===================
//
// The copy follows the embeddings by the protocol of table_follower.hpp. What
// is particular to this table:
//
//   - deletions: the ids still in the table are read from the unique index
//     on nodes, which holds every row's id and little else.
//   - appends: a row read for a node replaces the node's earlier row, which
//     INSERT OR REPLACE deleted without a count (the unique index leaves one
//     row per node).
//   - the budget: a load or catch-up that passes it gives the copy up. Only
//     gone rows can make the table fit, and only a count tells whether
//     enough went: a copy given up is loaded again once deletions or
//     rewrites moved and the table, at the bytes per row of the attempt
//     that passed the budget, would fit.
//   - nothing to verify: the rows read back by every search are the check.

namespace tarnu {
namespace {

constexpr std::string_view kSelectAll = "SELECT node_type, node_id, embedding, id FROM embeddings ORDER BY id";
constexpr std::string_view kSelectAfter =
    "SELECT node_type, node_id, embedding, id FROM embeddings WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSelectIds = "SELECT id FROM embeddings";
constexpr std::string_view kSelectOne = "SELECT node_type, node_id, embedding FROM embeddings WHERE id = ?1";

}  // namespace

struct VectorIndex::Copy final : FollowedCopy {
  std::size_t budget;
  TableFollower follower;
  // kGivenUp: the bytes per row held when the budget was passed.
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
  QuantizedQuery quantized;
  std::vector<float> estimates;
  std::vector<float> lows;
  std::vector<float> kept;
  std::vector<std::int8_t> codes;

  explicit Copy(std::size_t b)
      : budget(b), follower(CountedTable::kEmbeddings, *this, FollowerWork::kReadsTable, b != 0) {}

  CopyState state() const { return follower.state(); }

  void release() noexcept override {
    groups = std::vector<VectorMatrix>();
    group_of_length.clear();
    max_id.reset();
    bytes = 0;
    estimates = std::vector<float>();
    lows = std::vector<float>();
    kept = std::vector<float>();
  }

  bool holds_nothing() const noexcept override { return groups.empty() && bytes == 0 && !max_id.has_value(); }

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
  // not. Returns false when the budget was passed or memory ran out, having
  // noted the bytes per row held then: the follower then gives the copy up.
  // A failure while stepping is returned.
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
        return false;
      }
    }
  }

  // --- FollowedCopy ---------------------------------------------------------

  Result<bool> load_all(Connection& db) override {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAll));
    return read_rows(stmt, nullptr);
  }

  Status drop_deleted(Connection& db) override {
    TARNU_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids,
                           db.query_all(kSelectIds, [](const Row& row) { return row.get<std::int64_t>(0); }));
    std::sort(ids.begin(), ids.end());
    for (VectorMatrix& g : groups) {
      g.remove_if([&ids](std::int64_t id, const NodeRef&) { return !std::binary_search(ids.begin(), ids.end(), id); });
    }
    recount();
    return ok();
  }

  Result<bool> append_after(Connection& db) override {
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

  // Every search reads back the rows it compares and gives the copy up when
  // one differs: there is nothing to compare beforehand.
  Result<bool> verify(Connection&) override { return true; }

  // Only gone rows can make the table fit, and only a count tells whether
  // enough went.
  Result<bool> retry_worthwhile(Connection& db, const TableChanges& seen, const TableChanges& now) override {
    if (now.deletions == seen.deletions && now.rewrites == seen.rewrites) return false;
    TARNU_ASSIGN_OR_RETURN(const std::uint64_t rows, count_embeddings(db));
    return static_cast<double>(rows) * bytes_per_row <= static_cast<double>(budget);
  }

  // The search over a loaded copy, current in the read transaction `db` is
  // in. Absent when a row read back is not the row the copy holds; a failure
  // to read one is returned.
  Result<std::optional<std::vector<VectorHit>>> search(Connection& db, std::span<const float> query,
                                                       std::size_t limit, VectorSearchStats& stats,
                                                       ScanKernel kernel, std::optional<NodeKind> kind) {
    const auto wanted = [&kind](const NodeRef& node) { return !kind.has_value() || node.kind == *kind; };
    using Hits = std::optional<std::vector<VectorHit>>;
    const auto found = group_of_length.find(query.size());
    if (found == group_of_length.end()) return Hits(std::vector<VectorHit>());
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
    for (std::size_t e = 0; e < g.exact_rows(); ++e) {
      if (wanted(g.exact_node(e))) compare(g.exact_vector(e), g.exact_id(e), g.exact_node(e));
    }

    const double query_norm = vector_norm(query, d);
    // A zero or non-finite query keeps no estimated row (see the top).
    if (n == 0 || !(std::isfinite(query_norm) && query_norm > 0.0)) return Hits(first_hits(kept_rows, limit));

    quantize_query(query, query_norm, g.stride(), quantized);
    estimates.resize(n);
    for (std::size_t c = 0; c * g.chunk_rows() < n; ++c) {
      const std::size_t first = c * g.chunk_rows();
      estimate_int8_rows(quantized.codes.data(), g.chunk(c), std::min(g.chunk_rows(), n - first), g.stride(),
                         g.factors() + first, quantized.scale, estimates.data() + first, kernel);
    }
    stats.estimated = n;

    constexpr double kRounding = 0x1p-20;
    const double row_bound = quantized.row_bound;
    const double fixed_bound = quantized.fixed_bound + kRounding;
    const float* factors = g.factors();
    lows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      lows[i] = static_cast<float>(static_cast<double>(estimates[i]) -
                                   (static_cast<double>(factors[i]) * row_bound + fixed_bound));
    }
    // Rows of other kinds take no place among the first `limit`.
    if (kind.has_value()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!wanted(g.node(i))) lows[i] = -std::numeric_limits<float>::infinity();
      }
    }
    const std::optional<float> bar = limit_th_largest({lows.data(), n}, 0.0f, limit, kept);
    const double cut = bar.has_value() ? static_cast<double>(*bar) : 0.0;

    TARNU_ASSIGN_OR_RETURN(Statement read, db.prepare(kSelectOne));
    for (std::size_t i = 0; i < n; ++i) {
      const double high =
          static_cast<double>(estimates[i]) + (static_cast<double>(factors[i]) * row_bound + fixed_bound);
      if (!(high > 0.0 && high >= cut) || !wanted(g.node(i))) continue;
      read.reset();
      TARNU_TRY(read.bind(1, g.id(i)));
      TARNU_ASSIGN_OR_RETURN(const bool has_row, read.step());
      if (!has_row) return Hits();
      const std::optional<StoredVectorRow> stored = read_stored_vector_row(read.row());
      if (!stored.has_value() || stored->node != g.node(i) || !g.holds(i, stored->vector, codes)) return Hits();
      ++stats.rechecked;
      const float similarity = cosine_similarity(query, stored->vector);
      if (similarity > 0.0f) kept_rows.push_back(KeptRow{similarity, g.id(i), stored->node});
    }
    return Hits(first_hits(kept_rows, limit));
  }

};

VectorIndex::VectorIndex(std::size_t budget) : copy_(std::make_unique<Copy>(budget)) {}
VectorIndex::~VectorIndex() = default;

Result<std::vector<VectorHit>> VectorIndex::search(Connection& db, std::span<const float> query, std::size_t limit,
                                                   VectorSearchStats* stats, ScanKernel kernel) {
  return search_rows(db, query, std::nullopt, limit, stats, kernel);
}

Result<std::vector<VectorHit>> VectorIndex::search_kind(Connection& db, std::span<const float> query, NodeKind kind,
                                                        std::size_t limit, VectorSearchStats* stats) {
  return search_rows(db, query, kind, limit, stats, ScanKernel::kBest);
}

Result<std::vector<VectorHit>> VectorIndex::search_rows(Connection& db, std::span<const float> query,
                                                        std::optional<NodeKind> kind, std::size_t limit,
                                                        VectorSearchStats* stats, ScanKernel kernel) {
  VectorSearchStats local;
  VectorSearchStats& st = stats != nullptr ? *stats : local;
  st = {};
  std::optional<std::string_view> kind_text;
  if (kind.has_value()) kind_text = as_str(*kind);
  // Inside a transaction the table may hold rows that are not committed.
  if (limit == 0 || query.empty() || db.in_transaction()) return search_by_vector(db, query, kind_text, limit);
  Copy& c = *copy_;
  try {
    // The search reads rows back from the table: the follower runs it in the
    // read transaction in which it checked the copy, one state of the table.
    Result<std::optional<std::optional<std::vector<VectorHit>>>> answer =
        c.follower.follow(db, [&](Connection& conn) {
          st.cached = true;
          return c.search(conn, query, limit, st, kernel, kind);
        });
    if (answer.has_value() && answer->has_value()) {
      if (answer->value().has_value()) return std::move(*answer->value());
      // A row that is not what the copy holds: the copy is not the table.
      c.follower.drop(CopyState::kUnloaded);
    }
  } catch (const std::bad_alloc&) {
    // Whatever ran out, the rows held are consistent (appends are all or
    // nothing); they are given back, and the table answers.
    c.follower.drop(CopyState::kUnloaded);
  }
  st = {};
  return search_by_vector(db, query, kind_text, limit);
}

void VectorIndex::set_budget(std::size_t bytes) {
  Copy& c = *copy_;
  if (bytes == c.budget) return;
  c.budget = bytes;
  if (bytes == 0) {
    c.follower.drop(CopyState::kDisabled);
  } else if (c.state() != CopyState::kLoaded || c.bytes > bytes) {
    c.follower.drop(CopyState::kUnloaded);
  }
}

std::size_t VectorIndex::budget() const { return copy_->budget; }
std::size_t VectorIndex::memory_bytes() const { return copy_->bytes; }
CopyState VectorIndex::state() const { return copy_->state(); }
const TableChanges& VectorIndex::seen_changes() const { return copy_->follower.seen(); }
std::size_t VectorIndex::full_loads() const { return copy_->follower.full_loads(); }

}  // namespace tarnu
