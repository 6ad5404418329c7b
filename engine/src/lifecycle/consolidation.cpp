#include "engine/src/lifecycle/consolidation.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/graph/links.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/store/strengths.hpp"

namespace tarnu {
namespace {

NodeRef semantic_ref(NodeId id) { return NodeRef{NodeKind::kSemantic, id}; }
NodeRef category_ref(std::int64_t id) { return NodeRef{NodeKind::kCategory, id}; }

// The category whose centroid is most similar to `embedding`, when that
// similarity reaches kCentroidAssignThreshold. Categories come in list order
// and the first of equals wins; a similarity of 0 or less never does.
const Category* closest_category(const std::vector<Category>& categories, std::span<const float> embedding) {
  const Category* best = nullptr;
  float best_similarity = 0.0f;
  for (const Category& category : categories) {
    if (!category.centroid.has_value()) continue;
    const float similarity = cosine_similarity(embedding, *category.centroid);
    if (similarity > best_similarity) {
      best = &category;
      best_similarity = similarity;
    }
  }
  return best != nullptr && best_similarity >= kCentroidAssignThreshold ? best : nullptr;
}

// The category that a strict majority of the node's semantic neighbours
// belong to: for each source episode, each semantic node (other than the new
// one) that the episode links to casts one vote for its category. A
// neighbour whose category cannot be read casts none. Absent without a
// majority (a tie for first place included).
Result<std::optional<std::int64_t>> neighbour_vote(Connection& db, NodeId node_id,
                                                   std::span<const EpisodeId> sources) {
  std::map<std::int64_t, std::uint32_t> tally;
  std::uint32_t total = 0;
  for (const EpisodeId episode : sources) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<Link> links,
                           get_links_from(db, NodeRef{NodeKind::kEpisode, episode}));
    for (const Link& link : links) {
      if (link.target.kind != NodeKind::kSemantic || link.target.id == node_id) continue;
      const Result<std::optional<Category>> category = get_node_category(db, link.target.id);
      if (!category.has_value() || !category->has_value()) continue;
      ++tally[(*category)->id];
      ++total;
    }
  }
  if (total == 0) return std::nullopt;
  // The largest tally; among equals the first in id order, which cannot win
  // anyway, since two equal leaders cannot both hold a strict majority.
  const auto leader = std::ranges::max_element(tally, {}, [](const auto& entry) { return entry.second; });
  if (2 * static_cast<std::uint64_t>(leader->second) <= total) return std::nullopt;
  return leader->first;
}

// The episodes a run hands to the provider: at least kMinConsolidationBatch
// of the oldest it still offers, or none.
Result<std::vector<Episode>> select_batch(Connection& db, std::uint32_t batch_size) {
  if (batch_size == 0) return std::vector<Episode>{};
  TARNU_ASSIGN_OR_RETURN(std::vector<Episode> episodes, get_episodes_to_offer(db, batch_size));
  if (episodes.size() < kMinConsolidationBatch) episodes.clear();
  return episodes;
}

// Takes the episodes of the batch `kept` off what consolidation offers:
// those that no written node cites (`cited`) are recorded as reviewed when
// `mark` is set. Returns how many of `kept` are settled, cited or reviewed.
Result<std::uint32_t> settle_batch(Connection& db, std::span<const EpisodeId> kept,
                                   std::span<const EpisodeId> cited, bool mark) {
  std::vector<EpisodeId> passed_over;
  for (const EpisodeId id : kept) {
    if (std::ranges::find(cited, id) == cited.end()) passed_over.push_back(id);
  }
  const auto settled_by_citation = static_cast<std::uint32_t>(kept.size() - passed_over.size());
  if (!mark) return settled_by_citation;
  TARNU_TRY(mark_reviewed(db, passed_over));
  return static_cast<std::uint32_t>(kept.size());
}

}  // namespace

Result<ConsolidationDraft> draft_consolidation(Connection& db, ConsolidationProvider& provider,
                                               std::uint32_t batch_size, EmbeddingProvider* embedder,
                                               VectorIndex* vectors) {
  ConsolidationDraft draft;
  TARNU_ASSIGN_OR_RETURN(const std::vector<Episode> episodes, select_batch(db, batch_size));
  if (episodes.empty()) return draft;
  TARNU_ASSIGN_OR_RETURN(draft.nodes, provider.extract_knowledge(episodes));
  if (embedder != nullptr) TARNU_TRY(embed_knowledge(draft.nodes, *embedder));
  TARNU_ASSIGN_OR_RETURN(draft.contradictions, find_contradictions(db, provider, draft.nodes, vectors));
  draft.mark_reviewed = !provider.is_stand_in();
  draft.batch.reserve(episodes.size());
  for (const Episode& episode : episodes) draft.batch.push_back(episode.id);
  return draft;
}

Status embed_knowledge(std::span<NewSemanticNode> nodes, EmbeddingProvider& embedder) {
  std::vector<std::string_view> texts;
  texts.reserve(nodes.size());
  for (const NewSemanticNode& node : nodes) texts.push_back(node.content);
  TARNU_ASSIGN_OR_RETURN(std::vector<std::optional<Embedding>> vectors,
                         embed_all(embedder, texts, EmbeddedTexts::kKnowledge));
  const std::string model = embedder.model_name();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].embedding = std::move(vectors[i]);
    nodes[i].embedding_model = nodes[i].embedding.has_value() ? model : std::string();
  }
  return ok();
}

Result<AppliedConsolidation> apply_consolidation(Connection& db, ConsolidationDraft draft) {
  AppliedConsolidation applied;
  ConsolidationReport& report = applied.report;
  TARNU_ASSIGN_OR_RETURN(const std::vector<EpisodeId> kept, still_unconsolidated(db, draft.batch));
  if (kept.empty()) return applied;
  report.episodes_processed = static_cast<std::uint32_t>(kept.size());
  std::vector<EpisodeId> cited;
  const auto in_batch = [&draft](EpisodeId id) { return std::ranges::find(draft.batch, id) != draft.batch.end(); };
  const auto dropped = [&](EpisodeId id) { return in_batch(id) && std::ranges::find(kept, id) == kept.end(); };
  // The id each node got, for resolving its contradictions.
  std::vector<std::optional<NodeId>> written(draft.nodes.size());
  for (std::size_t i = 0; i < draft.nodes.size(); ++i) {
    NewSemanticNode& node = draft.nodes[i];
    std::vector<EpisodeId>& sources = node.source_episodes;
    const bool cited_batch = std::ranges::any_of(sources, in_batch);
    std::erase_if(sources, dropped);
    // Distilled only from turns that were deleted, or consolidated by
    // another run, while the provider worked: it is not this run's to write.
    if (cited_batch && std::ranges::none_of(sources, in_batch)) continue;
    TARNU_ASSIGN_OR_RETURN(written[i], process_node(db, node, report));
    cited.insert(cited.end(), sources.begin(), sources.end());
  }
  TARNU_TRY(resolve_contradictions(db, draft.contradictions, written));
  TARNU_ASSIGN_OR_RETURN(applied.episodes_settled, settle_batch(db, kept, cited, draft.mark_reviewed));
  return applied;
}

Result<NodeId> process_node(Connection& db, const NewSemanticNode& node, ConsolidationReport& report) {
  TARNU_ASSIGN_OR_RETURN(const NodeId id, store_semantic_node(db, node));
  ++report.nodes_created;
  for (const EpisodeId episode : node.source_episodes) {
    TARNU_TRY(create_link(db, semantic_ref(id), NodeRef{NodeKind::kEpisode, episode}, kCausalLinkWeight,
                          LinkType::kCausal));
    ++report.links_created;
  }
  TARNU_TRY(init_strength(db, semantic_ref(id)));

  TARNU_ASSIGN_OR_RETURN(const std::vector<Category> categories, list_categories(db, std::nullopt));
  if (categories.empty()) return id;

  const bool has_embedding = node.embedding.has_value() && !node.embedding->empty();
  if (has_embedding) {
    if (const Category* closest = closest_category(categories, *node.embedding)) {
      TARNU_TRY(assign_and_update(db, id, *closest, *node.embedding));
      ++report.categories_assigned;
      return id;
    }
  }

  TARNU_ASSIGN_OR_RETURN(const std::optional<std::int64_t> winner, neighbour_vote(db, id, node.source_episodes));
  if (!winner.has_value()) return id;
  TARNU_ASSIGN_OR_RETURN(const Category category, get_category(db, *winner));
  if (has_embedding) {
    TARNU_TRY(assign_and_update(db, id, category, *node.embedding));
  } else {
    TARNU_TRY(assign_node_to_category(db, id, category.id));
    TARNU_TRY(create_link(db, semantic_ref(id), category_ref(category.id), kMemberLinkWeight, LinkType::kMemberOf));
  }
  ++report.categories_assigned;
  return id;
}

Result<std::optional<std::int64_t>> assign_and_update(Connection& db, NodeId node_id, const Category& category,
                                                      std::span<const float> embedding) {
  TARNU_TRY(assign_node_to_category(db, node_id, category.id));
  if (category.centroid.has_value()) {
    // The running mean of the members' embeddings, over the common length.
    const std::vector<float>& centroid = *category.centroid;
    const float count = static_cast<float>(std::uint64_t{category.member_count} + 1);
    const float previous = count - 1.0f;
    Embedding updated(std::min(centroid.size(), embedding.size()));
    for (std::size_t i = 0; i < updated.size(); ++i) {
      updated[i] = centroid[i] * previous / count + embedding[i] / count;
    }
    TARNU_TRY(update_centroid(db, category.id, updated));
  }
  TARNU_TRY(create_link(db, semantic_ref(node_id), category_ref(category.id), kMemberLinkWeight, LinkType::kMemberOf));
  return category.id;
}

}  // namespace tarnu
