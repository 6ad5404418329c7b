// Transformation: the housekeeping pass over what consolidation and perfuming
// accumulated. In one run it merges near-duplicate semantic nodes, decays and
// prunes links and preferences, drops old impressions and runs the category
// lifecycle. It needs no provider.
//
// Nothing here opens a transaction; the caller runs one transformation inside
// one, so a failure leaves nothing of the run behind.
#pragma once

#include <cstdint>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Two semantic nodes are duplicates from this embedding similarity on.
inline constexpr float kDuplicateThreshold = 0.95f;
// Factor applied to both weights of every link with a weight above 0.01.
inline constexpr float kLinkDecayFactor = 0.95f;
// A link whose two weights are both below this is deleted (causal links
// excepted: they are what marks an episode consolidated).
inline constexpr float kLinkPruneThreshold = 0.02f;
// Preferences not reinforced for this long fade on every run.
inline constexpr std::int64_t kPreferenceDecayAge = 2592000;  // 30 days
// A preference below this confidence is deleted.
inline constexpr float kPreferencePruneThreshold = 0.05f;
// Impressions older than this are deleted.
inline constexpr std::int64_t kImpressionMaxAge = 7776000;  // 90 days

// One run, in order: duplicate merge, link decay, link prune, preference
// decay and prune, impression prune, then discover, maintain and split
// categories. Returns the report, or the first failure unchanged.
Result<TransformationReport> transform(Connection& db);

}  // namespace tarnu
