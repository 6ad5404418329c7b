/*
 * Knowledge answers reads about semantic knowledge. query validates the text and, when the caller
 * gave no vector and a provider is installed, asks the provider for one before handing the query
 * to execute_query with the memory's vector and text indexes. filter turns an optional
 * KnowledgeFilter into a NodeSelection for find_nodes. sources joins the turns a node cites with
 * the turns its causal links reach.
 */
#include "engine/src/managers/knowledge.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <string>

#include "engine/src/graph/links.hpp"
#include "engine/src/managers/episodes.hpp"
#include "engine/src/retrieval/pipeline.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/text/unicode.hpp"

namespace tarnu {
namespace {

// Nodes listed of each type when a filter sets no limit.
constexpr std::uint64_t kDefaultFilterLimit = 100;

Status invalid(std::string message) { return std::unexpected(TarnuError::invalid_input(std::move(message))); }

Status validate(const Query& query) {
  // The checks run in this order and the first failure is returned, so a blank text of any length
  // reports emptiness rather than size, and 102401 non-blank bytes give "query text exceeds 100KB
  // limit (102401 bytes)".
  if (is_unicode_blank(query.text)) return invalid("query text must not be empty");
  if (query.max_results == 0) return invalid("max_results must be greater than 0");
  if (query.text.size() > kMaxTextBytes) {
    return invalid("query text exceeds 100KB limit (" + std::to_string(query.text.size()) + " bytes)");
  }
  return ok();
}

}  // namespace

Result<std::vector<ScoredMemory>> Knowledge::query(const Query& query) {
  TARNU_TRY(validate(query));
  EmbeddingProvider* provider = memory_.embedding_provider();
  const MemoryCopies index{&memory_.vector_index(), &memory_.text_index()};
  // A caller's own embedding is used as it is and the provider is not asked; with no provider the
  // query runs without a vector.
  if (query.embedding.has_value() || provider == nullptr) return execute_query(memory_.db(), query, index);
  Result<Embedding> embedded = provider->embed_query(query.text);
  if (!embedded.has_value()) {
    // A provider that failed but is not abandoned costs only the vector: the query still runs,
    // without one.
    if (provider->abandoned()) return std::unexpected(std::move(embedded.error()));
    return execute_query(memory_.db(), query, index);
  }
  // The vector goes on a copy, leaving the caller's query untouched.
  Query with_vector = query;
  with_vector.embedding = std::move(*embedded);
  return execute_query(memory_.db(), with_vector, index);
}

Result<std::vector<SemanticNode>> Knowledge::filter(const std::optional<KnowledgeFilter>& given) {
  const KnowledgeFilter filter = given.value_or(KnowledgeFilter{});
  // No confidence is at least NaN (the database would take NaN for no bound).
  if (filter.min_confidence.has_value() && std::isnan(*filter.min_confidence)) return std::vector<SemanticNode>{};
  NodeSelection selection{.node_type = filter.node_type,
                          .min_confidence = filter.min_confidence,
                          .category = filter.category,
                          .per_type_limit = std::nullopt,
                          .limit = std::nullopt};
  // An explicit limit bounds the whole list and leaves per_type_limit unset; only without one does
  // each type get kDefaultFilterLimit.
  if (filter.limit.has_value()) {
    selection.limit = *filter.limit;
  } else {
    selection.per_type_limit = kDefaultFilterLimit;
  }
  return find_nodes(memory_.db(), selection);
}

Result<std::vector<Episode>> Knowledge::sources(NodeId node_id) {
  Connection& db = memory_.db();
  Result<SemanticNode> node = get_semantic_node(db, node_id);
  if (!node.has_value()) {
    // An unknown node has no sources: an empty list, not an error.
    if (node.error().kind() == TarnuError::Kind::kNotFound) return std::vector<Episode>{};
    return std::unexpected(std::move(node).error());
  }
  std::vector<EpisodeId> cited;
  // Duplicate ids are dropped in first-seen order, so a source list of 4, 2, 4 asks for 4 and then
  // 2.
  for (const EpisodeId id : node->source_episodes) {
    if (std::ranges::find(cited, id) == cited.end()) cited.push_back(id);
  }
  TARNU_ASSIGN_OR_RETURN(std::vector<Episode> episodes, get_episodes(db, cited));

  // The turns its causal links reach beyond those: a merged duplicate's
  // links moved to this node, its source list did not.
  TARNU_ASSIGN_OR_RETURN(const std::vector<Link> links, get_links_from(db, NodeRef{NodeKind::kSemantic, node_id}));
  std::vector<EpisodeId> linked;
  for (const Link& link : links) {
    const EpisodeId id = link.target.id;
    if (link.link_type != LinkType::kCausal || link.target.kind != NodeKind::kEpisode) continue;
    // A turn already cited or already collected is skipped, so each episode appears once in the
    // result.
    if (std::ranges::find(cited, id) == cited.end() && std::ranges::find(linked, id) == linked.end()) {
      linked.push_back(id);
    }
  }
  TARNU_ASSIGN_OR_RETURN(std::vector<Episode> reached, get_episodes(db, linked));
  // The link-reached turns are sorted by timestamp, equal timestamps by id, and appended after the
  // cited ones.
  std::ranges::sort(reached, {}, [](const Episode& e) { return std::pair(e.timestamp, e.id); });
  std::ranges::move(reached, std::back_inserter(episodes));
  return episodes;
}

Result<std::vector<SemanticNode>> Knowledge::history(NodeId node_id) {
  return supersession_history(memory_.db(), node_id);
}

Result<SemanticTypeCounts> Knowledge::breakdown() { return count_nodes_by_type(memory_.db()); }

}  // namespace tarnu
