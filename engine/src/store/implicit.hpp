// The implicit store: what the memory learns about the user without being
// told. Impressions are raw observations (a domain, an observation text, a
// valence) extracted from single interactions; preferences are the stable
// tendencies crystallised once enough impressions of one domain agree.
//
// Domains are free texts compared exactly (case-sensitive). Valence and
// confidence are written as their float values widened to double and read
// back as floats. An impression's timestamp is when it was stored, not when
// the interaction happened.
//
// List reads skip rows that cannot be read and end quietly, with what they
// have, at a failure while stepping; failures to prepare or bind are
// returned. Every other failure is the database error. None of these
// functions opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// --- Impressions ----------------------------------------------------------------

// Inserts the impression stamped with now and returns its new id. Values are
// stored as given (a valence outside -1 to 1 included).
Result<std::int64_t> store_impression(Connection& db, const NewImpression& impression);

// At most `limit` impressions of `domain`, newest first (equal timestamps,
// the same second, by id: the later stored first). Limit 0 gives an empty
// list.
Result<std::vector<Impression>> get_impressions_by_domain(Connection& db, std::string_view domain,
                                                          std::uint32_t limit);

// The impressions of every domain, or of `domain` when given, newest first
// (equal timestamps by id, the later stored first), at most `limit` of them
// when given.
Result<std::vector<Impression>> get_impressions(Connection& db, std::optional<std::string_view> domain,
                                                std::optional<std::uint32_t> limit);

// The number of impressions, of all domains or of `domain`.
Result<std::uint64_t> count_impressions(Connection& db);
Result<std::uint64_t> count_impressions_by_domain(Connection& db, std::string_view domain);

// Deletes the impressions stored more than `max_age_seconds` before now (one
// exactly that old survives) and returns how many went. An age beyond now
// deletes nothing; a negative age puts the cutoff in the future, and a cutoff
// that would overflow stops at the largest 64-bit timestamp.
Result<std::uint32_t> prune_old_impressions(Connection& db, std::int64_t max_age_seconds);

// Reads one row of "SELECT id, domain, observation, valence, timestamp ...".
Result<Impression> map_impression(const Row& row);

// --- Preferences ----------------------------------------------------------------

// Inserts a preference with evidence count 1, first observed and last
// reinforced now, and returns its new id. Duplicates are not prevented.
Result<std::int64_t> store_preference(Connection& db, std::string_view domain, std::string_view preference,
                                      float confidence);

// The preference `id`. No such row is the not-found error "preference {id}";
// a row that cannot be read, and any other failure, is the database error.
Result<Preference> get_preference(Connection& db, std::int64_t id);

// Every preference, or those of `domain` when given, highest confidence
// first (equal confidences in the order the database yields them).
Result<std::vector<Preference>> get_preferences(Connection& db, std::optional<std::string_view> domain);

// The number of preferences.
Result<std::uint64_t> count_preferences(Connection& db);

// Reads one row of "SELECT id, domain, preference, confidence,
// evidence_count, first_observed, last_reinforced ...", for callers that
// select preferences with statements of their own. An evidence count outside
// the unsigned 32-bit range makes the row unreadable.
Result<Preference> map_preference(const Row& row);

}  // namespace tarnu
