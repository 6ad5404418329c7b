#include "engine/src/kernel/pair_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "engine/src/kernel/simd.hpp"
#include "engine/src/embedding_form.hpp"

// How the scan stays exact while doing most of its work in single precision
// ===========================================================================
//
// Every vector is scaled to unit length once, and the dot products of the
// scaled vectors, taken in float with SIMD, estimate the cosines: the
// both-scaled form of cosine_kernel.hpp, whose bound B(d) also covers the
// rejection test below, with the margin m = 2·B(d). A pair whose estimate is
// at least threshold + m is similar; one below threshold - m is not; one in
// between is decided by cosine_similarity itself. Every decision is therefore
// the one the plain double loop makes; only the few pairs near the threshold
// pay for the exact comparison.
//
// Hopeless pairs are dropped early. After a stage of 16 dimensions the
// partial dot product P of x and y bounds the full one: the remaining terms
// add at most |x_tail|·|y_tail| (Cauchy-Schwarz), so a pair with
// P + |x_tail|·|y_tail| below threshold - m can no longer reach the
// threshold. The tail norms are computed in double and rounded up, so they
// never understate, and the test's own error is part of B. Unrelated vectors
// rarely agree much on a part of their dimensions, so most pairs stop after a
// small share of the work: for random 384-dimensional vectors, after about
// 48 dimensions at 0.95 and 160 at 0.7. Which stages are worth a test is
// learnt as the scan goes (Group::tested).
//
// The layout is that of a matrix product S = X·Xᵀ: the scaled vectors of one
// length are packed in panels of 16, dimension-major (dimension k of the 16
// vectors of a panel lies in one 64-byte line), and a micro-kernel keeps a
// tile of 6 rows (3 without AVX) × 16 columns of partial dot products in
// registers, broadcasting one element of each row and multiplying it with
// dimension k of the 16 columns. A whole tile is rejected or goes on. A
// block of rows is run against every later panel, the
// panel staying in the first-level cache while the block's tiles pass over
// it; the pairs that survive are then sorted and replayed in visiting order,
// asking `skipped` at that moment, so that on_pair sees exactly the sequence
// of the plain loop.

namespace tarnu {

Status for_each_similar_pair_reference(std::span<const Embedding> vectors, float threshold,
                                       const PairSkip& skipped, const PairAction& on_pair) {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty() || skipped(i)) continue;
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      if (skipped(i)) break;
      if (skipped(j) || vectors[j].size() != vectors[i].size()) continue;
      if (cosine_similarity(vectors[i], vectors[j]) >= threshold) TARNU_TRY(on_pair(i, j));
    }
  }
  return ok();
}

namespace {

constexpr std::size_t kPanelWidth = 16;  // columns of a packed panel, and of a tile
constexpr std::size_t kStageDims = 16;   // dimensions between two rejection tests
constexpr std::size_t kBlockRows = 384;  // rows run together against each panel
// Blocks shrink down to this many rows when their candidates do not fit.
constexpr std::size_t kMinBlockRows = 6;
// Every this many blocks a group's tiles are tested for rejection at every stage.
constexpr std::size_t kExploreEvery = 8;
// A stage stays tested while at least one in this many of the tiles tested
// there is rejected.
constexpr std::uint64_t kWorthwhileRejection = 16;
// Candidates are kept as (i << 32 | j << 1 | recheck), so positions must fit
// in 31 bits; longer lists (never met in practice) take the plain loop.
constexpr std::size_t kMaxPositions = (std::size_t{1} << 31) - 1;
// The candidate buffer grows up to this many entries (8 MB), or to
// kMinBlockRows × the number of vectors, which a block of kMinBlockRows rows
// can never exceed; past it the blocks get fewer rows.
constexpr std::size_t kCandidateCapacity = std::size_t{1} << 20;

using simd::any_set;
using simd::load;
using simd::Vec4;
using simd::Vec8;

// Dimension k of the 16 vectors of a panel.
struct alignas(64) PanelLine {
  float lanes[kPanelWidth];
};

// The work of one block of rows of one group, handed to the kernel.
struct BlockScan {
  const PanelLine* panels;         // the group's packed vectors
  const float* tails;              // tail norms: stage s, member r at [s * padded + r]
  const std::uint32_t* positions;  // member index -> position in the list
  const std::uint8_t* live;        // rows [row_begin, row_end): not skipped at block start
  std::size_t dimension;
  std::size_t members;
  std::size_t padded;          // members rounded up to whole panels
  std::size_t stages;          // stages: ends after 16, 32, ... dimensions, below the dimension
  const std::uint8_t* tested;  // per stage: whether tiles are tested for rejection there
  std::uint64_t* tests;        // per stage: tiles tested
  std::uint64_t* rejections;   // per stage: tiles rejected
  std::size_t row_begin;
  std::size_t row_end;
  float lower;  // threshold - m, rounded down: below it, not similar
  float upper;  // threshold + m, rounded up: at or above it, similar
  std::uint64_t* out;
  std::size_t out_size;
  std::size_t out_capacity;
  double dimensions_used;
  double dimensions_total;
};

inline std::uint64_t candidate_key(std::uint64_t i, std::uint64_t j, bool recheck) {
  return (i << 32) | (j << 1) | static_cast<std::uint64_t>(recheck);
}

// One tile: rows [r0, r0 + Rows) (fewer at the end of the block) against the
// 16 columns from col0, each row's 16 partial dot products held in
// 16 / lanes(V) vectors V. Appends the pairs (row < column) whose estimate
// reaches `lower`; returns false when the buffer is full.
template <class V, std::size_t Rows>
[[gnu::always_inline]] inline bool scan_tile(BlockScan& s, std::size_t r0, std::size_t col0) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  constexpr std::size_t kParts = kPanelWidth / kLanes;
  using Mask = decltype(V{} >= V{});

  const std::size_t rows = std::min(Rows, s.row_end - r0);
  bool any_live = false;
  const float* row_data[Rows];
  std::size_t row_index[Rows];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r) {
    // Missing rows of a short tile repeat the first row and are ignored.
    const std::size_t row = r < rows ? r0 + r : r0;
    row_index[r] = row;
    row_data[r] = s.panels[(row / kPanelWidth) * s.dimension].lanes + row % kPanelWidth;
    if (r < rows && s.live[row - s.row_begin]) any_live = true;
  }
  if (!any_live) return true;

  const float* col = s.panels[(col0 / kPanelWidth) * s.dimension].lanes;
  V acc[Rows][kParts] = {};
  std::size_t k = 0;
  auto run_to = [&](std::size_t end) {
    for (; k < end; ++k) {
      V c[kParts];
#pragma GCC unroll 16
      for (std::size_t h = 0; h < kParts; ++h) load(c[h], col + k * kPanelWidth + h * kLanes);
#pragma GCC unroll 16
      for (std::size_t r = 0; r < Rows; ++r) {
        const float a = row_data[r][k * kPanelWidth];
#pragma GCC unroll 16
        for (std::size_t h = 0; h < kParts; ++h) acc[r][h] += a * c[h];
      }
    }
  };

  for (std::size_t stage = 0; stage < s.stages; ++stage) {
    run_to((stage + 1) * kStageDims);
    if (!s.tested[stage]) continue;
    ++s.tests[stage];
    const float* tails = s.tails + stage * s.padded;
    V column_tails[kParts];
#pragma GCC unroll 16
    for (std::size_t h = 0; h < kParts; ++h) load(column_tails[h], tails + col0 + h * kLanes);
    Mask reach = {};
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
      const float t = tails[row_index[r]];
#pragma GCC unroll 16
      for (std::size_t h = 0; h < kParts; ++h) reach |= acc[r][h] + t * column_tails[h] >= s.lower;
    }
    if (!any_set(reach)) {
      ++s.rejections[stage];
      s.dimensions_used += static_cast<double>(k);
      s.dimensions_total += static_cast<double>(s.dimension);
      return true;
    }
  }
  run_to(s.dimension);
  s.dimensions_used += static_cast<double>(k);
  s.dimensions_total += static_cast<double>(s.dimension);

#pragma GCC unroll 16
  for (std::size_t r = 0; r < Rows; ++r) {
    const std::size_t row = r0 + r;
    if (r >= rows || !s.live[row - s.row_begin]) continue;
#pragma GCC unroll 16
    for (std::size_t h = 0; h < kParts; ++h) {
      const Mask near = acc[r][h] >= s.lower;
      if (!any_set(near)) continue;
      float estimates[kLanes];
      std::memcpy(estimates, &acc[r][h], sizeof estimates);
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const std::size_t column = col0 + h * kLanes + lane;
        if (column <= row || column >= s.members || !(estimates[lane] >= s.lower)) continue;
        if (s.out_size == s.out_capacity) return false;
        s.out[s.out_size++] = candidate_key(s.positions[row], s.positions[column], !(estimates[lane] >= s.upper));
      }
    }
  }
  return true;
}

// Runs the block's rows against every panel that holds a later column.
template <class V, std::size_t Rows>
[[gnu::always_inline]] inline bool scan_block(BlockScan& s) {
  const std::size_t panels = s.padded / kPanelWidth;
  for (std::size_t panel = (s.row_begin + 1) / kPanelWidth; panel < panels; ++panel) {
    const std::size_t col0 = panel * kPanelWidth;
    for (std::size_t r0 = s.row_begin; r0 < s.row_end; r0 += Rows) {
      // No column of this panel lies after any row from here on.
      if (col0 + kPanelWidth - 1 <= r0) break;
      if (!scan_tile<V, Rows>(s, r0, col0)) return false;
    }
  }
  return true;
}

// The kernel in two builds (see simd.hpp), each keeping its 12 accumulators
// in registers: 6 rows of two 8-float vectors on x86-64-v3, 3 rows of four
// 4-float vectors otherwise. 16-float vectors did not pay on the AVX-512
// machine this was measured on (a Zen 4, whose 512-bit operations take two
// 256-bit halves): they ran 1.6 times slower than the x86-64-v3 build.
using BlockKernel = bool (*)(BlockScan&);

bool scan_block_portable(BlockScan& s) { return scan_block<Vec4, 3>(s); }

#if TARNU_SIMD_V3
TARNU_TARGET_V3 bool scan_block_v3(BlockScan& s) { return scan_block<Vec8, 6>(s); }
#else
constexpr BlockKernel scan_block_v3 = nullptr;
#endif

// The vectors of one length.
struct Group {
  std::size_t dimension = 0;
  // Positions of the vectors estimated in float (finite, non-zero), ascending.
  std::vector<std::uint32_t> members;
  // Positions of the vectors compared only with cosine_similarity: those
  // with a NaN or infinite element, and zero vectors when the threshold is
  // at most 0 (their similarity, 0, then reaches it).
  std::vector<std::uint32_t> exact;
  std::vector<double> norms;  // of the members
  std::vector<PanelLine> panels;
  std::vector<float> tails;
  std::size_t padded = 0;
  std::size_t stages = 0;
  // Where tiles are tested for rejection. A test costs about a fifth of a
  // stage's multiplications, so a stage where few tiles can be rejected yet
  // (too early for the threshold, or after the test that rejects nearly all)
  // is better left untested: each block's counts decide for the next block,
  // and every kExploreEvery-th block tests everywhere to look again.
  std::vector<std::uint8_t> tested;
  std::vector<std::uint64_t> tests;
  std::vector<std::uint64_t> rejections;
  std::size_t blocks = 0;
  float lower = 0.0f;
  float upper = 0.0f;
  // The current block: members [row_begin, row_end) and exact [exact_begin, exact_end).
  std::size_t row_begin = 0;
  std::size_t row_end = 0;
  std::size_t exact_begin = 0;
  std::size_t exact_end = 0;
  bool touched = false;
  std::vector<std::uint8_t> live;
};

enum class ScanRole : std::uint8_t { kNone, kMember, kExact };

// Scales the members to unit length, packs them and computes their tail
// norms and the group's decision bounds.
void pack(Group& g, std::span<const Embedding> vectors, float threshold) {
  const std::size_t d = g.dimension;
  const std::size_t count = g.members.size();
  g.padded = (count + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
  g.stages = (d - 1) / kStageDims;
  g.panels.assign(g.padded / kPanelWidth * d, PanelLine{});
  // Padding columns get a tail of -inf, so they never keep a tile going.
  g.tails.assign(g.stages * g.padded, -std::numeric_limits<float>::infinity());
  g.tested.assign(g.stages, 1);
  g.tests.assign(g.stages, 0);
  g.rejections.assign(g.stages, 0);
  std::vector<float> unit(d);
  for (std::size_t r = 0; r < count; ++r) {
    const Embedding& v = vectors[g.members[r]];
    const double inverse = 1.0 / g.norms[r];
    for (std::size_t k = 0; k < d; ++k) unit[k] = static_cast<float>(static_cast<double>(v[k]) * inverse);
    PanelLine* panel = &g.panels[(r / kPanelWidth) * d];
    for (std::size_t k = 0; k < d; ++k) panel[k].lanes[r % kPanelWidth] = unit[k];
    // Tail norms from the back, rounded up so that they never understate.
    double tail = 0.0;
    for (std::size_t k = d; k-- > kStageDims;) {
      tail += static_cast<double>(unit[k]) * static_cast<double>(unit[k]);
      if (k % kStageDims == 0) g.tails[(k / kStageDims - 1) * g.padded + r] = round_up(std::sqrt(tail) * (1.0 + 0x1p-20));
    }
  }
  const double margin = cosine_estimate_margin(d);
  g.lower = round_down(static_cast<double>(threshold) - margin);
  g.upper = round_up(static_cast<double>(threshold) + margin);
  g.norms = {};
}

}  // namespace

Status for_each_similar_pair(std::span<const Embedding> vectors, float threshold, const PairSkip& skipped,
                             const PairAction& on_pair, SimilarityScanStats* stats, ScanKernel kernel_choice) {
  SimilarityScanStats local;
  SimilarityScanStats& st = stats != nullptr ? *stats : local;
  st = {};
  // No similarity is at least NaN.
  if (std::isnan(threshold)) return ok();
  const std::size_t n = vectors.size();
  if (n > kMaxPositions) return for_each_similar_pair_reference(vectors, threshold, skipped, on_pair);

  // Sort the vectors into groups of one length and give each position its role.
  std::vector<Group> groups;
  std::unordered_map<std::size_t, std::uint32_t> group_of_length;
  std::vector<ScanRole> roles(n, ScanRole::kNone);
  std::vector<std::uint32_t> group_of(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const Embedding& v = vectors[p];
    if (v.empty()) continue;
    auto [it, added] = group_of_length.try_emplace(v.size(), static_cast<std::uint32_t>(groups.size()));
    if (added) groups.emplace_back().dimension = v.size();
    Group& g = groups[it->second];
    group_of[p] = it->second;
    const double norm = vector_norm(v, v.size());
    if (!std::isfinite(norm) || v.size() > kMaxEstimatedDimension) {
      roles[p] = ScanRole::kExact;
      g.exact.push_back(static_cast<std::uint32_t>(p));
    } else if (norm == 0.0) {
      // cosine_similarity gives 0 for a zero vector: never similar to
      // anything unless the threshold is at most 0.
      if (threshold > 0.0f) continue;
      roles[p] = ScanRole::kExact;
      g.exact.push_back(static_cast<std::uint32_t>(p));
    } else {
      roles[p] = ScanRole::kMember;
      g.members.push_back(static_cast<std::uint32_t>(p));
      g.norms.push_back(norm);
    }
  }
  group_of_length = {};
  for (Group& g : groups) pack(g, vectors, threshold);

  const BlockKernel kernel = simd::pick_build<BlockKernel>(kernel_choice, scan_block_portable, scan_block_v3);
  const std::size_t capacity = std::max(kCandidateCapacity, kMinBlockRows * n);
  std::vector<std::uint64_t> candidates(std::min<std::size_t>(capacity, 4096));
  std::size_t block_rows = kBlockRows;
  std::vector<std::uint32_t> touched;
  std::size_t p0 = 0;
  while (p0 < n) {
    // The block: positions [p0, p1) holding block_rows vectors that compare.
    std::size_t p1 = p0;
    touched.clear();
    for (std::size_t rows = 0; p1 < n && rows < block_rows; ++p1) {
      if (roles[p1] == ScanRole::kNone) continue;
      ++rows;
      Group& g = groups[group_of[p1]];
      if (!g.touched) {
        g.touched = true;
        g.row_end = g.row_begin;
        g.exact_end = g.exact_begin;
        touched.push_back(group_of[p1]);
      }
      ++(roles[p1] == ScanRole::kMember ? g.row_end : g.exact_end);
    }

    std::size_t size = 0;
    bool full = false;
    auto add = [&](std::uint64_t key) {
      if (size == candidates.size()) return false;
      candidates[size++] = key;
      return true;
    };
    double used = 0.0;
    double total = 0.0;
    for (std::size_t t = 0; t < touched.size() && !full; ++t) {
      Group& g = groups[touched[t]];
      g.live.resize(g.row_end - g.row_begin);
      for (std::size_t r = g.row_begin; r < g.row_end; ++r) g.live[r - g.row_begin] = !skipped(g.members[r]);
      if (g.row_end > g.row_begin) {
        std::fill(g.tests.begin(), g.tests.end(), 0);
        std::fill(g.rejections.begin(), g.rejections.end(), 0);
        BlockScan scan{g.panels.data(),
                       g.tails.data(),
                       g.members.data(),
                       g.live.data(),
                       g.dimension,
                       g.members.size(),
                       g.padded,
                       g.stages,
                       g.tested.data(),
                       g.tests.data(),
                       g.rejections.data(),
                       g.row_begin,
                       g.row_end,
                       g.lower,
                       g.upper,
                       candidates.data(),
                       size,
                       candidates.size(),
                       0.0,
                       0.0};
        full = !kernel(scan);
        size = scan.out_size;
        used += scan.dimensions_used;
        total += scan.dimensions_total;
      }
      // Pairs with a vector compared only exactly: such a row against every
      // later vector of its length, every row against such later vectors.
      for (std::size_t e = g.exact_begin; e < g.exact_end && !full; ++e) {
        const std::uint32_t i = g.exact[e];
        if (skipped(i)) continue;
        for (auto it = std::upper_bound(g.members.begin(), g.members.end(), i); it != g.members.end() && !full; ++it)
          full = !add(candidate_key(i, *it, true));
        for (std::size_t f = e + 1; f < g.exact.size() && !full; ++f) full = !add(candidate_key(i, g.exact[f], true));
      }
      for (std::size_t r = g.row_begin; r < g.row_end && !full; ++r) {
        if (!g.live[r - g.row_begin]) continue;
        const std::uint32_t i = g.members[r];
        for (auto it = std::upper_bound(g.exact.begin(), g.exact.end(), i); it != g.exact.end() && !full; ++it)
          full = !add(candidate_key(i, *it, true));
      }
    }
    if (full) {
      // Retry the block with a larger buffer, or, once the buffer is at its
      // cap, with fewer rows (kMinBlockRows rows always fit).
      for (const std::uint32_t t : touched) groups[t].touched = false;
      if (candidates.size() < capacity) {
        candidates.resize(std::min(capacity, 2 * candidates.size()));
      } else {
        block_rows = std::max(kMinBlockRows, block_rows / 2);
      }
      continue;
    }

    std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(size));
    st.candidates += size;
    st.dimensions_used += used;
    st.dimensions_total += total;
    for (std::size_t c = 0; c < size; ++c) {
      const std::uint64_t key = candidates[c];
      const std::size_t i = key >> 32;
      const std::size_t j = (key >> 1) & 0x7FFFFFFFu;
      if (skipped(i) || skipped(j)) continue;
      if (key & 1u) {
        ++st.rechecked;
        if (!(cosine_similarity(vectors[i], vectors[j]) >= threshold)) continue;
      }
      ++st.reported;
      TARNU_TRY(on_pair(i, j));
    }
    for (const std::uint32_t t : touched) {
      Group& g = groups[t];
      g.touched = false;
      g.row_begin = g.row_end;
      g.exact_begin = g.exact_end;
      const bool explore = ++g.blocks % kExploreEvery == 0;
      for (std::size_t stage = 0; stage < g.stages; ++stage) {
        // A stage no tile reached keeps its setting.
        if (explore) {
          g.tested[stage] = 1;
        } else if (g.tests[stage] > 0) {
          g.tested[stage] = g.rejections[stage] * kWorthwhileRejection >= g.tests[stage];
        }
      }
    }
    p0 = p1;
  }
  return ok();
}

}  // namespace tarnu
