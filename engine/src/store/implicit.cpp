/*
 * Stores and reads the impressions and preferences tables through the connection's insert, query
 * and count helpers. Each row mapper reads its columns by position, in the order of the SELECT
 * lists below, so a column list and its mapper must change together. Impressions are listed newest
 * first and trimmed by age through prune_old_impressions; preferences are listed by confidence.
 * New rows take their time from unix_now, not from the caller.
 */
#include "engine/src/store/implicit.hpp"

#include <limits>
#include <string>

#include "engine/src/clock.hpp"
#include "engine/src/columns.hpp"

namespace tarnu {

// --- Impressions ----------------------------------------------------------------

Result<Impression> map_impression(const Row& row) {
  Impression impression;
  // Columns are read as id, domain, observation, valence, timestamp, matching every impression
  // SELECT here; a missing or mistyped column fails the read.
  TARNU_TRY(row.read_all(impression.id, impression.domain, impression.observation, impression.valence,
                         impression.timestamp));
  return impression;
}

Result<std::int64_t> store_impression(Connection& db, const NewImpression& impression) {
  // The row is stamped with the current time, not one the caller supplies, and the new row's id is
  // returned.
  return db.insert("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES (?1, ?2, ?3, ?4)",
                   impression.domain, impression.observation, impression.valence, unix_now());
}

Result<std::vector<Impression>> get_impressions_by_domain(Connection& db, std::string_view domain,
                                                          std::uint32_t limit) {
  // Equal timestamps fall back to id descending, so the order is fixed and the limit cuts the same
  // rows each time.
  return db.query_rows(
      "SELECT id, domain, observation, valence, timestamp FROM impressions WHERE domain = ?1 "
      "ORDER BY timestamp DESC, id DESC LIMIT ?2",
      map_impression, domain, limit);
}

Result<std::vector<Impression>> get_impressions(Connection& db, std::optional<std::string_view> domain,
                                                std::optional<std::uint32_t> limit) {
  // A negative LIMIT is none.
  const std::int64_t rows = limit.has_value() ? std::int64_t{*limit} : -1;
  // When ?1 is bound as NULL the WHERE holds for every row, so an absent domain lists all domains;
  // a limit of 20 binds 20, no limit binds -1 and returns every row.
  return db.query_rows(
      "SELECT id, domain, observation, valence, timestamp FROM impressions WHERE ?1 IS NULL OR domain = ?1 "
      "ORDER BY timestamp DESC, id DESC LIMIT ?2",
      map_impression, domain, rows);
}

Result<std::uint64_t> count_impressions(Connection& db) {
  return db.query_count("SELECT count(*) FROM impressions");
}

Result<std::uint64_t> count_impressions_by_domain(Connection& db, std::string_view domain) {
  return db.query_count("SELECT count(*) FROM impressions WHERE domain = ?1", domain);
}

Result<std::uint32_t> prune_old_impressions(Connection& db, std::int64_t max_age_seconds) {
  // now - age, saturated: a negative age far enough below zero to overflow
  // means a cutoff later than any timestamp, which the largest value keeps
  // (wrapping around would turn "delete everything" into "delete nothing").
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(unix_now(), max_age_seconds, &cutoff)) {
    cutoff = std::numeric_limits<std::int64_t>::max();
  }
  // The comparison is strict: now 1000 and age 100 give cutoff 900, so a row stamped 899 is
  // deleted and one stamped 900 stays.
  TARNU_ASSIGN_OR_RETURN(const int deleted, db.execute("DELETE FROM impressions WHERE timestamp < ?1", cutoff));
  return static_cast<std::uint32_t>(deleted);
}

// --- Preferences ----------------------------------------------------------------

Result<Preference> map_preference(const Row& row) {
  Preference preference;
  // Same positional rule as map_impression, for the seven preference columns in SELECT order.
  TARNU_TRY(row.read_all(preference.id, preference.domain, preference.preference, preference.confidence,
                         preference.evidence_count, preference.first_observed, preference.last_reinforced));
  return preference;
}

Result<std::int64_t> store_preference(Connection& db, std::string_view domain, std::string_view preference,
                                      float confidence) {
  // A new preference starts with one piece of evidence, and first_observed and last_reinforced
  // share the one bound time ?4, so they are equal on insert.
  return db.insert(
      "INSERT INTO preferences (domain, preference, confidence, evidence_count, first_observed, last_reinforced) "
      "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
      domain, preference, confidence, unix_now());
}

Result<Preference> get_preference(Connection& db, std::int64_t id) {
  // No such row becomes the not-found error for "preference" and the id.
  return found_by_id(db.query_optional(
                         "SELECT id, domain, preference, confidence, evidence_count, first_observed, "
                         "last_reinforced FROM preferences WHERE id = ?1",
                         map_preference, id),
                     "preference", id);
}

Result<std::vector<Preference>> get_preferences(Connection& db, std::optional<std::string_view> domain) {
  // Two fixed statements instead of a nullable parameter; both sort only by confidence, so rows of
  // equal confidence come back in an order the query does not fix.
  if (!domain.has_value()) {
    return db.query_rows(
        "SELECT id, domain, preference, confidence, evidence_count, first_observed, last_reinforced "
        "FROM preferences ORDER BY confidence DESC",
        map_preference);
  }
  return db.query_rows(
      "SELECT id, domain, preference, confidence, evidence_count, first_observed, last_reinforced "
      "FROM preferences WHERE domain = ?1 ORDER BY confidence DESC",
      map_preference, *domain);
}

Result<std::uint64_t> count_preferences(Connection& db) {
  return db.query_count("SELECT count(*) FROM preferences");
}

}  // namespace tarnu
