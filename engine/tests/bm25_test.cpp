#include "engine/src/retrieval/any_word.hpp"
#include "engine/src/retrieval/bm25.hpp"
#include "engine/src/retrieval/neighbour_share.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "engine/src/fts_bm25.hpp"
#include "engine/src/graph/links.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/text/unicode.hpp"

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

  // The turns found, in order; every hit must be a turn.
  std::vector<EpisodeId> ids(std::string_view text, std::uint32_t limit = 10, const Query& filters = Query{}) {
    std::vector<EpisodeId> found;
    for (const Bm25Hit& hit : search(text, limit, filters)) {
      EXPECT_EQ(hit.node.kind, NodeKind::kEpisode) << text;
      found.push_back(hit.node.id);
    }
    return found;
  }

  // The nodes found, in order.
  std::vector<NodeRef> nodes(std::string_view text, std::uint32_t limit = 10, const Query& filters = Query{}) {
    std::vector<NodeRef> found;
    for (const Bm25Hit& hit : search(text, limit, filters)) found.push_back(hit.node);
    return found;
  }

  NodeRef semantic(std::string_view content) { return {NodeKind::kSemantic, fact(content)}; }

  NodeRef preference(std::string_view domain, std::string_view text) {
    Result<std::int64_t> id = store_preference(db(), domain, text, 0.6f);
    EXPECT_TRUE(id.has_value()) << error_message(id);
    return {NodeKind::kPreference, id.value_or(-1)};
  }
};

NodeRef episode(EpisodeId id) { return {NodeKind::kEpisode, id}; }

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
  EXPECT_EQ(search("lighthouse"), (std::vector<Bm25Hit>{{episode(only), 1.0}}));

  // Identical texts rank equally: both score 1.0.
  const EpisodeId twin = turn("a lighthouse keeper");
  EXPECT_EQ(search("keeper"), (std::vector<Bm25Hit>{{episode(only), 1.0}, {episode(twin), 1.0}}));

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
  // Each in a conversation of its own: no turn is another's neighbour.
  const EpisodeId group = turn("Caroline went to the LGBTQ support group yesterday", "s1");
  const EpisodeId support = turn("Thanks for the support, it means a lot", "s2");
  turn("We adopted a puppy last week", "s3");
  const EpisodeId caroline = turn("Caroline painted a sunrise", "s4");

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

// --- Knowledge beside the turns ------------------------------------------------

// A fact and a turn of the same words and length get the same score to the
// bit, wherever they fall between the best and the worst row, and the turn
// comes first. Texts in several scripts: the tokenizer splits the Devanagari
// words at their vowel signs ("नमस्ते" is the tokens "नमस" and "त"), so they
// are phrases of several tokens, each counted whole: the other turn holds
// their tokens but neither phrase.
TEST_F(Bm25Test, AFactAndATurnOfTheSameWordsScoreAlike) {
  const std::pair<std::string, std::string> cases[] = {
      {"Anna lives in Lisbon", "Anna went to Porto"},
      {"नमस्ते दुनिया", "त नमस द य न"},
      {"Café Müller öffnet um neun", "ein Café"},
  };
  for (const auto& [text, other] : cases) {
    exec("DELETE FROM episodes; DELETE FROM semantic_nodes");
    turn(text + " " + text);  // more of the words: better
    const EpisodeId same = turn(text);
    turn(text + " and then a good many other words besides");  // longer: worse
    turn(other);
    // Rows enough that the words are rare, and their weights no floor.
    for (int i = 0; i < 10; ++i) turn("nothing in common");
    const NodeRef twin = semantic(text);
    semantic(text + " with a few words more");

    const std::vector<Bm25Hit> hits = search(text);
    ASSERT_EQ(hits.size(), 5u) << text;
    const auto at = std::ranges::find(hits, episode(same), &Bm25Hit::node);
    ASSERT_NE(at, hits.end()) << text;
    ASSERT_NE(at + 1, hits.end()) << text;
    EXPECT_EQ((at + 1)->node, twin) << text;
    EXPECT_EQ((at + 1)->score, at->score) << text;
    EXPECT_GT(at->score, 0.0) << text;
    EXPECT_LT(at->score, 1.0) << text;
  }
}

// With no reference bound, the scoring function is FTS5's bm25() over the
// knowledge index itself, to the bit, including after rows have gone.
TEST_F(Bm25Test, UnboundTheScoringFunctionIsFts5Bm25) {
  for (std::string_view text : {"Anna lives in Lisbon", "Anna likes Lisbon, Porto and Lisbon again",
                                "the ferry to Porto leaves at nine", "Anna", "Porto Porto Porto"}) {
    semantic(text);
  }
  preference("travel", "prefers the night ferry to Porto");
  exec("DELETE FROM semantic_nodes WHERE content = 'Anna'");
  for (std::string_view match : {"anna", "porto", "anna lisbon", "lisbon OR ferry", "porto NOT anna", "porto porto",
                                 "\"to porto\"", "travel"}) {
    Result<std::vector<std::pair<double, double>>> ranks = db().query_rows(
        "SELECT bm25(knowledge_fts), tarnu_bm25(knowledge_fts, NULL) FROM knowledge_fts "
        "WHERE knowledge_fts MATCH ?1",
        [](const Row& row) -> Result<std::pair<double, double>> {
          std::pair<double, double> pair;
          TARNU_TRY(row.read_all(pair.first, pair.second));
          return pair;
        },
        match);
    ASSERT_TRUE(ranks.has_value()) << match;
    ASSERT_FALSE(ranks->empty()) << match;
    for (const auto& [fts5, ours] : *ranks) EXPECT_EQ(ours, fts5) << match;
  }
}

TEST_F(Bm25Test, KnowledgeAloneIsRankedByItsOwnIndex) {
  const NodeRef shorter = semantic("Anna lives in Lisbon");
  const NodeRef longer = semantic("Anna lives in Lisbon with her two brothers and a cat");
  const std::vector<Bm25Hit> hits = search("Anna Lisbon");
  EXPECT_EQ(hits, (std::vector<Bm25Hit>{{shorter, 1.0}, {longer, 0.0}}));
}

TEST_F(Bm25Test, PreferencesAreFoundByTheirDomainAndTextAndKindsStayApart) {
  const NodeRef food = preference("food", "likes spicy dishes");
  const NodeRef dish = semantic("spicy dishes are popular in Sichuan");
  ASSERT_EQ(food.id, dish.id);  // one id, two kinds
  EXPECT_EQ(nodes("food"), (std::vector<NodeRef>{food}));
  EXPECT_EQ(nodes("Sichuan"), (std::vector<NodeRef>{dish}));
  const std::vector<NodeRef> both = nodes("spicy dishes");
  EXPECT_TRUE(std::ranges::is_permutation(both, std::vector<NodeRef>{food, dish}));
}

// The second search, with any word allowed, runs only when the first found
// nothing at all, neither turn nor knowledge.
TEST_F(Bm25Test, TheAnyWordSearchFindsKnowledgeAndWaitsForBoth) {
  const NodeRef anna = semantic("Anna lives in Lisbon");
  turn("We went hiking in the mountains");
  EXPECT_EQ(nodes("Where does Anna live these days?"), (std::vector<NodeRef>{anna}));
  // The fact holds both words: no second search, so the turn holding one of
  // them is not found.
  turn("Lisbon was sunny");
  EXPECT_EQ(nodes("Anna Lisbon"), (std::vector<NodeRef>{anna}));
}

// In the any-word search each turn found lends half its score to its
// neighbours, the turns stored next to it in its session and the turns
// temporally linked to it: a reply holding none of the question's words comes
// in right behind the turn it answers, and a found turn beside another found
// one rises above an equal turn alone. The first search lends nothing, and a
// filter keeps what it keeps out.
TEST_F(Bm25Test, TheAnyWordSearchLendsEachTurnsScoreToItsLinkedTurns) {
  const auto link = [this](EpisodeId from, EpisodeId to) {
    ASSERT_TRUE(create_link(db(), episode(from), episode(to), 0.5f, LinkType::kTemporal).has_value());
  };
  const EpisodeId asked = turn("which ferry goes to tangier", "s1", 1000);
  const EpisodeId reply = turn("the morning one, at eight", "s1", 1010);
  const EpisodeId elsewhere = turn("no boats here", "s2", 1020);
  const EpisodeId alone = turn("ferry schedules change in winter", "s3", 1030);
  for (int i = 0; i < 6; ++i) turn("nothing to see", "s4", 1040 + i);
  link(asked, elsewhere);  // an odd link, across sessions; the reply is next in the session
  // "boats" is in one turn, "ferry" in two: no turn holds both.
  EXPECT_EQ(ids("ferry boats"), (std::vector<EpisodeId>{elsewhere, asked, alone, reply}));
  const std::vector<Bm25Hit> hits = search("ferry tangier boats");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits.front().node, episode(asked));

  // The all-words search finds the turn, and lends nothing.
  EXPECT_EQ(ids("ferry tangier"), (std::vector<EpisodeId>{asked}));

  Query session;
  session.context.session_id = "s1";
  EXPECT_EQ(ids("ferry boats", 10, session), (std::vector<EpisodeId>{asked, reply}));
}

TEST_F(Bm25Test, FiltersSelectTurnsAndLeaveKnowledgeOut) {
  const EpisodeId market = turn("market day", "s1", 100);
  const NodeRef fact_node = semantic("market day");
  EXPECT_EQ(nodes("market day"), (std::vector<NodeRef>{episode(market), fact_node}));
  Query session;
  session.context.session_id = "s1";
  Query since;
  since.context.since = 100;
  Query until;
  until.context.until = 100;
  for (const Query& filters : {session, since, until}) {
    EXPECT_EQ(ids("market day", 10, filters), (std::vector<EpisodeId>{market}));
  }
}

// The turns' search as a plain statement: the results of a memory without
// knowledge, which adding the knowledge search must leave exactly as they
// were.
class Bm25TurnsAloneTest : public Bm25Test {
 protected:
  std::vector<Bm25Hit> turns_alone(std::string_view text, std::uint32_t limit) {
    const std::string expression = sanitize_match_text(text);
    if (expression.empty()) return {};
    const auto rows = [&](std::string_view match) {
      return db()
          .query_rows("SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid "
                      "WHERE episodes_fts MATCH ?1 ORDER BY rank LIMIT ?2",
                      [](const Row& row) -> Result<std::pair<EpisodeId, double>> {
                        std::pair<EpisodeId, double> pair;
                        TARNU_TRY(row.read_all(pair.first, pair.second));
                        return pair;
                      },
                      match, 3 * limit)
          .value_or(std::vector<std::pair<EpisodeId, double>>{});
    };
    std::vector<std::pair<EpisodeId, double>> found = rows(expression);
    if (found.empty()) {
      const Result<std::optional<std::string>> any = any_word_expression(db(), expression, nullptr, true);
      if (any.has_value() && any->has_value()) found = rows(**any);
      // The second search's turns lend to their neighbours.
      std::vector<RankedNode> ranked;
      for (const auto& [id, rank] : found) ranked.push_back({episode(id), rank});
      found.clear();
      const Result<std::vector<RankedNode>> shared = share_with_neighbours(db(), ranked, TurnFilter{}, 3 * limit);
      EXPECT_TRUE(shared.has_value());
      for (const RankedNode& row : shared.value_or(std::vector<RankedNode>{})) found.emplace_back(row.node.id, row.rank);
    }
    if (found.empty()) return {};
    const auto [low, high] = std::ranges::minmax(found, {}, &std::pair<EpisodeId, double>::second);
    std::vector<Bm25Hit> hits;
    for (std::size_t i = 0; i < std::min<std::size_t>(found.size(), limit); ++i) {
      const double score = std::fabs(high.second - low.second) < 1e-10
                               ? 1.0
                               : 1.0 - (found[i].second - low.second) / (high.second - low.second);
      hits.push_back({episode(found[i].first), score});
    }
    return hits;
  }
};

TEST_F(Bm25TurnsAloneTest, WithoutKnowledgeTheResultsAreThoseOfTheTurnsAlone) {
  const std::vector<std::string> words = {"anna", "lisbon", "porto", "ferry", "market", "day", "the", "a",
                                          "cat",  "dog",    "sunny", "rain", "walk",   "we",  "went", "home"};
  std::mt19937 random(20240611);
  const auto pick = [&](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += (i == 0 ? "" : " ") + words[random() % words.size()];
    }
    return text;
  };
  for (int i = 0; i < 300; ++i) turn(pick(1 + random() % 12));

  const auto compare = [&](std::string_view stage) {
    for (int i = 0; i < 300; ++i) {
      std::string text = pick(1 + random() % 4);
      if (random() % 5 == 0) text += (random() % 2 == 0 ? " OR " : " NOT ") + pick(1);
      if (random() % 5 == 0) text += " zebra?";
      const std::uint32_t limit = 1 + random() % 12;
      EXPECT_EQ(search(text, limit), turns_alone(text, limit)) << stage << ": " << text << ", limit " << limit;
    }
  };
  compare("never any knowledge");
  // A memory whose knowledge has all gone is again one without knowledge.
  semantic("anna lisbon porto ferry market day the a cat dog sunny rain walk we went home");
  exec("DELETE FROM semantic_nodes");
  compare("knowledge gone");
}

}  // namespace
}  // namespace tarnu
