#include "engine/src/copies/text_index.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/src/retrieval/any_word.hpp"
#include "engine/src/retrieval/bm25.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/copies/text_postings.hpp"
#include "engine/tests/retrieval_fixture.hpp"
#include "engine/tests/temp_dir.hpp"
#include "engine/tests/turn_statement.hpp"

namespace tarnu {
namespace {

std::string describe(const std::vector<RankedDocument>& rows) {
  std::string text;
  for (const RankedDocument& row : rows) {
    text += std::to_string(row.rowid) + ":" + std::to_string(std::bit_cast<std::uint64_t>(row.rank)) + " ";
  }
  return text;
}

// The copy answers `expression` with exactly the statement's rows: the same
// turns in the same order, ranks equal to the bit.
void expect_same_as_statement(TextIndex& index, Connection& db, std::string_view expression, std::uint32_t limit) {
  const std::optional<std::vector<RankedDocument>> copied = index.search(db, expression, limit);
  ASSERT_TRUE(copied.has_value()) << "declined: " << expression;
  const std::vector<RankedDocument> expected = statement_rows(db, expression, limit);
  EXPECT_EQ(*copied, expected) << expression << " limit " << limit << "\n copy: " << describe(*copied)
                               << "\n statement: " << describe(expected);
}

// Words of several scripts and cases, with diacritics, digits, and the
// common words that most turns hold, drawn with falling frequencies so that
// some terms are in most turns and some in a few.
const std::vector<std::string> kVocabulary = {
    "the",   "what",    "did",   "you",    "and",   "I",      "to",      "a",     "went",   "The",
    "WHAT",  "caroline", "melanie", "support", "group", "painting", "lake",  "camping", "café", "CAFE",
    "naïve", "straße",  "Straße", "ελληνικά", "日本語", "2023",  "4th",     "x",     "pottery", "adoption",
    "LGBTQ", "lgbtq",   "sunset", "beach",  "kids",  "museum", "Ωmega",   "ωmega", "garçon", "vi",
    "paint", "painted", "paints", "camped", "groups", "supported", "lakes", "carolines", "going", "go",
};

std::string random_word(std::mt19937& rng) {
  // Zipf-like: the first words of the list come far more often.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double x = u(rng);
  return kVocabulary[static_cast<std::size_t>(x * x * x * static_cast<double>(kVocabulary.size()))];
}

std::string random_turn(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 14);
  std::uniform_int_distribution<int> punctuation(0, 9);
  std::string text;
  const int words = length(rng);
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += punctuation(rng) == 0 ? ", " : " ";
    text += random_word(rng);
  }
  if (punctuation(rng) == 0) text += "?";
  return text;
}

// Removing documents renumbers those behind them, keeps counts of 255 and
// more (held apart) with their documents, and recomputes what bounds each
// term: its largest count and shortest document.
TEST(TextPostingsTest, RemovalRenumbersAndKeepsCountsAndBounds) {
  TextPostings postings;
  const auto add = [&postings](std::int64_t rowid, const std::vector<std::string>& tokens) {
    postings.begin_document(rowid, 1000 + rowid, rowid % 2 ? "odd" : "even");
    for (const std::string& token : tokens) postings.add_token(token);
    postings.end_document();
  };
  std::vector<std::string> many(300, "lake");
  many.push_back("sea");
  add(-5, {"sea"});
  add(2, many);
  add(7, {"lake", "lake", "sea", "sky"});
  add(9, {});
  ASSERT_EQ(postings.total_tokens(), 1 + 301 + 4);
  const TextPostings::TermId lake = postings.find("lake");
  const TextPostings::TermId sea = postings.find("sea");
  EXPECT_EQ(postings.count(lake, 0), 300u);
  EXPECT_EQ(postings.postings(lake).max_count, 300u);
  EXPECT_EQ(postings.postings(sea).min_length, 1u);

  postings.remove_if([](std::int64_t rowid) { return rowid == -5; });
  ASSERT_EQ(postings.documents(), 3u);
  EXPECT_EQ(postings.rowid(0), 2);
  EXPECT_EQ(postings.timestamp(2), 1009);
  EXPECT_EQ(postings.session(0), *postings.session_number("even"));
  EXPECT_EQ(postings.postings(lake).docs, (std::vector<TextPostings::DocNumber>{0, 1}));
  EXPECT_EQ(postings.count(lake, 0), 300u);
  EXPECT_EQ(postings.postings(sea).min_length, 4u);
  EXPECT_EQ(postings.total_tokens(), 301 + 4);

  postings.remove_if([](std::int64_t rowid) { return rowid == 2; });
  EXPECT_EQ(postings.postings(lake).max_count, 2u);
  EXPECT_EQ(postings.count(lake, 0), 2u);
  EXPECT_EQ(postings.postings(sea).docs, (std::vector<TextPostings::DocNumber>{0}));
  EXPECT_EQ(postings.find("cloud"), TextPostings::kNoTerm);
  EXPECT_FALSE(postings.session_number("nobody").has_value());
}

class TextIndexTest : public RetrievalTest {
 protected:
  // Turns of random words, a tenth of them copies of an earlier one (equal
  // ranks), one empty, and one holding a word hundreds of times.
  void fill(std::uint32_t seed, int turns) {
    std::mt19937 rng(seed);
    std::vector<std::string> stored;
    std::uniform_int_distribution<int> copy(0, 9);
    for (int i = 0; i < turns; ++i) {
      std::string text = !stored.empty() && copy(rng) == 0 ? stored[rng() % stored.size()] : random_turn(rng);
      turn(text, "s" + std::to_string(i % 5), 1000 + i);
      stored.push_back(std::move(text));
    }
    std::string repeated;
    for (int i = 0; i < 300; ++i) repeated += "lake ";
    turn(repeated);
    turn("");
  }

  static std::string random_expression(std::mt19937& rng, bool any) {
    std::uniform_int_distribution<int> words(1, 7);
    std::uniform_int_distribution<int> unknown(0, 7);
    std::string expression;
    const int n = words(rng);
    for (int i = 0; i < n; ++i) {
      if (i > 0) expression += any ? " OR " : " ";
      expression += unknown(rng) == 0 ? "zebra" + std::to_string(i) : random_word(rng);
    }
    return expression;
  }

  TextIndex index_;
};

// Hundreds of random expressions over random turns, both readings (every
// word, any word), at limits from 1 to past every match: the copy gives the
// statement's rows exactly, equal ranks in row id order included.
TEST_F(TextIndexTest, RandomExpressionsGiveTheStatementsRowsExactly) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    exec("DELETE FROM episodes");
    fill(seed, 400);
    std::mt19937 rng(seed * 7919);
    for (int q = 0; q < 150; ++q) {
      const std::string expression = random_expression(rng, q % 2 == 1);
      for (const std::uint32_t limit : {1u, 3u, 9u, 30u, 100000u}) expect_same_as_statement(index_, db(), expression, limit);
    }
  }
  EXPECT_EQ(index_.state(), CopyState::kLoaded);
}

// What the copy does not read as single-token words all AND-ed or all OR-ed
// it leaves to the statement; the full-text retriever's answer is the same
// either way.
TEST_F(TextIndexTest, ExpressionsBeyondPlainWordsAreLeftToTheStatement) {
  fill(5, 60);
  const std::vector<std::string> declined = {
      "lake AND beach", "lake NOT beach", "NOT",      "lake OR",       "OR lake",      "lake beach OR kids",
      "lake OR beach kids", "lake\vbeach", "lake-beach", "lake\xe3\x80\x80" "beach", "\"lake\"", "lake*",
  };
  for (const std::string& expression : declined) {
    EXPECT_FALSE(index_.search(db(), expression, 30).has_value()) << expression;
  }
  // Lower-case operators and NEAR without parentheses are words.
  for (const std::string expression : {"lake or beach", "NEAR lake", "lake and", "not"}) {
    expect_same_as_statement(index_, db(), expression, 30);
  }
}

// The full-text retriever with the copy answers as it does without: turns
// and knowledge on one scale (the knowledge scored with the copy's
// statistics), the retry with any word, and the texts the copy declines.
TEST_F(TextIndexTest, TheRetrieverAnswersTheSameWithTheCopy) {
  fill(11, 300);
  fact("caroline went to the support group");
  fact("melanie painted the lake at sunset");
  ASSERT_TRUE(store_preference(db(), "hobby", "pottery and painting", 0.8f).has_value());
  std::mt19937 rng(12);
  std::vector<std::string> texts = {"What did Caroline do at the support group?", "lake sunset", "pottery",
                                    "Did Melanie go camping, or to the museum?", "lake AND beach", "café-lake",
                                    "zebra"};
  for (int i = 0; i < 100; ++i) texts.push_back(random_expression(rng, false) + "?");
  // Filters: a session, one no turn has, a time window, each bound alone,
  // and all together.
  std::vector<Query> filters(7);
  filters[1].context.session_id = "s2";
  filters[2].context.session_id = "nobody";
  filters[3].context.since = 1100;
  filters[3].context.until = 1180;
  filters[4].context.since = 1250;
  filters[5].context.until = 1010;
  filters[6].context = filters[3].context;
  filters[6].context.session_id = "s4";
  for (const std::string& text : texts) {
    for (const Query& filter : filters) {
      for (const std::uint32_t limit : {1u, 10u, 30u}) {
        const Result<std::vector<Bm25Hit>> plain = search_bm25(db(), text, limit, filter);
        const Result<std::vector<Bm25Hit>> copied = search_bm25(db(), text, limit, filter, &index_);
        ASSERT_TRUE(plain.has_value() && copied.has_value()) << text;
        EXPECT_EQ(*copied, *plain) << text << " limit " << limit;
      }
    }
  }
  EXPECT_EQ(index_.full_loads(), 1u);
}

// The any-word retry's expression, every form of the question's words that
// the turns and the knowledge hold, is the same from the copy as from the
// indexes' vocabularies: after loading, after turns are deleted (terms no
// turn holds any more drop out of both), and for texts of any script.
TEST_F(TextIndexTest, TheAnyWordExpressionIsTheSameFromTheCopy) {
  fill(17, 300);
  fact("melanie paints lakes and supports groups");
  std::mt19937 rng(18);
  std::vector<std::string> texts = {"What did Caroline paint?", "where did they go camping", "what is it",
                                    "painting", "zebra", "Caroline's groups", "garçon straße 日本語",
                                    "lake AND beach"};
  for (int i = 0; i < 60; ++i) texts.push_back(random_expression(rng, false));
  const auto compare = [&](std::string_view stage) {
    for (const std::string& text : texts) {
      const std::string expression = sanitize_match_text(text);
      for (const bool knowledge : {false, true}) {
        const Result<std::optional<std::string>> plain = any_word_expression(db(), expression, nullptr, knowledge);
        const Result<std::optional<std::string>> copied = any_word_expression(db(), expression, &index_, knowledge);
        ASSERT_TRUE(plain.has_value() && copied.has_value()) << stage << ": " << text;
        EXPECT_EQ(*copied, *plain) << stage << ": " << text;
      }
    }
  };
  compare("loaded");
  EXPECT_EQ(index_.full_loads(), 1u);
  exec("DELETE FROM episodes WHERE content LIKE '%painted%' OR content LIKE '%camped%'");
  compare("after deletions");
  const Result<std::optional<std::string>> forms = any_word_expression(db(), "paint", &index_, true);
  ASSERT_TRUE(forms.has_value() && forms->has_value());
  EXPECT_EQ(**forms, "paint OR painting OR paints") << "the forms the turns and the fact still hold";
}

TEST_F(TextIndexTest, InsideATransactionTheStatementAnswers) {
  fill(3, 20);
  expect_same_as_statement(index_, db(), "lake OR beach", 30);
  exec("BEGIN");
  turn("lake lake beach");
  EXPECT_FALSE(index_.search(db(), "lake OR beach", 30).has_value());
  exec("ROLLBACK");
  expect_same_as_statement(index_, db(), "lake OR beach", 30);
  EXPECT_EQ(index_.full_loads(), 1u);
}

class TextIndexFileTest : public TempDirTest {};

// A copy that does not hold what the full-text index holds (turns written
// while the index's triggers were gone) is not used, and the statement
// answers, until the turns change again.
TEST_F(TextIndexFileTest, ACopyThatDisagreesWithTheIndexIsNotUsed) {
  Tarnu mine = open_memory();
  TextIndex& index = mine.text_index();
  ASSERT_TRUE(mine.db()
                  .execute_batch("INSERT INTO episodes (content, role, session_id, timestamp) "
                                 "VALUES ('lake beach', 'user', 's', 1000);"
                                 "DROP TRIGGER episodes_ai;"
                                 "INSERT INTO episodes (content, role, session_id, timestamp) "
                                 "VALUES ('lake', 'user', 's', 1000);")
                  .has_value());
  EXPECT_FALSE(index.search(mine.db(), "lake", 5).has_value());
  EXPECT_EQ(index.state(), CopyState::kGivenUp);
  EXPECT_FALSE(index.search(mine.db(), "lake", 5).has_value());
  EXPECT_EQ(index.full_loads(), 1u);
  ASSERT_TRUE(mine.db().execute_batch("INSERT INTO episodes_fts(episodes_fts) VALUES ('rebuild');"
                                      "DELETE FROM episodes WHERE id = 1;")
                  .has_value());
  expect_same_as_statement(index, mine.db(), "lake", 5);
}

}  // namespace
}  // namespace tarnu
