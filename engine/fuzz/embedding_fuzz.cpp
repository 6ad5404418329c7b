// Stored vectors of every length and content: their byte form, the cosine
// over them, and the two vector searches that read them (the table scan,
// search_by_vector, and the in-memory copy, VectorIndex).
//
// The input is cut into a query, a few stored rows (a kind, an id and a blob
// of any length, or now and then a value that is not a blob), a budget for
// the in-memory copy, and a second round of rows written after the first
// searches. Properties:
// - a blob of n bytes decodes to n / 4 elements (1 to 3 trailing bytes are
//   ignored), element for element as EmbeddingView reads them, and encoding
//   them gives back its first 4 * (n / 4) bytes exactly (NaN payloads too);
// - cosine_similarity is symmetric, the same from floats and from stored
//   bytes, 0 for different lengths, empty vectors and a zero norm, within
//   [-1, 1], and NaN only when an element is NaN or infinite;
// - search_by_vector returns, best first, exactly the readable rows of a
//   known kind whose cosine with the query is above 0, each with that cosine;
//   with a kind it returns the unfiltered result's hits of that kind;
// - VectorIndex::search returns exactly what search_by_vector returns, with
//   both kernels, before and after the table changes under it;
// - the all-pairs scan of duplicate merging and clustering,
//   for_each_similar_pair, reports exactly the pairs of its plain double
//   loop, with both kernels, over the same vectors, at any threshold, with
//   positions skipped from the start and others skipped by the action.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/fuzz/check.hpp"
#include "engine/src/kernel/pair_scan.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/copies/vector_index.hpp"

namespace tarnu {
namespace {

using fuzz::escaped;

std::string hex(const Blob& bytes) {
  return escaped(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The same float, any NaN being the same as any other: which NaN payload an
// operation on NaNs carries is the CPU's business.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

// A blob of any length, biased towards whole vectors of the query's
// dimension so that similarities other than 0 come up.
Blob consume_blob(FuzzedDataProvider& in, std::size_t dimension) {
  const std::size_t length = in.ConsumeBool() ? dimension * sizeof(float) + in.ConsumeIntegralInRange<std::size_t>(0, 3)
                                              : in.ConsumeIntegralInRange<std::size_t>(0, 80);
  std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(length);
  return Blob(bytes.begin(), bytes.end());
}

void check_codec(const Blob& blob) {
  const Embedding decoded = decode_embedding(blob);
  TARNU_FUZZ_CHECK(decoded.size() == blob.size() / sizeof(float), "decoded length of " + hex(blob));
  const EmbeddingView view{BlobView(blob)};
  TARNU_FUZZ_CHECK(view.size() == decoded.size(), "view length of " + hex(blob));
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    TARNU_FUZZ_CHECK(bits(view[i]) == bits(decoded[i]), "view element " + std::to_string(i) + " of " + hex(blob));
  }
  const Blob encoded = encode_embedding(decoded);
  TARNU_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), blob.begin()) &&
                       encoded.size() == decoded.size() * sizeof(float),
                   "encode(decode(b)) differs from b for " + hex(blob));
}

bool all_finite(const Embedding& v) {
  return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

bool all_zero(const Embedding& v) {
  return std::ranges::all_of(v, [](float x) { return x == 0.0f; });
}

void check_cosine(const Blob& a_bytes, const Blob& b_bytes) {
  const Embedding a = decode_embedding(a_bytes);
  const Embedding b = decode_embedding(b_bytes);
  const float ab = cosine_similarity(a, b);
  const std::string pair = hex(a_bytes) + " and " + hex(b_bytes);
  TARNU_FUZZ_CHECK(same_value(ab, cosine_similarity(b, a)), "cosine not symmetric for " + pair);
  TARNU_FUZZ_CHECK(same_value(ab, cosine_similarity(a, EmbeddingView(BlobView(b_bytes)))),
                   "cosine from bytes differs for " + pair);
  if (a.empty() || a.size() != b.size()) {
    TARNU_FUZZ_CHECK(ab == 0.0f, "cosine of unequal lengths or empty vectors: " + pair);
    return;
  }
  if (all_finite(a) && all_finite(b)) {
    TARNU_FUZZ_CHECK(ab >= -1.0f && ab <= 1.0f, "cosine " + std::to_string(ab) + " of " + pair);
    if (all_zero(a) || all_zero(b)) TARNU_FUZZ_CHECK(ab == 0.0f, "cosine with a zero vector: " + pair);
  } else {
    TARNU_FUZZ_CHECK(std::isnan(ab) || (ab >= -1.0f && ab <= 1.0f), "cosine " + std::to_string(ab) + " of " + pair);
  }
}

// One row written to the table: what the scan must make of it.
struct StoredRow {
  std::optional<NodeRef> node;  // absent for an unknown kind text
  std::optional<Blob> blob;     // absent when the value is not a blob
};

constexpr std::string_view kKindTexts[] = {"episode", "semantic", "preference", "category", "Episode", ""};

// Writes one row (INSERT OR REPLACE on the node, as the store does) and
// records it under its (kind text, id), replacing the row it displaced.
void write_row(FuzzedDataProvider& in, Connection& db, std::size_t dimension,
               std::map<std::pair<std::string, std::int64_t>, StoredRow>& rows) {
  const std::string kind(kKindTexts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKindTexts) - 1)]);
  const std::int64_t id = in.ConsumeIntegralInRange<std::int64_t>(-1, 6);
  StoredRow row{NodeRef::from_parts(kind, id), std::nullopt};
  Result<int> written = 0;
  const int shape = in.ConsumeIntegralInRange(0, 15);
  if (shape == 0) {
    written = db.execute("INSERT OR REPLACE INTO embeddings (node_type, node_id, embedding, created_at) "
                         "VALUES (?1, ?2, 'not a blob', 0)",
                         kind, id);
  } else if (shape == 1) {
    written = db.execute("INSERT OR REPLACE INTO embeddings (node_type, node_id, embedding, created_at) "
                         "VALUES (?1, ?2, 1.5, 0)",
                         kind, id);
  } else if (shape == 2) {
    written = db.execute("DELETE FROM embeddings WHERE node_type = ?1 AND node_id = ?2", kind, id);
    rows.erase({kind, id});
    TARNU_FUZZ_CHECK(written.has_value(), written.error().message());
    return;
  } else {
    row.blob = consume_blob(in, dimension);
    written = db.execute("INSERT OR REPLACE INTO embeddings (node_type, node_id, embedding, created_at) "
                         "VALUES (?1, ?2, ?3, 0)",
                         kind, id, *row.blob);
  }
  TARNU_FUZZ_CHECK(written.has_value(), written.error().message());
  rows[{kind, id}] = row;
}

using Listing = std::vector<std::pair<NodeRef, std::uint32_t>>;

Listing listing(const std::vector<VectorHit>& hits) {
  Listing out;
  for (const VectorHit& hit : hits) out.emplace_back(hit.node, bits(hit.similarity));
  return out;
}

std::string describe(const Listing& hits) {
  std::string out;
  for (const auto& [node, similarity] : hits) {
    out += std::string(node.kind_str()) + "#" + std::to_string(node.id) + "@" + std::to_string(similarity) + " ";
  }
  return out;
}

void check_searches(Tarnu& memory, const Embedding& query, std::size_t limit,
                    const std::map<std::pair<std::string, std::int64_t>, StoredRow>& rows) {
  Connection& db = memory.db();
  const Result<std::vector<VectorHit>> scan = search_by_vector(db, query, std::nullopt, limit);
  TARNU_FUZZ_CHECK(scan.has_value(), scan.error().message());

  // What the scan must return, up to the order of equal similarities (which
  // is the table's read order, not known here): every readable row of a
  // known kind with a positive cosine.
  std::vector<std::pair<NodeRef, float>> expected;
  for (const auto& [key, row] : rows) {
    if (!row.node.has_value() || !row.blob.has_value()) continue;
    const float similarity = cosine_similarity(query, decode_embedding(*row.blob));
    if (similarity > 0.0f) expected.emplace_back(*row.node, similarity);
  }
  const std::size_t want = std::min(expected.size(), limit);
  TARNU_FUZZ_CHECK(scan->size() == want,
                   "scan returned " + std::to_string(scan->size()) + " hits, expected " + std::to_string(want));
  for (std::size_t i = 0; i < scan->size(); ++i) {
    const VectorHit& hit = (*scan)[i];
    const auto match = std::ranges::find_if(expected, [&](const auto& e) { return e.first == hit.node; });
    TARNU_FUZZ_CHECK(match != expected.end() && bits(match->second) == bits(hit.similarity),
                     "scan hit " + describe(listing({hit})) + "is not a stored row's cosine");
    TARNU_FUZZ_CHECK(i == 0 || (*scan)[i - 1].similarity >= hit.similarity, "scan out of order");
  }
  // The hits cut off by the limit are no better than the last one kept.
  if (!scan->empty()) {
    const auto better = std::ranges::count_if(expected, [&](const auto& e) { return e.second > scan->back().similarity; });
    TARNU_FUZZ_CHECK(static_cast<std::size_t>(better) <= scan->size(), "scan missed a better row");
  }

  // One kind at a time: the unfiltered hits of that kind, when the limit cuts nothing.
  if (limit >= rows.size()) {
    for (const std::string_view kind : {"episode", "semantic"}) {
      const Result<std::vector<VectorHit>> filtered = search_by_vector(db, query, kind, limit);
      TARNU_FUZZ_CHECK(filtered.has_value(), filtered.error().message());
      std::vector<VectorHit> of_kind;
      std::ranges::copy_if(*scan, std::back_inserter(of_kind), [&](const VectorHit& h) { return h.node.kind_str() == kind; });
      // The filtered statement may read the rows in another order (through
      // the node index), so equal similarities may come in another order.
      Listing got = listing(*filtered);
      Listing want = listing(of_kind);
      std::ranges::sort(got);
      std::ranges::sort(want);
      TARNU_FUZZ_CHECK(got == want, "search of kind " + std::string(kind) + ": " + describe(listing(*filtered)) +
                                        "vs " + describe(listing(of_kind)));
    }
  }

  for (const ScanKernel kernel : {ScanKernel::kBest, ScanKernel::kPortable}) {
    const Result<std::vector<VectorHit>> fast = memory.vector_index().search(db, query, limit, nullptr, kernel);
    TARNU_FUZZ_CHECK(fast.has_value(), fast.error().message());
    TARNU_FUZZ_CHECK(listing(*fast) == listing(*scan), "the in-memory copy returned " + describe(listing(*fast)) +
                                                           "where the scan returned " + describe(listing(*scan)));
  }
}

// The all-pairs scans over `vectors`: the fast one with each kernel against
// the reference loop, with the same skips and the same action.
void check_pair_scans(FuzzedDataProvider& in, const std::vector<Embedding>& vectors) {
  const float threshold = in.ConsumeBool() ? std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>())
                                           : in.ConsumeFloatingPointInRange<float>(-1.0f, 1.0f);
  // Bit i of `initial`: position i is skipped from the start; bit i of
  // `absorbs`: a pair (i, j) reported makes j skipped, as a merge would.
  const auto initial = in.ConsumeIntegral<std::uint32_t>();
  const auto absorbs = in.ConsumeIntegral<std::uint32_t>();
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  const auto scan = [&](auto&& run_scan) {
    Pairs pairs;
    std::vector<bool> skipped(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) skipped[i] = i < 32 && ((initial >> i) & 1u) != 0;
    const Status status = run_scan([&](std::size_t i) { return static_cast<bool>(skipped[i]); },
                                   [&](std::size_t i, std::size_t j) -> Status {
                                     pairs.emplace_back(i, j);
                                     if (i < 32 && ((absorbs >> i) & 1u) != 0) skipped[j] = true;
                                     return ok();
                                   });
    TARNU_FUZZ_CHECK(status.has_value(), status.error().message());
    return pairs;
  };
  const Pairs want = scan([&](const PairSkip& skip, const PairAction& act) {
    return for_each_similar_pair_reference(vectors, threshold, skip, act);
  });
  for (const ScanKernel kernel : {ScanKernel::kBest, ScanKernel::kPortable}) {
    const Pairs got = scan([&](const PairSkip& skip, const PairAction& act) {
      return for_each_similar_pair(vectors, threshold, skip, act, nullptr, kernel);
    });
    std::string note = "threshold " + std::to_string(threshold) + ": fast scan reported";
    for (const auto& [i, j] : got) note += " (" + std::to_string(i) + "," + std::to_string(j) + ")";
    note += ", reference";
    for (const auto& [i, j] : want) note += " (" + std::to_string(i) + "," + std::to_string(j) + ")";
    TARNU_FUZZ_CHECK(got == want, note);
  }
}

void run(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Result<Tarnu> opened = Tarnu::open_in_memory();
  TARNU_FUZZ_CHECK(opened.has_value(), opened.error().message());
  Tarnu& memory = *opened;

  const std::size_t dimension = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  const Blob query_bytes = consume_blob(in, dimension);
  check_codec(query_bytes);
  const Embedding query = decode_embedding(query_bytes);
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  if (in.ConsumeBool()) memory.set_vector_cache_budget(in.ConsumeIntegralInRange<std::size_t>(0, 4096));

  std::map<std::pair<std::string, std::int64_t>, StoredRow> rows;
  for (int round = 0; round < 2; ++round) {
    const std::size_t writes = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < writes && in.remaining_bytes() > 0; ++i) write_row(in, memory.db(), dimension, rows);
    for (const auto& [key, row] : rows) {
      if (!row.blob.has_value()) continue;
      check_codec(*row.blob);
      check_cosine(query_bytes, *row.blob);
    }
    check_searches(memory, query, limit, rows);
  }

  std::vector<Embedding> vectors{query};
  for (const auto& [key, row] : rows) {
    if (row.blob.has_value()) vectors.push_back(decode_embedding(*row.blob));
  }
  check_pair_scans(in, vectors);
}

}  // namespace
}  // namespace tarnu

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnu::run(data, size);
  return 0;
}
