/*
 * Exercises the store's impression and preference functions against the database of the StoreTest
 * fixture. Rows are written through the store or through raw SQL, then read back through the
 * store's getters and counters. Impressions are checked for newest-first order, case-sensitive
 * domain matching, limits, skipping of unreadable rows and pruning by age. Preferences are checked
 * for confidence order, not-found and range errors, and mapping of a caller's own query. A last
 * test drops both tables and expects every function to return the prepare failure as a database
 * error.
 */
#include "engine/src/store/implicit.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// Adds helpers that write rows with chosen values and reduce store results to their texts; a
// failing read is recorded and yields an empty list, so the test continues.
class ImplicitTest : public StoreTest {
 protected:
  // Inserts through SQL so the timestamp can be chosen, since store_impression stamps the current
  // time; the valence is always 0.0 here.
  void add_impression(std::string_view domain, std::string_view observation, std::int64_t timestamp) {
    Result<int> added = db().execute(
        "INSERT INTO impressions (domain, observation, valence, timestamp) VALUES (?1, ?2, 0.0, ?3)", domain,
        observation, timestamp);
    // An ASSERT inside a helper only returns from the helper, and the calling test goes on after
    // the recorded failure.
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }

  std::int64_t add_preference(std::string_view domain, std::string_view text, float confidence) {
    Result<std::int64_t> id = store_preference(db(), domain, text, confidence);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // Returns -1 after a failure so callers still get an id to compare.
    return id.value_or(-1);
  }

  std::vector<std::string> observations(std::string_view domain, std::uint32_t limit) {
    Result<std::vector<Impression>> read = get_impressions_by_domain(db(), domain, limit);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    std::vector<std::string> texts;
    for (const Impression& impression : read.value_or(std::vector<Impression>{})) {
      texts.push_back(impression.observation);
    }
    return texts;
  }

  std::vector<std::string> preference_texts(std::optional<std::string_view> domain) {
    Result<std::vector<Preference>> read = get_preferences(db(), domain);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    std::vector<std::string> texts;
    for (const Preference& preference : read.value_or(std::vector<Preference>{})) {
      texts.push_back(preference.preference);
    }
    return texts;
  }
};

using Texts = std::vector<std::string>;

// --- Impressions ----------------------------------------------------------------

TEST_F(ImplicitTest, StoredImpressionReadsBackStampedWithNow) {
  const std::int64_t before = unix_now();
  Result<std::int64_t> id = store_impression(db(), NewImpression{"music", "hums along to jazz", 0.75f});
  // The two clock reads bracket the call, so the stored timestamp must fall between them even if
  // the second changes during it.
  const std::int64_t after = unix_now();
  ASSERT_TRUE(id.has_value()) << id.error().message();

  Result<std::vector<Impression>> read = get_impressions_by_domain(db(), "music", 10);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  const Impression& impression = read->front();
  EXPECT_EQ(impression.id, *id);
  EXPECT_EQ(impression.domain, "music");
  EXPECT_EQ(impression.observation, "hums along to jazz");
  EXPECT_EQ(impression.valence, 0.75f);
  EXPECT_GE(impression.timestamp, before);
  EXPECT_LE(impression.timestamp, after);
}

TEST_F(ImplicitTest, ValenceIsStoredWidenedAndStoredUnchecked) {
  ASSERT_TRUE(store_impression(db(), NewImpression{"food", "likes soup", 0.3f}).has_value());
  // -7.5 lies outside any usual valence range, yet it is stored and read back unchanged.
  ASSERT_TRUE(store_impression(db(), NewImpression{"food", "hates olives", -7.5f}).has_value());

  // 0.3f widened to double is 0.30000001192092896, which shows the column holds the float's exact
  // value and not the decimal 0.3.
  EXPECT_EQ(real("SELECT valence FROM impressions WHERE observation = 'likes soup'"), 0.30000001192092896);
  Result<std::vector<Impression>> read = get_impressions_by_domain(db(), "food", 10);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  std::vector<float> valences;
  for (const Impression& impression : *read) valences.push_back(impression.valence);
  std::sort(valences.begin(), valences.end());
  EXPECT_EQ(valences, (std::vector<float>{-7.5f, 0.3f}));
}

TEST_F(ImplicitTest, ImpressionsOfADomainComeNewestFirstUpToTheLimit) {
  add_impression("music", "old", 100);
  add_impression("music", "newest", 300);
  add_impression("music", "middle", 200);
  // Differs from "music" only in case, which shows that domain matching is case-sensitive.
  add_impression("Music", "other case", 400);
  add_impression("food", "other domain", 500);

  EXPECT_EQ(observations("music", 10), (Texts{"newest", "middle", "old"}));
  EXPECT_EQ(observations("music", 2), (Texts{"newest", "middle"}));
  // A limit of 0 returns no rows.
  EXPECT_EQ(observations("music", 0), Texts{});
  EXPECT_EQ(observations("Music", 10), Texts{"other case"});
  EXPECT_EQ(observations("never used", 10), Texts{});
  // The largest uint32 limit still returns just the three music rows.
  EXPECT_EQ(observations("music", std::numeric_limits<std::uint32_t>::max()).size(), 3u);

  // The overall count includes every domain and case: 5 rows.
  EXPECT_EQ(count_impressions(db()), 5u);
  EXPECT_EQ(count_impressions_by_domain(db(), "music"), 3u);
  EXPECT_EQ(count_impressions_by_domain(db(), "Music"), 1u);
  EXPECT_EQ(count_impressions_by_domain(db(), "never used"), 0u);
}

// Within one second the later stored is the newer: crystallisation takes the
// newest impression's observation, the first one read.
TEST_F(ImplicitTest, ImpressionsOfTheSameSecondAreReadLaterStoredFirst) {
  Result<std::int64_t> first = store_impression(db(), NewImpression{"pace", "short answers", 0.5f});
  Result<std::int64_t> second = store_impression(db(), NewImpression{"pace", "no small talk", 0.5f});
  ASSERT_TRUE(first.has_value() && second.has_value());
  exec("UPDATE impressions SET timestamp = 1000");  // the same second, whatever the clock did

  const auto ids_of = [](const Result<std::vector<Impression>>& read) {
    EXPECT_TRUE(read.has_value()) << read.error().message();
    std::vector<std::int64_t> ids;
    for (const Impression& impression : read.value_or(std::vector<Impression>{})) ids.push_back(impression.id);
    return ids;
  };
  // With equal timestamps the later-stored row, which has the higher id, comes first.
  EXPECT_EQ(ids_of(get_impressions_by_domain(db(), "pace", 10)), (std::vector<std::int64_t>{*second, *first}));
  EXPECT_EQ(ids_of(get_impressions(db(), std::nullopt, std::nullopt)), (std::vector<std::int64_t>{*second, *first}));
}

// Every domain or one, newest first, at most the limit.
TEST_F(ImplicitTest, ImpressionsListAllDomainsOrOneNewestFirst) {
  add_impression("music", "old jazz", 100);
  add_impression("food", "spicy", 300);
  add_impression("music", "new jazz", 200);
  const auto observed = [&](std::optional<std::string_view> domain, std::optional<std::uint32_t> limit) {
    const Result<std::vector<Impression>> read = get_impressions(db(), domain, limit);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    Texts texts;
    for (const Impression& impression : read.value_or(std::vector<Impression>{})) {
      texts.push_back(impression.observation);
    }
    return texts;
  };
  // With no domain and no limit, rows of all domains come back ordered by timestamp across
  // domains: 300, 200, 100.
  EXPECT_EQ(observed(std::nullopt, std::nullopt), (Texts{"spicy", "new jazz", "old jazz"}));
  EXPECT_EQ(observed("music", std::nullopt), (Texts{"new jazz", "old jazz"}));
  EXPECT_EQ(observed(std::nullopt, 2), (Texts{"spicy", "new jazz"}));
  EXPECT_EQ(observed("Music", 5), Texts{});
  // A limit of 0 returns nothing, unlike an absent limit, which returns everything.
  EXPECT_EQ(observed(std::nullopt, 0), Texts{});
}

TEST_F(ImplicitTest, UnreadableImpressionRowsAreSkipped) {
  add_impression("music", "good", 100);
  // SQLite cannot turn 'loud' into a number, so it stays text and the row cannot be read as an
  // impression.
  exec("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('music', 'text valence', 'loud', 200)");
  // A timestamp of 2.5 is not an integer, so this row is unreadable as well.
  exec("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('music', 'real time', 0.1, 2.5)");
  add_impression("music", "also good", 50);

  // Newest first, the rows are 200 (bad), 100, 50 and 2.5 (bad); the two bad rows drop out.
  EXPECT_EQ(observations("music", 10), (Texts{"good", "also good"}));
  // The limit counts the rows selected, the skipped one among them.
  EXPECT_EQ(observations("music", 2), Texts{"good"});
  // The count includes the unreadable rows: 4.
  EXPECT_EQ(count_impressions_by_domain(db(), "music"), 4u);
}

// Rows at offsets from now, pruned with a maximum age; which offsets remain.
struct PruneCase {
  const char* name;
  // Passed unchanged to prune_old_impressions; the cases include zero, negative and extreme
  // values.
  std::int64_t max_age;
  // Seconds relative to the clock reading taken before the rows are inserted.
  std::vector<std::int64_t> offsets;
  // Offsets expected to survive, in ascending order.
  std::vector<std::int64_t> remaining;
};

class PruneTest : public ImplicitTest, public testing::WithParamInterface<PruneCase> {};

TEST_P(PruneTest, DeletesImpressionsOlderThanTheMaximumAge) {
  const PruneCase& c = GetParam();
  // The cutoff is taken from the clock inside the call; repeat until the
  // whole run stays within one second, so the boundary cases are exact.
  for (int attempt = 0; attempt < 5; ++attempt) {
    exec("DELETE FROM impressions");
    const std::int64_t now = unix_now();
    for (std::int64_t offset : c.offsets) add_impression("any", std::to_string(offset), now + offset);
    Result<std::uint32_t> deleted = prune_old_impressions(db(), c.max_age);
    const std::int64_t after = unix_now();
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    // A run that crossed a second boundary is discarded and retried, because its cutoff may differ
    // from `now`.
    if (after != now) continue;

    Result<std::vector<std::int64_t>> left = db().query_rows(
        "SELECT timestamp FROM impressions ORDER BY timestamp", [](const Row& row) { return row.get<std::int64_t>(0); });
    ASSERT_TRUE(left.has_value());
    std::vector<std::int64_t> offsets;
    // Converts the stored timestamps back to offsets, so the expectations do not depend on the
    // clock.
    for (std::int64_t timestamp : *left) offsets.push_back(timestamp - now);
    EXPECT_EQ(offsets, c.remaining);
    // The returned count must equal the number of rows removed.
    EXPECT_EQ(*deleted, c.offsets.size() - c.remaining.size());
    return;
  }
  FAIL() << "the clock kept changing seconds during the prune";
}

// Rows strictly older than now minus max_age are deleted. With 10 the cutoff is now-10, so -11
// goes and -10 stays. With -5 the cutoff is now+5, which removes -1, 0 and 4 and keeps 5. With the
// int64 maximum nothing goes. With the int64 minimum the subtraction would overflow, and every row
// goes, even one a million seconds ahead. The last argument names each test after its name field.
INSTANTIATE_TEST_SUITE_P(
    Ages, PruneTest,
    testing::Values(
        PruneCase{"AgeZeroKeepsTheCurrentSecond", 0, {-100, -1, 0}, {0}},
        PruneCase{"ExactlyMaxAgeOldSurvives", 10, {-11, -10, -3}, {-10, -3}},
        PruneCase{"AgeBeyondNowDeletesNothing", std::numeric_limits<std::int64_t>::max(), {-1000000, 0}, {-1000000, 0}},
        PruneCase{"NegativeAgePutsTheCutoffAhead", -5, {-1, 0, 4, 5}, {5}},
        PruneCase{"OverflowingCutoffDeletesEverything", std::numeric_limits<std::int64_t>::min(), {-1, 0, 1000000}, {}}),
    [](const testing::TestParamInfo<PruneCase>& info) { return std::string(info.param.name); });

// --- Preferences ----------------------------------------------------------------

TEST_F(ImplicitTest, NewPreferenceStartsWithOneEvidenceObservedNow) {
  const std::int64_t before = unix_now();
  const std::int64_t id = add_preference("style", "prefers bullet points", 0.3f);
  const std::int64_t after = unix_now();

  Result<Preference> read = get_preference(db(), id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->id, id);
  EXPECT_EQ(read->domain, "style");
  EXPECT_EQ(read->preference, "prefers bullet points");
  EXPECT_EQ(read->confidence, 0.3f);
  // A new preference starts with one piece of evidence, and its first_observed equals its
  // last_reinforced.
  EXPECT_EQ(read->evidence_count, 1u);
  EXPECT_EQ(read->first_observed, read->last_reinforced);
  EXPECT_GE(read->first_observed, before);
  EXPECT_LE(read->first_observed, after);
  // Confidence is stored as the float widened to double, as valence is.
  EXPECT_EQ(real("SELECT confidence FROM preferences"), 0.30000001192092896);

  // Nothing makes a preference unique.
  EXPECT_NE(add_preference("style", "prefers bullet points", 0.3f), id);
  EXPECT_EQ(count_preferences(db()), 2u);
}

TEST_F(ImplicitTest, MissingPreferenceIsNotFound) {
  // Any absent id, negative ones included, gives a not-found error that names the id.
  EXPECT_EQ(error_message(get_preference(db(), 3)), "not found: preference 3");
  EXPECT_EQ(error_message(get_preference(db(), -1)), "not found: preference -1");
}

TEST_F(ImplicitTest, UnreadablePreferenceIsADatabaseError) {
  // 4294967296 is one past the uint32 maximum, so evidence_count (column index 4) cannot be read.
  exec("INSERT INTO preferences (id, domain, preference, confidence, evidence_count, first_observed, last_reinforced) "
       "VALUES (3, 'style', 'too sure', 0.5, 4294967296, 1, 1)");
  // A single-row read returns the range failure as a database error with an empty operation,
  // instead of skipping the row.
  EXPECT_EQ(error_message(get_preference(db(), 3)), "database error in : Integer 4294967296 out of range at index 4");
}

TEST_F(ImplicitTest, PreferencesComeHighestConfidenceFirst) {
  add_preference("style", "terse", 0.4f);
  add_preference("food", "vegetarian", 0.9f);
  add_preference("style", "formal", 0.7f);
  add_preference("Style", "other case", 0.8f);

  // Across domains the order is by confidence alone: 0.9, 0.8, 0.7, 0.4.
  EXPECT_EQ(preference_texts(std::nullopt), (Texts{"vegetarian", "other case", "formal", "terse"}));
  // "Style" is excluded, since the domain filter is case-sensitive.
  EXPECT_EQ(preference_texts("style"), (Texts{"formal", "terse"}));
  EXPECT_EQ(preference_texts("never used"), Texts{});
  EXPECT_EQ(count_preferences(db()), 4u);
}

TEST_F(ImplicitTest, UnreadablePreferenceRowsAreSkipped) {
  add_preference("style", "kept", 0.5f);
  // Three of these rows are unreadable: -1 and 4294967296 lie outside uint32, and 'high' is not a
  // number. 4294967295 is the uint32 maximum and reads.
  exec("INSERT INTO preferences (domain, preference, confidence, evidence_count, first_observed, last_reinforced) "
       "VALUES ('style', 'negative count', 0.9, -1, 1, 1), "
       "('style', 'count too large', 0.8, 4294967296, 1, 1), "
       "('style', 'text confidence', 'high', 1, 1, 1), "
       "('style', 'largest count', 0.1, 4294967295, 1, 1)");

  // The list reads drop bad rows instead of failing, and "largest count" (0.1) sorts after "kept"
  // (0.5).
  EXPECT_EQ(preference_texts("style"), (Texts{"kept", "largest count"}));
  EXPECT_EQ(preference_texts(std::nullopt), (Texts{"kept", "largest count"}));
}

TEST_F(ImplicitTest, MapPreferenceReadsACallersOwnSelection) {
  const std::int64_t id = add_preference("style", "terse", 0.25f);
  // Changes the values that store_preference set, so the mapping is seen to read them from the
  // row.
  exec("UPDATE preferences SET evidence_count = 4, last_reinforced = first_observed + 60");
  // The caller's SELECT lists the columns in the order map_preference reads them by index, id
  // first and last_reinforced last.
  Result<Preference> read = db().query_one(
      "SELECT id, domain, preference, confidence, evidence_count, first_observed, last_reinforced FROM preferences "
      "WHERE domain = ?1",
      map_preference, "style");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->id, id);
  EXPECT_EQ(read->confidence, 0.25f);
  EXPECT_EQ(read->evidence_count, 4u);
  EXPECT_EQ(read->last_reinforced - read->first_observed, 60);
}

// --- Database failures ----------------------------------------------------------

// Every function of the store on a database without its tables: the failure
// to prepare is returned, list reads included.
TEST_F(ImplicitTest, MissingTablesAreDatabaseErrors) {
  // Dropping both tables makes every statement fail when it is prepared.
  exec("DROP TABLE impressions; DROP TABLE preferences;");
  const std::string impressions = "database error in : no such table: impressions";
  const std::string preferences = "database error in : no such table: preferences";

  EXPECT_EQ(error_message(store_impression(db(), NewImpression{"a", "b", 0.0f})), impressions);
  EXPECT_EQ(error_message(get_impressions_by_domain(db(), "a", 5)), impressions);
  EXPECT_EQ(error_message(count_impressions(db())), impressions);
  EXPECT_EQ(error_message(count_impressions_by_domain(db(), "a")), impressions);
  // Pruning only deletes, yet it still reports the missing table.
  EXPECT_EQ(error_message(prune_old_impressions(db(), 0)), impressions);
  EXPECT_EQ(error_message(store_preference(db(), "a", "b", 0.5f)), preferences);
  EXPECT_EQ(error_message(get_preference(db(), 1)), preferences);
  // The list reads also return the failure instead of an empty list.
  EXPECT_EQ(error_message(get_preferences(db(), std::nullopt)), preferences);
  EXPECT_EQ(error_message(get_preferences(db(), "a")), preferences);
  EXPECT_EQ(error_message(count_preferences(db())), preferences);
}

}  // namespace
}  // namespace tarnu
