#include "engine/src/retrieval/bm25.hpp"

#include <algorithm>
#include <vector>

#include "engine/tests/retrieval_fixture.hpp"

namespace tarnu {
namespace {

class Bm25Test : public RetrievalTest {
 protected:
  std::vector<Bm25Hit> search(std::string_view text, std::uint32_t limit = 10, const Query& filters = Query{}) {
    Result<std::vector<Bm25Hit>> hits = search_bm25(db(), text, limit, filters);
    EXPECT_TRUE(hits.has_value()) << text << ": " << error_message(hits);
    return hits.value_or(std::vector<Bm25Hit>{});
  }

  std::vector<EpisodeId> ids(std::string_view text, std::uint32_t limit = 10, const Query& filters = Query{}) {
    std::vector<EpisodeId> found;
    for (const Bm25Hit& hit : search(text, limit, filters)) found.push_back(hit.episode);
    return found;
  }
};

TEST_F(Bm25Test, TextsWithoutWordsRunNoStatement) {
  turn("hello world");
  // Without the index, any statement would fail: these never prepare one.
  exec("DROP TABLE episodes_fts");
  for (std::string_view text : {"", "   ", " \t\n", "?!...", "*-:^()\""}) {
    Result<std::vector<Bm25Hit>> hits = search_bm25(db(), text, 10, Query{});
    ASSERT_TRUE(hits.has_value()) << '"' << text << "\": " << error_message(hits);
    EXPECT_TRUE(hits->empty());
  }
  EXPECT_EQ(error_message(search_bm25(db(), "hello", 10, Query{})),
            "database error in : no such table: episodes_fts");
}

TEST_F(Bm25Test, ScoresAreNormalisedOverEveryRowReadThenTruncated) {
  const EpisodeId only = turn("a lighthouse keeper");
  EXPECT_EQ(search("lighthouse"), (std::vector<Bm25Hit>{{only, 1.0}}));

  // Identical texts rank equally: both score 1.0.
  const EpisodeId twin = turn("a lighthouse keeper");
  EXPECT_EQ(search("keeper"), (std::vector<Bm25Hit>{{only, 1.0}, {twin, 1.0}}));

  // Five hits of different strength, limit 2: all five are normalised, the
  // best two returned, and the second scores strictly between 0 and 1.
  exec("DELETE FROM episodes");
  turn("kayak");
  turn("kayak kayak kayak trip");
  turn("kayak kayak on the lake with friends");
  turn("a kayak, a tent, a stove, a map and a long list of other gear");
  turn("kayak kayak");
  const std::vector<Bm25Hit> best = search("kayak", 2);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].score, 1.0);
  EXPECT_GT(best[1].score, 0.0);
  EXPECT_LT(best[1].score, 1.0);
}

TEST_F(Bm25Test, FiltersAreNumberedFromThreeInTheirFixedOrder) {
  const EpisodeId early = turn("market day", "s1", 99);
  const EpisodeId first = turn("market day", "s1", 100);
  const EpisodeId last = turn("market day", "s2", 200);
  turn("market day", "s2", 201);

  Query window;
  window.context.since = 100;
  window.context.until = 200;
  EXPECT_EQ(ids("market", 10, window), (std::vector<EpisodeId>{first, last}));
  EXPECT_TRUE(db().is_cached(
      "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid WHERE episodes_fts MATCH ?1"
      " AND e.timestamp >= ?3 AND e.timestamp <= ?4\nORDER BY rank LIMIT ?2"));

  Query session;
  session.context.session_id = "s1";
  EXPECT_EQ(ids("market", 10, session), (std::vector<EpisodeId>{early, first}));
  EXPECT_TRUE(db().is_cached(
      "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid WHERE episodes_fts MATCH ?1"
      " AND e.session_id = ?3\nORDER BY rank LIMIT ?2"));
}

TEST_F(Bm25Test, OperatorsKeepTheirMeaning) {
  const EpisodeId apple = turn("an apple a day");
  const EpisodeId pear = turn("a ripe pear");
  const EpisodeId both = turn("apple or pear, who can say");
  EXPECT_EQ(ids("apple OR pear").size(), 3u);
  // Lower-case "or" is a word like any other.
  EXPECT_EQ(ids("apple or pear"), (std::vector<EpisodeId>{both}));
  EXPECT_EQ(ids("apple NOT pear"), (std::vector<EpisodeId>{apple}));
  // Expressions the full-text engine rejects end quietly, and a text that
  // uses operators is never widened to any word.
  EXPECT_TRUE(ids("NOT").empty());
  EXPECT_TRUE(ids("apple OR").empty());
  EXPECT_TRUE(ids("apple AND zebra").empty());
  (void)pear;
}

TEST_F(Bm25Test, WordsOfAnyScriptMatchWhateverWhiteSpaceSeparatesThem) {
  const EpisodeId id = turn("Привет мир, hello world");
  for (std::string_view text : {"world\u00A0hello", "мир\u3000Привет", "hello\vworld", "«Привет»"}) {
    EXPECT_EQ(ids(text), (std::vector<EpisodeId>{id})) << text;
  }
}

// The tokenizer keeps a private-use character inside its word ("private\uE000use"
// is one token); a query that split the word there would look for "private"
// and "use", which the turn does not hold.
TEST_F(Bm25Test, ATurnWithPrivateUseCharactersIsFoundByItsOwnText) {
  for (std::string_view text : {"private\uE000use", "logo\uF8FF and more", "x\U000F0001y z"}) {
    const EpisodeId id = turn(text);
    EXPECT_EQ(ids(text), (std::vector<EpisodeId>{id})) << text;
  }
}

TEST_F(Bm25Test, AQuestionWhoseWordsNeverMeetFindsTheTurnsSharingThem) {
  const EpisodeId group = turn("Caroline went to the LGBTQ support group yesterday");
  const EpisodeId support = turn("Thanks for the support, it means a lot");
  turn("We adopted a puppy last week");
  const EpisodeId caroline = turn("Caroline painted a sunrise");

  // All words in one turn: exactly the specified search.
  EXPECT_EQ(ids("Caroline support group"), (std::vector<EpisodeId>{group}));
  // No turn holds every word of the question: any word will do, and the
  // turn holding most of its rare words comes first.
  const std::vector<EpisodeId> found = ids("When did Caroline go to the LGBTQ support group?");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], group);
  const std::vector<EpisodeId> rest = {support, caroline};
  EXPECT_TRUE(std::is_permutation(found.begin() + 1, found.end(), rest.begin()));
  // A single word that matches nothing stays unmatched.
  EXPECT_TRUE(ids("zebra").empty());
}

}  // namespace
}  // namespace tarnu
