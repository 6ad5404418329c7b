#include "engine/src/retrieval/rerank.hpp"

#include <cmath>
#include <limits>

#include "engine/src/retrieval/fusion.hpp"

namespace tarnu {

namespace {

constexpr double kRecencyDecay = -0.693;  // ln 2, rounded
constexpr double kRecencyHalfLife = 2592000.0;  // 30 days, in seconds
constexpr double kTopicWeight = 0.5;
constexpr double kEntityWeight = 0.25;
constexpr double kSentimentWeight = 0.25;
constexpr double kSentimentDistanceFactor = 0.5;
constexpr double kContextBoost = 0.3;
constexpr double kRecencyBoost = 0.2;

// now - timestamp, floored at 0, and saturated rather than wrapped when the
// two lie further apart than 64 bits can say.
std::int64_t age_seconds(std::int64_t now, std::int64_t timestamp) {
  if (timestamp >= now) return 0;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, timestamp, &age)) return std::numeric_limits<std::int64_t>::max();
  return age;
}

}  // namespace

double rerank(const Candidate& candidate, const QueryContext& query_context, std::int64_t now) {
  const double age = static_cast<double>(age_seconds(now, candidate.timestamp));
  const double recency = std::exp(age * kRecencyDecay / kRecencyHalfLife);

  const double topics = jaccard(candidate.context.topics, query_context.topics);
  const double entities = jaccard(candidate.context.mentioned_entities, query_context.mentioned_entities);
  // The distance is taken in single precision, like the sentiments themselves.
  const float distance = std::fabs(candidate.context.sentiment - query_context.sentiment);
  const double closeness = 1.0 - static_cast<double>(distance) * kSentimentDistanceFactor;
  const double context = closeness * kSentimentWeight + (entities * kEntityWeight + topics * kTopicWeight);

  return candidate.fused_score * (1.0 + kContextBoost * context) * (1.0 + kRecencyBoost * recency);
}

}  // namespace tarnu
