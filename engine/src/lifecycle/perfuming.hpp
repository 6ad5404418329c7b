// Perfuming: how the memory picks up implicit preferences. The provider reads
// an interaction and returns impressions; impressions accumulate per domain,
// and a domain that holds enough of them crystallises into a preference,
// which every later run bringing impressions of that domain reinforces.
//
// The provider is asked first, with no transaction open (it may take seconds);
// perfume then writes its answer. Nothing here opens a transaction: the
// caller runs perfume inside one.
#pragma once

#include <cstdint>
#include <span>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// A domain crystallises or reinforces from this many stored impressions on.
inline constexpr std::uint64_t kImpressionsToCrystallize = 5;

// Stores `impressions` (the provider's answer for one interaction), then,
// once per distinct domain among them (exact, case-sensitive) that now holds
// at least kImpressionsToCrystallize impressions: reinforces each of its
// preferences (one evidence, confidence + 0.1 up to 1.0), or, when it has
// none, creates one from its newest impression with confidence
// min(count / 20, 0.9) and a strength row. Returns the report, or the first
// failure unchanged.
Result<PerfumingReport> perfume(Connection& db, std::span<const NewImpression> impressions);

}  // namespace tarnu
