#include "engine/src/store/embeddings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/tests/store_fixture.hpp"

namespace tarnu {

void PrintTo(const VectorHit& hit, std::ostream* os) {
  *os << hit.node.kind_str() << " " << hit.node.id << " @ " << hit.similarity;
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (const float value : values) bits.push_back(std::bit_cast<std::uint32_t>(value));
  return bits;
}

// --- Stored form ----------------------------------------------------------------------

TEST(EmbeddingEncodingTest, ElementsAreLittleEndianBinary32BackToBack) {
  EXPECT_EQ(encode_embedding(std::vector<float>{1.0f, -2.0f, 0.5f}),
            (Blob{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(encode_embedding(std::vector<float>{}), Blob{});
}

// Every bit pattern survives the trip, NaN payloads and the sign of zero
// included: the stored form is the vector, not an approximation of it.
TEST(EmbeddingEncodingTest, DecodeInvertsEncodeBitForBit) {
  const std::vector<float> vector = {0.0f,  -0.0f, kInf, -kInf, std::bit_cast<float>(0x7FC01234u),
                                     std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                                     -3.25f};
  EXPECT_EQ(bits_of(decode_embedding(encode_embedding(vector))), bits_of(vector));
}

struct DecodeCase {
  std::size_t bytes;
  std::size_t elements;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class DecodeLengthTest : public testing::TestWithParam<DecodeCase> {};

// Trailing 1 to 3 bytes are ignored, whichever way the blob is read.
TEST_P(DecodeLengthTest, ElementCountIsFloorOfBytesOverFour) {
  Blob bytes(GetParam().bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0x3F : 0);
  EXPECT_EQ(decode_embedding(bytes).size(), GetParam().elements);
  EXPECT_EQ(EmbeddingView(bytes).size(), GetParam().elements);
  for (const float element : decode_embedding(bytes)) EXPECT_EQ(element, 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DecodeLengthTest,
                         testing::Values(DecodeCase{0, 0}, DecodeCase{1, 0}, DecodeCase{3, 0}, DecodeCase{4, 1},
                                         DecodeCase{7, 1}, DecodeCase{12, 3}, DecodeCase{13, 3},
                                         DecodeCase{15, 3}, DecodeCase{16, 4}));

// --- Cosine similarity ------------------------------------------------------------------

struct CosineCase {
  const char* name;
  std::vector<float> a;
  std::vector<float> b;
  float expected;  // NaN: the result must be NaN
};

void PrintTo(const CosineCase& c, std::ostream* os) { *os << c.name; }

class CosineTest : public testing::TestWithParam<CosineCase> {};

void expect_same_similarity(float actual, float expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

// Both forms of the second vector, floats and stored bytes, give the same
// value: the search compares against stored bytes, everything else against
// floats, and a threshold must mean the same for both.
TEST_P(CosineTest, MatchesTheDoublePrecisionReference) {
  const CosineCase& c = GetParam();
  expect_same_similarity(cosine_similarity(c.a, c.b), c.expected);
  const Blob stored = encode_embedding(c.b);
  expect_same_similarity(cosine_similarity(c.a, EmbeddingView(stored)), c.expected);
}

// The quotient of double sums, rounded once to float.
float reference(double dot, double norm_a_squared, double norm_b_squared) {
  return static_cast<float>(dot / (std::sqrt(norm_a_squared) * std::sqrt(norm_b_squared)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CosineTest,
    testing::Values(
        CosineCase{"Identical", {1, 2, 3}, {1, 2, 3}, 1.0f},
        CosineCase{"Scaled", {1, 2, 3}, {2, 4, 6}, 1.0f},
        CosineCase{"Opposite", {1, 2, 3}, {-1, -2, -3}, -1.0f},
        CosineCase{"Orthogonal", {1, 0}, {0, 1}, 0.0f},
        CosineCase{"Diagonal", {1, 1}, {1, 0}, reference(1, 2, 1)},
        CosineCase{"KnownValue", {1, 2, 3}, {4, 5, 6}, reference(32, 14, 77)},
        CosineCase{"DifferentLengths", {1, 0, 0}, {1, 0}, 0.0f},
        CosineCase{"LongerSecond", {1, 0}, {1, 0, 0}, 0.0f},
        CosineCase{"BothEmpty", {}, {}, 0.0f},
        CosineCase{"FirstEmpty", {}, {1}, 0.0f},
        CosineCase{"SecondEmpty", {1}, {}, 0.0f},
        CosineCase{"ZeroFirst", {0, 0}, {1, 1}, 0.0f},
        CosineCase{"ZeroSecond", {1, 1}, {0, 0}, 0.0f},
        CosineCase{"NegativeZero", {-0.0f, 0}, {1, 1}, 0.0f},
        // The square of the smallest float is still far above the smallest
        // double, so tiny vectors have a similarity.
        CosineCase{"Tiny", {1e-45f, 0}, {1e-45f, 1e-45f}, reference(1.0 * 1e-45f * 1e-45f, 1.0 * 1e-45f * 1e-45f,
                                                                     2.0 * 1e-45f * 1e-45f)},
        // In float the products would overflow to infinity; widened first,
        // they do not.
        CosineCase{"HugeElements", {1e30f, 1e30f}, {1e30f, 1e30f}, 1.0f},
        // Summed in float, 1e8 + 1 - 1e8 loses the 1 and gives 0; in double
        // the dot product is exactly 1.
        CosineCase{"SumsInDouble", {1e8f, 1.0f, -1e8f}, {1, 1, 1}, reference(1, 2e16 + 1, 3)},
        CosineCase{"NaNElement", {kNaN, 1}, {1, 1}, kNaN},
        CosineCase{"InfiniteElement", {kInf, 1}, {1, 1}, kNaN}));

// --- The embeddings table -----------------------------------------------------------------

class EmbeddingsTest : public StoreTest {
 protected:
  void store(std::string_view kind, std::int64_t id, const std::vector<float>& vector) {
    const Status stored = store_embedding(db(), kind, id, vector, "");
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }

  std::optional<Embedding> get(std::string_view kind, std::int64_t id) {
    Result<std::optional<Embedding>> vector = get_embedding(db(), kind, id);
    EXPECT_TRUE(vector.has_value()) << vector.error().message();
    return vector.value_or(std::nullopt);
  }

  std::uint64_t count() {
    const Result<std::uint64_t> counted = count_embeddings(db());
    EXPECT_TRUE(counted.has_value()) << counted.error().message();
    return counted.value_or(0);
  }

  std::vector<VectorHit> search(const std::vector<float>& query, std::optional<std::string_view> kind,
                                std::size_t limit) {
    Result<std::vector<VectorHit>> hits = search_by_vector(db(), query, kind, limit);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    return hits.value_or(std::vector<VectorHit>{});
  }
};

TEST_F(EmbeddingsTest, StoresTheEncodedBlobWithAnEmptyModelAndNow) {
  store("episode", 1, {1.0f, -2.0f, 0.5f});
  EXPECT_EQ(scalar("SELECT length(embedding) FROM embeddings"), 12);
  EXPECT_EQ(scalar("SELECT hex(embedding) = '0000803F000000C00000003F' FROM embeddings"), 1);
  EXPECT_EQ(scalar("SELECT node_type = 'episode' AND node_id = 1 AND model = '' FROM embeddings"), 1);
  EXPECT_NEAR(scalar("SELECT created_at FROM embeddings"), unix_now(), 5);
  EXPECT_EQ(get("episode", 1), (Embedding{1.0f, -2.0f, 0.5f}));
}

TEST_F(EmbeddingsTest, StoringAgainReplacesTheRowWithANewOne) {
  store("semantic", 4, {1, 2});
  const std::int64_t first_id = scalar("SELECT id FROM embeddings");
  store("semantic", 4, {3, 4, 5});
  EXPECT_EQ(count(), 1u);
  EXPECT_GT(scalar("SELECT id FROM embeddings"), first_id);
  EXPECT_EQ(get("semantic", 4), (Embedding{3, 4, 5}));
}

// The same id under another kind, or another id, is another node.
TEST_F(EmbeddingsTest, NodesAreKeyedByKindAndId) {
  store("episode", 1, {1});
  store("semantic", 1, {2});
  EXPECT_EQ(get("episode", 1), Embedding{1});
  EXPECT_EQ(get("semantic", 1), Embedding{2});
  EXPECT_EQ(get("episode", 2), std::nullopt);
  EXPECT_EQ(get("preference", 1), std::nullopt);
  EXPECT_EQ(count(), 2u);
}

// An empty vector is a zero-length blob, which reads back as a present empty
// vector, not as a missing one.
TEST_F(EmbeddingsTest, EmptyVectorIsStoredAndReadBack) {
  store("episode", 1, {});
  EXPECT_EQ(scalar("SELECT typeof(embedding) = 'blob' AND length(embedding) = 0 FROM embeddings"), 1);
  EXPECT_EQ(get("episode", 1), Embedding{});
}

TEST_F(EmbeddingsTest, AnyFloatValueIsAccepted) {
  const std::vector<float> vector = {kNaN, kInf, -kInf, -0.0f};
  store("category", 9, vector);
  const std::optional<Embedding> back = get("category", 9);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(bits_of(*back), bits_of(vector));
}

TEST_F(EmbeddingsTest, BlobWithTrailingBytesReadsAsWholeElements) {
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) "
       "VALUES ('episode', 1, x'0000803F000000C00000003F07', 0)");
  EXPECT_EQ(get("episode", 1), (Embedding{1.0f, -2.0f, 0.5f}));
}

TEST_F(EmbeddingsTest, StoredValueThatIsNoBlobIsAnError) {
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', 1, 'text', 0)");
  EXPECT_EQ(error_message(get_embedding(db(), "episode", 1)), "database error in : Invalid column type Text at index: 0, name: embedding");
}

TEST_F(EmbeddingsTest, DatabaseFailuresAreReturned) {
  exec("DROP TABLE embeddings");
  const std::string message = "database error in : no such table: embeddings";
  EXPECT_EQ(error_message(store_embedding(db(), "episode", 1, std::vector<float>{1}, "")), message);
  EXPECT_EQ(error_message(get_embedding(db(), "episode", 1)), message);
  EXPECT_EQ(error_message(count_embeddings(db())), message);
  const std::vector<float> query = {1};
  EXPECT_EQ(error_message(search_by_vector(db(), query, std::nullopt, 10)), message);
  EXPECT_EQ(error_message(search_by_vector(db(), query, "episode", 10)), message);
  // Nothing can be found with these, but the statement is still prepared.
  EXPECT_EQ(error_message(search_by_vector(db(), query, std::nullopt, 0)), message);
  EXPECT_EQ(error_message(search_by_vector(db(), std::vector<float>{}, std::nullopt, 10)), message);
}

// --- Vector search -------------------------------------------------------------------------

const NodeRef kEpisode1{NodeKind::kEpisode, 1};

// Against the query (1, 0, 0): what may and may not come back.
TEST_F(EmbeddingsTest, SearchKeepsOnlyPositiveSimilaritiesOfTheSameLength) {
  store("episode", 1, {1, 0, 0});
  store("episode", 2, {0, 1, 0});      // orthogonal
  store("episode", 3, {-1, 0, 0});     // opposite
  store("episode", 4, {0, 0, 0});      // zero
  store("episode", 5, {1, 0});         // shorter
  store("semantic", 6, {1, 0, 0, 0});  // longer
  store("episode", 7, {kNaN, 0, 0});
  store("episode", 8, {});
  store("Episode", 9, {1, 0, 0});  // unknown kind text
  store("node", 10, {1, 0, 0});
  store("preference", 11, {2, 1, 0});
  store("semantic", 12, {1, 1, 0});
  store("category", 13, {1, -1, 1});

  const std::vector<VectorHit> expected = {
      {kEpisode1, 1.0f},
      {{NodeKind::kPreference, 11}, reference(2, 1, 5)},
      {{NodeKind::kSemantic, 12}, reference(1, 1, 2)},
      {{NodeKind::kCategory, 13}, reference(1, 1, 3)},
  };
  EXPECT_EQ(search({1, 0, 0}, std::nullopt, 100), expected);
  // Rows of an unknown kind are still rows of the table.
  EXPECT_EQ(count(), 13u);
}

TEST_F(EmbeddingsTest, EmptyQueryFindsNothing) {
  store("episode", 1, {});
  store("episode", 2, {1});
  EXPECT_EQ(search({}, std::nullopt, 10), std::vector<VectorHit>{});
}

TEST_F(EmbeddingsTest, KindFilterSearchesOneKind) {
  store("episode", 1, {1, 0});
  store("semantic", 2, {1, 1});
  store("Episode", 3, {1, 0});
  store("semantic", 4, {1, 0});
  EXPECT_EQ(search({1, 0}, "semantic", 10),
            (std::vector<VectorHit>{{{NodeKind::kSemantic, 4}, 1.0f}, {{NodeKind::kSemantic, 2}, reference(1, 1, 2)}}));
  EXPECT_EQ(search({1, 0}, "episode", 10), (std::vector<VectorHit>{{kEpisode1, 1.0f}}));
  // The filter selects the row, but its kind text names no node.
  EXPECT_EQ(search({1, 0}, "Episode", 10), std::vector<VectorHit>{});
  EXPECT_EQ(search({1, 0}, "category", 10), std::vector<VectorHit>{});
}

// Rows whose columns do not read as (text, integer, blob) are skipped and the
// scan goes on past them.
TEST_F(EmbeddingsTest, SearchSkipsUnreadableRows) {
  store("episode", 1, {1, 0});
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES "
       "('episode', 'x', x'0000803F00000000', 0), "
       "('episode', 2.5, x'0000803F00000000', 0), "
       "('episode', 3, 'not a blob', 0)");
  store("episode", 4, {1, 0});
  EXPECT_EQ(search({1, 0}, std::nullopt, 10),
            (std::vector<VectorHit>{{kEpisode1, 1.0f}, {{NodeKind::kEpisode, 4}, 1.0f}}));
  EXPECT_EQ(count(), 5u);
}

// The full order of a search over rows with many equal similarities, and
// each limit gives exactly its prefix: equal similarities in the order the
// rows were read (the order they were stored in, for a scan of the table),
// however many of them the limit cuts off.
TEST_F(EmbeddingsTest, LimitGivesThePrefixOfTheStableDescendingOrder) {
  // (id, vector) in storage order; the query is (1, 0).
  const std::vector<std::pair<std::int64_t, std::vector<float>>> rows = {
      {30, {1, 1}}, {10, {1, 0}}, {20, {1, 1}}, {5, {0, 1}},  {40, {2, 0}},
      {15, {1, 1}}, {25, {3, 1}}, {35, {1, 0}}, {45, {3, 3}}, {50, {1, 0}},
  };
  for (const auto& [id, vector] : rows) store("episode", id, vector);
  const float diagonal = reference(1, 1, 2);
  const float steep = reference(3, 1, 10);
  const std::vector<VectorHit> all = {
      {{NodeKind::kEpisode, 10}, 1.0f},     {{NodeKind::kEpisode, 40}, 1.0f},
      {{NodeKind::kEpisode, 35}, 1.0f},     {{NodeKind::kEpisode, 50}, 1.0f},
      {{NodeKind::kEpisode, 25}, steep},    {{NodeKind::kEpisode, 30}, diagonal},
      {{NodeKind::kEpisode, 20}, diagonal}, {{NodeKind::kEpisode, 15}, diagonal},
      {{NodeKind::kEpisode, 45}, diagonal},
  };
  for (std::size_t limit = 0; limit <= all.size() + 2; ++limit) {
    const std::vector<VectorHit> expected(all.begin(), all.begin() + std::min(limit, all.size()));
    EXPECT_EQ(search({1, 0}, std::nullopt, limit), expected) << "limit " << limit;
  }
  EXPECT_EQ(search({1, 0}, std::nullopt, std::numeric_limits<std::size_t>::max()), all);
}

// Against a plain stable sort of every row, over vectors with few distinct
// values so that ties are frequent, for limits around the number of hits.
TEST_F(EmbeddingsTest, SearchAgreesWithAStableSortOfEveryRow) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> element(-1, 2);
  auto vector = [&] {
    std::vector<float> v(4);
    for (float& x : v) x = static_cast<float>(element(random));
    return v;
  };
  std::vector<std::vector<float>> stored;
  for (std::int64_t id = 0; id < 300; ++id) {
    stored.push_back(vector());
    store("semantic", 1000 - id, stored.back());
  }
  for (int round = 0; round < 5; ++round) {
    const std::vector<float> query = vector();
    std::vector<VectorHit> all;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const float similarity = cosine_similarity(query, stored[i]);
      if (similarity > 0.0f) all.push_back({{NodeKind::kSemantic, 1000 - static_cast<std::int64_t>(i)}, similarity});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const VectorHit& a, const VectorHit& b) { return a.similarity > b.similarity; });
    for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{30}, all.size() - 1, all.size(),
                                    all.size() + 1}) {
      const std::vector<VectorHit> expected(all.begin(), all.begin() + std::min(limit, all.size()));
      EXPECT_EQ(search(query, std::nullopt, limit), expected) << "round " << round << ", limit " << limit;
    }
  }
}

}  // namespace
}  // namespace tarnu
