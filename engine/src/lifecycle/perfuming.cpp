#include "engine/src/lifecycle/perfuming.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/src/clock.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/strengths.hpp"

namespace tarnu {
namespace {

// Impressions read when crystallising, and the count that earns the highest
// initial confidence.
constexpr std::uint32_t kCrystallizeWindow = 20;
constexpr float kMaxInitialConfidence = 0.9f;

// The domains of `impressions`, each once, in the order they first appear.
std::vector<std::string_view> distinct_domains(std::span<const NewImpression> impressions) {
  std::vector<std::string_view> domains;
  for (const NewImpression& impression : impressions) {
    if (std::ranges::find(domains, impression.domain) == domains.end()) domains.push_back(impression.domain);
  }
  return domains;
}

// Every preference of the domain gains one evidence and 0.1 confidence, up
// to 1.0. Returns how many were reinforced.
Result<std::uint32_t> reinforce(Connection& db, const std::vector<Preference>& preferences) {
  const std::int64_t now = unix_now();
  for (const Preference& preference : preferences) {
    TARNU_TRY(db.execute(
        "UPDATE preferences SET evidence_count = evidence_count + ?2, last_reinforced = ?3, "
        "confidence = MIN(1.0, confidence + 0.1 * ?2) WHERE id = ?1",
        preference.id, 1, now));
  }
  return static_cast<std::uint32_t>(preferences.size());
}

// Makes the domain's first preference out of its newest impression, with a
// confidence that grows with the evidence, and gives the domain's strongest
// preference its strength row. Returns whether a preference was made.
Result<bool> crystallize(Connection& db, std::string_view domain, std::uint64_t count) {
  TARNU_ASSIGN_OR_RETURN(const std::vector<Impression> recent,
                         get_impressions_by_domain(db, domain, kCrystallizeWindow));
  if (recent.empty()) return false;
  const float confidence =
      std::min(static_cast<float>(count) / static_cast<float>(kCrystallizeWindow), kMaxInitialConfidence);
  TARNU_TRY(store_preference(db, domain, recent.front().observation, confidence));
  TARNU_ASSIGN_OR_RETURN(const std::vector<Preference> preferences, get_preferences(db, domain));
  if (!preferences.empty()) {
    TARNU_TRY(init_strength(db, NodeRef{NodeKind::kPreference, preferences.front().id}));
  }
  return true;
}

}  // namespace

Result<PerfumingReport> perfume(Connection& db, std::span<const NewImpression> impressions) {
  PerfumingReport report;
  for (const NewImpression& impression : impressions) {
    TARNU_TRY(store_impression(db, impression));
    ++report.impressions_stored;
  }
  for (const std::string_view domain : distinct_domains(impressions)) {
    TARNU_ASSIGN_OR_RETURN(const std::uint64_t count, count_impressions_by_domain(db, domain));
    if (count < kImpressionsToCrystallize) continue;
    TARNU_ASSIGN_OR_RETURN(const std::vector<Preference> preferences, get_preferences(db, domain));
    if (!preferences.empty()) {
      TARNU_ASSIGN_OR_RETURN(const std::uint32_t reinforced, reinforce(db, preferences));
      report.preferences_reinforced += reinforced;
    } else {
      TARNU_ASSIGN_OR_RETURN(const bool crystallized, crystallize(db, domain, count));
      if (crystallized) ++report.preferences_crystallized;
    }
  }
  return report;
}

}  // namespace tarnu
