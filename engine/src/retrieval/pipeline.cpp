#include "engine/src/retrieval/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/src/clock.hpp"
#include "engine/src/graph/activation.hpp"
#include "engine/src/graph/links.hpp"
#include "engine/src/retrieval/bm25.hpp"
#include "engine/src/retrieval/fusion.hpp"
#include "engine/src/retrieval/rerank.hpp"
#include "engine/src/turn_filter.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/store/strengths.hpp"

namespace tarnu {

namespace {

// Each retriever offers, and the resolver reads, this many times the results
// asked for.
constexpr std::size_t kPoolMultiplier = 3;
// The best hits of each retriever seed the graph retriever.
constexpr std::size_t kSeedsPerRetriever = 3;
constexpr std::uint32_t kActivationDepth = 1;
constexpr float kActivationThreshold = 0.1f;
constexpr float kActivationDecay = 0.6f;

// 3 x max_results, saturated: the pool is a bound on work, never a size to
// allocate up front, so a huge max_results only means "everything".
std::size_t pool_size(std::size_t max_results) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return max_results > kMax / kPoolMultiplier ? kMax : max_results * kPoolMultiplier;
}

std::uint32_t clamp_to_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The graph list: activated nodes other than the seeds, most active first.
// Equal activations are ordered by node, so the list never depends on the
// map's hashing.
std::vector<ScoredNode> graph_list(const ActivationMap& activation, const std::vector<NodeRef>& seeds) {
  std::vector<ScoredNode> list;
  for (const auto& [node, level] : activation) {
    if (std::ranges::find(seeds, node) == seeds.end()) list.push_back({node, static_cast<double>(level)});
  }
  std::ranges::sort(list, [](const ScoredNode& a, const ScoredNode& b) {
    return a.score != b.score ? a.score > b.score : a.node < b.node;
  });
  return list;
}

// The vector list of a filtered query: the turns that pass `filter`, scanned
// in the table's order, so that the list is the unfiltered one with the
// other nodes left out.
Result<std::vector<VectorHit>> search_filtered_turns(Connection& db, std::span<const float> embedding,
                                                     const TurnFilter& filter, std::size_t pool) {
  TARNU_ASSIGN_OR_RETURN(Statement stmt,
                         db.prepare("SELECT em.node_type, em.node_id, em.embedding FROM embeddings em "
                                    "JOIN episodes e ON e.id = em.node_id WHERE em.node_type = 'episode'" +
                                    filter.sql_conditions(1) + " ORDER BY em.id"));
  TARNU_TRY(filter.bind(stmt, 1));
  return search_rows_by_vector(stmt, embedding, pool);
}

// Leaves in the graph list only the turns that pass `filter`.
Status keep_admitted(Connection& db, const TurnFilter& filter, std::vector<ScoredNode>& list) {
  std::vector<ScoredNode> kept;
  for (const ScoredNode& entry : list) {
    TARNU_ASSIGN_OR_RETURN(const bool admitted, filter_admits(db, filter, entry.node));
    if (admitted) kept.push_back(entry);
  }
  list = std::move(kept);
  return ok();
}

// A resolved candidate, and for an episode its session (read with it, for the
// suppression that follows the query).
struct Resolved {
  Candidate candidate;
  std::optional<std::string> session_id;
  double score = 0.0;  // after reranking
  std::optional<NodeId> superseded_by;
};

// The readable memory behind a fused node, or absent when it is dropped: a
// category, a turn outside the turn filter, knowledge while the filter is
// active, a semantic node without confidence or outside the asked category,
// superseded knowledge unless the query asks for it, or a node that cannot
// be read (deleted meanwhile, any failure).
std::optional<Resolved> resolve(Connection& db, const ScoredNode& fused, const Query& query,
                                const TurnFilter& filter) {
  const QueryContext& context = query.context;
  const NodeRef node = fused.node;
  if (node.kind != NodeKind::kEpisode && filter.active()) return std::nullopt;
  switch (node.kind) {
    case NodeKind::kEpisode: {
      Result<Episode> episode = get_episode(db, node.id);
      if (!episode.has_value() || !filter.admits(episode->timestamp, episode->session_id)) return std::nullopt;
      return Resolved{{node, std::move(episode->content), fused.score, episode->timestamp, episode->role,
                       std::move(episode->context)},
                      std::move(episode->session_id)};
    }
    case NodeKind::kSemantic: {
      Result<SemanticNode> semantic = get_semantic_node(db, node.id);
      if (!semantic.has_value() || !(semantic->confidence > 0.0f)) return std::nullopt;
      if (context.category_id.has_value() && semantic->category_id != context.category_id) return std::nullopt;
      if (semantic->superseded_by.has_value() && !query.include_superseded) return std::nullopt;
      return Resolved{{node, std::move(semantic->content), fused.score, semantic->created_at, std::nullopt, {}},
                      std::nullopt, 0.0, semantic->superseded_by};
    }
    case NodeKind::kPreference: {
      Result<Preference> preference = get_preference(db, node.id);
      if (!preference.has_value()) return std::nullopt;
      std::string content = "preference: " + preference->domain + ": " + preference->preference;
      return Resolved{{node, std::move(content), fused.score, preference->first_observed, std::nullopt, {}},
                      std::nullopt};
    }
    case NodeKind::kCategory:
      return std::nullopt;
  }
  return std::nullopt;
}

// Drops every result whose content, lowercased, contains one of `terms`
// lowercased. An empty term is in every content.
void exclude(std::vector<Resolved>& results, const std::vector<std::string>& terms) {
  if (terms.empty()) return;
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const std::string& term : terms) lowered.push_back(unicode_lowercase(term));
  std::erase_if(results, [&lowered](const Resolved& result) {
    const std::string content = unicode_lowercase(result.candidate.content);
    return std::ranges::any_of(lowered, [&content](const std::string& term) { return content.contains(term); });
  });
}

// A node that only spreading activation reached is an association of what
// the direct retrievers (full text, vectors) found, never better evidence
// than the best of it: when such nodes would reach the best directly found
// result, their scores are scaled down together, keeping their order among
// themselves, to just below it. A query in a memory without links has no
// such node and is left exactly as it is.
void rank_associations_below_evidence(std::vector<Resolved>& results, const std::unordered_set<NodeRef>& direct) {
  std::optional<double> best_direct;
  std::optional<double> best_associated;
  for (const Resolved& result : results) {
    std::optional<double>& best = direct.contains(result.candidate.node) ? best_direct : best_associated;
    best = std::max(best.value_or(result.score), result.score);
  }
  if (!best_direct.has_value() || !best_associated.has_value() || *best_associated < *best_direct) return;
  if (!(*best_direct > 0.0)) return;
  // The largest scale that leaves the best association strictly below.
  double scale = *best_direct / *best_associated;
  while (*best_associated * scale >= *best_direct) scale = std::nextafter(scale, 0.0);
  for (Resolved& result : results) {
    if (!direct.contains(result.candidate.node)) result.score *= scale;
  }
}

// A turn the query considered, with its session (read during resolution).
struct ConsideredTurn {
  EpisodeId id;
  std::string session_id;
};

// The competitors a query's answer suppresses: the turns it considered (the
// resolved head of the fused list, before exclusion and truncation) that
// share a session with a returned turn but were not returned themselves.
// Retrieval-induced forgetting concerns what the cue brought up and lost, so
// a query touches at most its own candidates, however long the conversation.
std::vector<EpisodeId> losing_competitors(const std::vector<ConsideredTurn>& considered,
                                          const std::vector<Resolved>& results) {
  std::set<std::string_view> sessions;
  std::set<EpisodeId> returned;
  for (const Resolved& result : results) {
    if (!result.session_id.has_value()) continue;
    sessions.insert(*result.session_id);
    returned.insert(result.candidate.node.id);
  }
  std::vector<EpisodeId> losers;
  for (const ConsideredTurn& turn : considered) {
    if (sessions.contains(turn.session_id) && !returned.contains(turn.id)) losers.push_back(turn.id);
  }
  return losers;
}

// What every query teaches the store, as one transaction: all of it or, on
// any failure, none of it; the answer is final already and is returned either
// way. Another process holding the write lock (a dream's stage, say) makes
// the BEGIN wait out the busy timeout and the query skips its lesson: it
// answers after one wait at most. Inside a transaction of the caller's the
// query learns nothing, since a lesson is a transaction of its own.
void learn_from(Connection& db, const std::vector<Resolved>& results, const std::vector<EpisodeId>& losers) {
  if (results.empty() || db.in_transaction()) return;
  (void)transact(db, [&](Connection& conn) -> Status {
    for (const Resolved& result : results) TARNU_TRY(on_access(conn, result.candidate.node));
    // Co-retrieval links only the best few, pairwise: a query for hundreds of
    // results would otherwise rewrite tens of thousands of links.
    const std::size_t linked = std::min(results.size(), kCoRetrievedResults);
    for (std::size_t i = 0; i < linked; ++i) {
      for (std::size_t j = i + 1; j < linked; ++j) {
        TARNU_TRY(on_co_retrieval(conn, results[i].candidate.node, results[j].candidate.node));
      }
    }
    for (const EpisodeId loser : losers) TARNU_TRY(suppress_retrieval(conn, {NodeKind::kEpisode, loser}));
    return ok();
  });
}

}  // namespace

Result<std::vector<ScoredMemory>> execute_query(Connection& db, const Query& query, MemoryCopies copies) {
  const QueryContext& context = query.context;
  const TurnFilter filter = TurnFilter::of(context);
  const std::int64_t now = context.current_timestamp.has_value() ? *context.current_timestamp : unix_now();
  const std::size_t pool = pool_size(query.max_results);

  std::vector<std::vector<ScoredNode>> lists;
  std::vector<float> weights;
  const auto weight = [&query](float FusionWeights::*which) {
    return query.fusion_weights.has_value() ? (*query.fusion_weights).*which : 1.0f;
  };

  TARNU_ASSIGN_OR_RETURN(std::vector<Bm25Hit> text_hits, search_bm25(db, query.text, clamp_to_u32(pool), query, copies.text));
  std::vector<ScoredNode> text_list;
  for (const Bm25Hit& hit : text_hits) text_list.push_back({hit.node, hit.score});

  std::vector<ScoredNode> vector_list;
  if (query.embedding.has_value()) {
    TARNU_ASSIGN_OR_RETURN(std::vector<VectorHit> hits,
                           filter.active()       ? search_filtered_turns(db, *query.embedding, filter, pool)
                           : copies.vectors != nullptr ? copies.vectors->search(db, *query.embedding, pool)
                                                 : search_by_vector(db, *query.embedding, std::nullopt, pool));
    for (const VectorHit& hit : hits) vector_list.push_back({hit.node, static_cast<double>(hit.similarity)});
  }

  std::unordered_set<NodeRef> direct;
  for (const ScoredNode& entry : text_list) direct.insert(entry.node);
  for (const ScoredNode& entry : vector_list) direct.insert(entry.node);

  std::vector<NodeRef> seeds;
  for (std::size_t i = 0; i < std::min(kSeedsPerRetriever, text_list.size()); ++i) seeds.push_back(text_list[i].node);
  for (std::size_t i = 0; i < std::min(kSeedsPerRetriever, vector_list.size()); ++i) {
    seeds.push_back(vector_list[i].node);
  }
  std::vector<ScoredNode> activated;
  if (!seeds.empty()) {
    TARNU_ASSIGN_OR_RETURN(ActivationMap activation,
                           spread_activation(db, seeds, kActivationDepth, kActivationThreshold, kActivationDecay,
                                             kMinCoRetrievals));
    activated = graph_list(activation, seeds);
    if (filter.active()) TARNU_TRY(keep_admitted(db, filter, activated));
  }

  // The full-text list is always fused; the others only when they hold
  // something, and the weights stay aligned with the lists actually fused.
  lists.push_back(std::move(text_list));
  weights.push_back(weight(&FusionWeights::full_text));
  if (!vector_list.empty()) {
    lists.push_back(std::move(vector_list));
    weights.push_back(weight(&FusionWeights::vector));
  }
  if (!activated.empty()) {
    lists.push_back(std::move(activated));
    weights.push_back(weight(&FusionWeights::graph));
  }
  const std::vector<ScoredNode> fused = rrf_merge_weighted(lists, kRrfK, std::span<const float>(weights));

  // Only the first entries of the fused list are looked at, even when some
  // of them are dropped.
  std::vector<Resolved> results;
  const std::size_t considered = std::min(pool, fused.size());
  results.reserve(considered);
  for (std::size_t i = 0; i < considered; ++i) {
    std::optional<Resolved> resolved = resolve(db, fused[i], query, filter);
    if (!resolved.has_value()) continue;
    resolved->score = rerank(resolved->candidate, context, now);
    results.push_back(std::move(*resolved));
  }
  rank_associations_below_evidence(results, direct);
  std::ranges::stable_sort(results, [](const Resolved& a, const Resolved& b) {
    return a.score > b.score;
  });
  std::vector<ConsideredTurn> considered_turns;
  if (query.learn) {
    for (const Resolved& result : results) {
      if (result.session_id.has_value()) considered_turns.push_back({result.candidate.node.id, *result.session_id});
    }
  }
  // Excluded results give their places to the next ones.
  exclude(results, context.exclude_terms);
  if (results.size() > query.max_results) results.resize(query.max_results);

  if (query.learn) learn_from(db, results, losing_competitors(considered_turns, results));

  std::vector<ScoredMemory> memories;
  memories.reserve(results.size());
  for (Resolved& result : results) {
    Candidate& c = result.candidate;
    memories.push_back({c.node, std::move(c.content), result.score, c.timestamp, c.role, result.superseded_by});
  }
  return memories;
}

}  // namespace tarnu
