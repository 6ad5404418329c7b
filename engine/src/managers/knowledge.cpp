#include "engine/src/managers/knowledge.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/src/managers/episodes.hpp"
#include "engine/src/retrieval/pipeline.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/store/categories.hpp"

namespace tarnu {
namespace {

// Nodes listed per type when a filter sets no limit.
constexpr std::uint32_t kDefaultFilterLimit = 100;

constexpr SemanticType kListingOrder[] = {SemanticType::kFact, SemanticType::kRelationship, SemanticType::kEvent,
                                          SemanticType::kConcept};

Status invalid(std::string message) { return std::unexpected(TarnuError::invalid_input(std::move(message))); }

Status validate(const Query& query) {
  if (is_unicode_blank(query.text)) return invalid("query text must not be empty");
  if (query.max_results == 0) return invalid("max_results must be greater than 0");
  if (query.text.size() > kMaxTextBytes) {
    return invalid("query text exceeds 100KB limit (" + std::to_string(query.text.size()) + " bytes)");
  }
  return ok();
}

// The filter's limit as the listing's 32-bit limit. A limit beyond that range
// lists everything rather than wrapping round to a small number.
std::uint32_t listing_limit(const std::optional<std::size_t>& limit) {
  if (!limit.has_value()) return kDefaultFilterLimit;
  return static_cast<std::uint32_t>(std::min<std::size_t>(*limit, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Result<std::vector<ScoredMemory>> Knowledge::query(const Query& query) {
  TARNU_TRY(validate(query));
  EmbeddingProvider* provider = memory_.embedding_provider();
  VectorIndex* index = &memory_.vector_index();
  if (query.embedding.has_value() || provider == nullptr) return execute_query(memory_.db(), query, index);
  Result<Embedding> embedded = provider->embed_query(query.text);
  if (!embedded.has_value()) {
    if (provider->abandoned()) return std::unexpected(std::move(embedded.error()));
    return execute_query(memory_.db(), query, index);
  }
  Query with_vector = query;
  with_vector.embedding = std::move(*embedded);
  return execute_query(memory_.db(), with_vector, index);
}

Result<std::vector<SemanticNode>> Knowledge::filter(const std::optional<KnowledgeFilter>& given) {
  const KnowledgeFilter filter = given.value_or(KnowledgeFilter{});
  Connection& db = memory_.db();
  const std::uint32_t limit = listing_limit(filter.limit);
  if (filter.node_type.has_value()) return find_by_type(db, *filter.node_type, limit);

  std::vector<SemanticNode> nodes;
  for (const SemanticType type : kListingOrder) {
    TARNU_ASSIGN_OR_RETURN(std::vector<SemanticNode> of_type, find_by_type(db, type, limit));
    std::move(of_type.begin(), of_type.end(), std::back_inserter(nodes));
  }
  if (filter.min_confidence.has_value()) {
    const float floor = *filter.min_confidence;
    std::erase_if(nodes, [floor](const SemanticNode& node) { return !(node.confidence >= floor); });
  }
  if (filter.category.has_value()) {
    std::erase_if(nodes, [&](const SemanticNode& node) {
      Result<std::optional<Category>> category = get_node_category(db, node.id);
      return !category.has_value() || !category->has_value() || (*category)->label != *filter.category;
    });
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const SemanticNode& a, const SemanticNode& b) { return a.confidence > b.confidence; });
  if (filter.limit.has_value() && nodes.size() > *filter.limit) nodes.resize(*filter.limit);
  return nodes;
}

Result<SemanticTypeCounts> Knowledge::breakdown() { return count_nodes_by_type(memory_.db()); }

}  // namespace tarnu
