// Export and import of a whole memory: the round trip gives the same bytes,
// and every file the importer refuses names its line and leaves the memory
// as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/src/managers/lifecycle.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/transfer/catalogue.hpp"
#include "engine/src/transfer/transfer.hpp"
#include "engine/tests/lifecycle_fixture.hpp"

namespace tarnu {
namespace {

// A text with a NUL, a tab and a quote inside; the array's size counts them,
// so the string holds every byte up to (not including) the terminator.
constexpr char kNulTextBytes[] = "nul \0 tab \t quote \" end";
// The (pointer, length) constructor keeps the embedded NUL; std::string(kNulTextBytes) alone would
// stop at it and hold only "nul ".
const std::string kNulText(kNulTextBytes, sizeof kNulTextBytes - 1);

// Binary mode, so NULs and line ends are compared byte for byte between two exports.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// trunc replaces whatever an earlier test or call left at the path.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A path in the test's temporary directory, new for each call.
std::string temporary_path(std::string_view name) {
  // The process id keeps names apart between test processes running at once, and the atomic
  // counter keeps them apart between calls in one process.
  static std::atomic<int> counter = 0;
  return testing::TempDir() + "transfer_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::string(name);
}

// The rows of every exported table, and the counters: nothing else there.
std::int64_t rows_held(Connection& db) {
  // A count that fails adds -1, so the total is no longer zero and a test expecting an empty
  // memory fails instead of passing.
  std::int64_t rows = 0;
  for (const std::string_view table : kExportedTables) {
    rows += db.query_value<std::int64_t>("SELECT count(*) FROM " + quote_identifier(table)).value_or(-1);
  }
  return rows;
}

class TransferTest : public LifecycleTest {
 protected:
  // A dreamed memory with a row in every exported table, and values at the
  // edges of what the format carries.
  void fill() {
    // 3.0e-8 and 1/3 have no short exact decimal form, so a byte-equal round trip shows floats are
    // written with enough digits to read back unchanged.
    const std::vector<float> vector = {0.25f, -1.5f, 3.0e-8f, 1.0f / 3.0f};
    std::vector<EpisodeId> turns;
    for (int i = 0; i < 6; ++i) turns.push_back(episode(1000 + i, "turn " + std::to_string(i) + " about green tea"));
    // Proposes one node per turn in the batch, sourced from that turn, each with the same vector;
    // the lambda captures vector by reference, which is safe only because every dream runs inside
    // fill.
    provider_.knowledge = [&](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
      std::vector<NewSemanticNode> nodes;
      for (const Episode& turn : batch) nodes.push_back(proposal("knows " + turn.content, {turn.id}, vector));
      return nodes;
    };
    provider_.impressions = [](const Interaction& interaction) -> Result<std::vector<NewImpression>> {
      return std::vector<NewImpression>{{"tea", interaction.text, 0.75f}};
    };
    // Five dreams at timestamps 2000 to 2004 turn the six turns into knowledge and the impressions
    // into preferences.
    for (int i = 0; i < 5; ++i) {
      Interaction interaction;
      interaction.text = "likes green tea " + std::to_string(i);
      interaction.timestamp = 2000 + i;
      const Result<DreamReport> dreamed = Lifecycle(memory()).dream(provider_, interaction, std::nullopt);
      ASSERT_TRUE(dreamed.has_value()) << dreamed.error().message();
    }
    // The prototype heads a parent category with a centroid, and a child category with no centroid
    // whose label ends in a four-byte UTF-8 character.
    const NodeId prototype = node(vector, "a prototype");
    const std::int64_t parent = category(prototype, vector, {prototype}, std::nullopt, "drinks");
    category(prototype, std::nullopt, {}, parent, "tea \xF0\x9F\x8D\xB5");
    // A strength value with fifteen significant digits checks that doubles survive the round trip
    // as well.
    strength("semantic", prototype, 0.1, 0.123456789012345);
    // A text with a NUL and control characters, an empty blob, a large id.
    ASSERT_TRUE(db().execute("INSERT INTO episodes (id, content, role, session_id, timestamp) VALUES "
                             "(9007199254740993, ?1, 'user', 's', -5)",
                             kNulText)
                    .has_value());
    // An empty blob as the embedding of the large-id turn, the smallest value the column can hold.
    exec("INSERT INTO embeddings (node_type, node_id, embedding, model, created_at) "
         "VALUES ('episode', 9007199254740993, x'', 'm', 1)");
    exec("INSERT INTO tombstones (node_type, node_id, deleted_at, reason) VALUES ('episode', 77, 5, NULL)");
    // The conflict and the supersession below both pair the smallest and largest node ids, so both
    // rows name nodes that exist.
    exec("INSERT INTO conflicts (node_a_id, node_b_id, similarity, detected_at) "
         "SELECT min(id), max(id), 0.1, 7 FROM semantic_nodes");
    exec("INSERT INTO reviewed_episodes (episode_id, reviewed_at) SELECT min(id), 8 FROM episodes");
    exec("UPDATE semantic_nodes SET superseded_by = (SELECT max(id) FROM semantic_nodes) "
         "WHERE id = (SELECT min(id) FROM semantic_nodes)");
    // A counter runs ahead of its table's largest id.
    exec("INSERT INTO tombstones (node_type, node_id, deleted_at, reason) VALUES ('semantic', 78, 6, 'gone')");
    // The insert advances the table's counter and the delete removes the row but leaves the
    // counter, so it ends ahead of the largest id.
    exec("DELETE FROM tombstones WHERE node_id = 78");
    // Every exported table must hold a row, or the round trip below would not exercise it.
    for (const std::string_view table : kExportedTables) {
      EXPECT_GT(scalar("SELECT count(*) FROM " + quote_identifier(table)), 0) << table;
    }
  }
};

TEST_F(TransferTest, ExportImportExportGivesTheSameBytes) {
  fill();
  const std::string first = temporary_path("first.jsonl");
  const std::string second = temporary_path("second.jsonl");
  // The count returned is the number of lines written, as the newline count checked further down
  // shows.
  const Result<std::uint64_t> written = export_memory(db(), first);
  ASSERT_TRUE(written.has_value()) << written.error().message();

  // A new memory opened in memory, as an import needs an empty one.
  Result<Tarnu> copy = Tarnu::open_in_memory();
  ASSERT_TRUE(copy.has_value());
  const Result<std::uint64_t> read = import_memory(copy->db(), first);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, *written);
  ASSERT_TRUE(export_memory(copy->db(), second).has_value());
  const std::string bytes = read_file(first);
  // Export, import and export again must give identical files, which requires a deterministic
  // order of tables, rows and values.
  EXPECT_EQ(bytes, read_file(second));
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')), *written);

  // The derived tables were rebuilt: both full-text indexes find what the
  // source's find, and the vector copy's counter saw every vector.
  for (const std::string_view sql : {"SELECT group_concat(rowid) FROM episodes_fts WHERE episodes_fts MATCH 'tea'",
                                     "SELECT group_concat(rowid) FROM knowledge_fts WHERE knowledge_fts MATCH 'tea'"}) {
    const Result<std::string> source = db().query_value<std::string>(sql);
    const Result<std::string> imported = copy->db().query_value<std::string>(sql);
    ASSERT_TRUE(source.has_value() && imported.has_value()) << sql;
    EXPECT_EQ(*source, *imported) << sql;
  }
  // The change counter of the vector copy ends at the number of embeddings, one step per imported
  // vector.
  EXPECT_EQ(copy->db().query_value<std::int64_t>("SELECT version FROM embedding_changes").value_or(-1),
            scalar("SELECT count(*) FROM embeddings"));
  EXPECT_EQ(copy->db().query_value<std::string>("SELECT content FROM episodes WHERE id = 9007199254740993").value_or(""),
            kNulText);
  std::remove(first.c_str());
  std::remove(second.c_str());
}

// The embedding of semantic node 99, the embedding of kind 'planet', the link to preference 5 and
// the strength of category 3 name nothing that exists; only the turn's embedding should survive
// the import.
TEST_F(TransferTest, RowsNamingNodesThatAreGoneAreLeftOut) {
  const EpisodeId turn = episode(1);
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', " + std::to_string(turn) +
       ", x'0000803f', 1), ('semantic', 99, x'0000803f', 1), ('planet', 1, x'', 1)");
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "VALUES ('episode', " + std::to_string(turn) + ", 'preference', 5, 'topical', 1, 1)");
  exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('category', 3, 1)");
  const std::string path = temporary_path("orphans.jsonl");
  ASSERT_TRUE(export_memory(db(), path).has_value());
  Result<Tarnu> copy = Tarnu::open_in_memory();
  ASSERT_TRUE(copy.has_value());
  const Result<std::uint64_t> read = import_memory(copy->db(), path);
  // Removed before the assertion so the file goes even when the import fails.
  std::remove(path.c_str());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(copy->db().query_value<std::string>("SELECT group_concat(node_type || node_id) FROM embeddings").value_or(""),
            "episode" + std::to_string(turn));
  EXPECT_EQ(copy->db().query_value<std::int64_t>("SELECT count(*) FROM links").value_or(-1), 0);
  EXPECT_EQ(copy->db().query_value<std::int64_t>("SELECT count(*) FROM node_strengths WHERE node_type = 'category'")
                .value_or(-1),
            0);
}

// Any new table in the schema must be listed as exported or derived, or this test fails and names
// it.
TEST_F(TransferTest, EveryTableOfTheSchemaIsExportedOrDerived) {
  const Result<std::vector<std::string>> tables = db().query_all(
      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](const Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(tables.has_value());
  for (const std::string& table : *tables) {
    const bool exported = std::ranges::find(kExportedTables, table) != kExportedTables.end();
    // FTS5 keeps its index in shadow tables named after it.
    const bool derived = std::ranges::any_of(kDerivedTables, [&](std::string_view name) {
      // A table counts as derived if it has a derived table's name or starts with that name
      // followed by an underscore.
      return table == name || table.starts_with(std::string(name) + "_");
    });
    EXPECT_TRUE(exported || derived) << table << " is neither exported nor rebuilt";
  }
}

// The progress callback refuses at once; export must then stop, keep the older file untouched and
// leave no transaction open.
TEST_F(TransferTest, AFailedExportLeavesNoFileAndTheOldOneInPlace) {
  fill();
  const std::string path = temporary_path("kept.jsonl");
  write_file(path, "an older export\n");
  const Result<std::uint64_t> stopped =
      export_memory(db(), path, [](std::uint64_t, std::uint64_t) -> Status {
        return std::unexpected(TarnuError::provider("stop"));
      });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), TarnuError::provider("stop"));
  EXPECT_EQ(read_file(path), "an older export\n");
  // The export's transaction must be ended on the failing path too.
  EXPECT_FALSE(db().in_transaction());
  std::remove(path.c_str());
}

// --- Files the importer refuses ----------------------------------------------------

constexpr char kHeader[] = R"({"format":"tarnu-memory","version":1,"schema_version":8})";
// Declares the episodes table with one row; kTurn is that row, its values in the order of the
// columns listed.
constexpr char kEpisodes[] =
    R"({"table":"episodes","columns":["id","content","role","session_id","timestamp","context_json"],"rows":1})";
constexpr char kTurn[] = R"([1,"hello","user","s",100,"{}"])";
constexpr char kNodes[] =
    R"({"table":"semantic_nodes","columns":["id","content","node_type","confidence","source_episodes_json",)"
    R"("created_at","last_corroborated","corroboration_count","category_id","superseded_by"],"rows":1})";
// The category columns end in parent_id, after stability; MissingPrototype's row puts 4 in
// prototype_node_id and null in parent_id.
constexpr char kCategories[] =
    R"({"table":"categories","columns":["id","label","prototype_node_id","member_count","centroid_embedding",)"
    R"("created_at","last_updated","stability","parent_id"],"rows":1})";

// One malformed file: its lines, the 1-based line the importer must name, and a piece of its
// message.
struct BadFile {
  const char* name;
  std::vector<std::string> lines;
  std::uint64_t line;    // the line the error names
  const char* message;   // a part of the message after "line N: "
};

// Gives depth opening brackets then depth closing ones, so nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const BadFile kBadFiles[] = {
    {"Empty", {}, 1, "the file is empty"},
    {"HeaderOnly", {kHeader}, 2, "the file ends without its end line"},
    {"CutMidLine", {kHeader, kEpisodes, R"([1,"hel)"}, 3, "not a JSON value"},
    {"NotAnExport", {kEpisodes}, 1, "not a tarnu export"},
    {"RepeatedHeaderKey", {R"({"format":"tarnu-memory","version":1,"version":1,"schema_version":8})"}, 1,
     "repeated key \"version\""},
    {"DeepNesting", {kHeader, nested(100000)}, 2, "a row before any table line"},
    {"TrailingGarbage", {kHeader, kEpisodes, std::string(kTurn) + " x"}, 3, "not a JSON value"},
    {"IntegerOutOfRange", {kHeader, kEpisodes, R"([1,"hello","user","s",9223372036854775808,"{}"])"}, 3,
     "found an integer out of range"},
    {"FractionForInteger", {kHeader, kEpisodes, R"([1,"hello","user","s",1.5,"{}"])"}, 3,
     "expected an integer, found a number"},
    {"NullInNotNull", {kHeader, kEpisodes, R"([1,null,"user","s",1,"{}"])"}, 3, "found null"},
    {"TooFewValues", {kHeader, kEpisodes, R"([1,"hello"])"}, 3, "2 values for the 6 columns"},
    {"MissingColumnWithoutDefault", {kHeader, R"({"table":"episodes","columns":["id","content"],"rows":0})"}, 2,
     "lacks column role, which has no default"},
    {"TablesOutOfOrder",
     {kHeader, R"({"table":"tombstones","columns":["id","node_type","node_id","deleted_at","reason"],"rows":0})",
      R"({"table":"episodes","columns":[],"rows":0})"},
     3,
     "out of place"},
    {"DerivedTable", {kHeader, R"({"table":"episodes_fts","columns":[],"rows":0})"}, 2, "unknown table"},
    {"RowsBeyondTheCount", {kHeader, kEpisodes, kTurn, R"([2,"hi","user","s",1,"{}"])"}, 4, "a row beyond the 1"},
    {"EndMiscounts", {kHeader, kEpisodes, kTurn, R"({"end":true,"rows":2})"}, 4, "counts 2 rows, the file holds 1"},
    // A node's category is looked for at once (categories come first); a
    // category's prototype at the end, and reported at the category's line.
    {"MissingCategory",
     {kHeader, kEpisodes, kTurn, kNodes, R"([1,"fact","fact",0.5,"[1]",1,1,1,5,null])", R"({"end":true,"rows":2})"}, 5,
     "column category_id of table semantic_nodes names categories 5"},
    {"MissingPrototype",
     {kHeader, kCategories, R"([1,"c",4,0,null,1,1,0,null])", R"({"end":true,"rows":1})"}, 3,
     "column prototype_node_id of table categories names semantic_nodes 4"},
    {"CounterBelowLargestId",
     {kHeader, kEpisodes, kTurn, R"({"table":"sqlite_sequence","columns":["name","seq"],"rows":1})",
      R"(["episodes",0])", R"({"end":true,"rows":2})"},
     5, "the counter of table episodes, 0, is below its largest id, 1"},
    {"CounterOfNoTable",
     {kHeader, R"({"table":"sqlite_sequence","columns":["name","seq"],"rows":1})", R"(["sqlite_master",3])",
      R"({"end":true,"rows":1})"},
     3, "no table of the memory"},
};

// StoreTest supplies a fresh empty memory per case, so rows_held after a refusal shows whether
// anything was kept.
class BadFileTest : public StoreTest, public testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, IsRefusedWithItsLineAndChangesNothing) {
  const BadFile& file = GetParam();
  std::string text;
  // Each line gets its own newline, so an empty list of lines writes an empty file.
  for (const std::string& line : file.lines) text += line + "\n";
  const std::string path = temporary_path("bad.jsonl");
  write_file(path, text);
  const Result<std::uint64_t> imported = import_memory(db(), path);
  std::remove(path.c_str());
  ASSERT_FALSE(imported.has_value());
  const TarnuError& error = imported.error();
  EXPECT_EQ(error.kind(), TarnuError::Kind::kInvalidInput) << error.message();
  const std::string prefix = "line " + std::to_string(file.line) + ": ";
  EXPECT_TRUE(error.detail().starts_with(prefix)) << error.detail();
  EXPECT_NE(error.detail().find(file.message), std::string::npos) << error.detail();
  // No row in any exported table: the import wrote nothing, or rolled back what it had written.
  EXPECT_EQ(rows_held(db()), 0);
  EXPECT_FALSE(db().in_transaction());
}

// Each instance is named after its BadFile, so a failure names the case, for example
// Transfer/BadFileTest.Empty/0.
INSTANTIATE_TEST_SUITE_P(Transfer, BadFileTest, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// An export of the empty fixture memory is refused once a single tombstone exists, and the error
// names the table that holds rows.
TEST_F(TransferTest, AMemoryThatHoldsAnythingIsRefused) {
  const std::string path = temporary_path("small.jsonl");
  ASSERT_TRUE(export_memory(db(), path).has_value());
  exec("INSERT INTO tombstones (node_type, node_id, deleted_at) VALUES ('episode', 1, 1)");
  const Result<std::uint64_t> imported = import_memory(db(), path);
  std::remove(path.c_str());
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error(), TarnuError::invalid_input("import needs an empty memory: table tombstones holds rows"));
}

}  // namespace
}  // namespace tarnu
