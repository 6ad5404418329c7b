#include "engine/src/managers/admin.hpp"

#include <algorithm>
#include <variant>

#include "engine/src/graph/links.hpp"
#include "engine/src/lifecycle/categories.hpp"
#include "engine/src/lifecycle/node_vectors.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/deletion.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"

namespace tarnu {
namespace {

// Adds a deletion to a report. Strength rows go with their nodes but have no
// count of their own in a report.
void add_to_report(PurgeReport& report, const Deletion& deleted, std::uint32_t PurgeReport::*rows) {
  report.*rows += deleted.rows;
  report.links_deleted += deleted.links;
  report.embeddings_deleted += deleted.embeddings;
}

Result<std::int64_t> read_id(const Row& row) { return row.get<std::int64_t>(0); }

// Deletes the episodes whose ids `select_ids` lists, with its parameters
// ?1.. bound from `args`. The list is read strictly: an unreadable row must
// not quietly stay behind.
template <class... Args>
Result<PurgeReport> purge_episodes(Connection& db, std::string_view select_ids, const Args&... args) {
  TARNU_ASSIGN_OR_RETURN(const std::vector<EpisodeId> ids, db.query_all(select_ids, read_id, args...));
  TARNU_ASSIGN_OR_RETURN(const Deletion deleted, delete_episodes(db, ids));
  PurgeReport report;
  add_to_report(report, deleted, &PurgeReport::episodes_deleted);
  return report;
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::BySession& filter) {
  return purge_episodes(db, "SELECT id FROM episodes WHERE session_id = ?1 ORDER BY id", filter.session_id);
}

// Only an id that names an episode is deleted: an unknown one writes no
// tombstone either.
Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::ByEpisode& filter) {
  return purge_episodes(db, "SELECT id FROM episodes WHERE id = ?1", filter.episode_id);
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::OlderThan& filter) {
  return purge_episodes(db, "SELECT id FROM episodes WHERE timestamp < ?1 ORDER BY id", filter.timestamp);
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::BelowStrength& filter) {
  // Only rows that name an existing node select it: a strength row left
  // behind by an older file names nothing that could be deleted.
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<EpisodeId> episodes,
      db.query_all("SELECT s.node_id FROM node_strengths s JOIN episodes e ON e.id = s.node_id "
                   "WHERE s.node_type = 'episode' AND s.retrieval_strength < ?1 ORDER BY s.node_id",
                   read_id, filter.retrieval_strength));
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<NodeId> nodes,
      db.query_all("SELECT s.node_id FROM node_strengths s JOIN semantic_nodes n ON n.id = s.node_id "
                   "WHERE s.node_type = 'semantic' AND s.retrieval_strength < ?1 ORDER BY s.node_id",
                   read_id, filter.retrieval_strength));

  PurgeReport report;
  TARNU_ASSIGN_OR_RETURN(const Deletion episodes_deleted, delete_episodes(db, episodes));
  add_to_report(report, episodes_deleted, &PurgeReport::episodes_deleted);
  if (nodes.empty()) return report;

  // Categories give up the prototypes that are going; then the categories
  // that still hold one of the nodes lose those members and are recounted.
  TARNU_ASSIGN_OR_RETURN(const PrototypeHandover handover, hand_over_prototypes(db, nodes));
  report.links_deleted += handover.links_deleted;
  TARNU_ASSIGN_OR_RETURN(const std::string node_json, to_json(nodes));
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<std::int64_t> losing,
      db.query_all("SELECT DISTINCT category_id FROM semantic_nodes WHERE category_id IS NOT NULL "
                   "AND id IN (SELECT value FROM json_each(?1)) ORDER BY category_id",
                   read_id, node_json));
  TARNU_ASSIGN_OR_RETURN(const Deletion nodes_deleted, delete_nodes(db, nodes));
  add_to_report(report, nodes_deleted, &PurgeReport::nodes_deleted);
  for (const std::int64_t category : losing) TARNU_TRY(recount_members(db, category));
  return report;
}

Result<PurgeReport> purge_selected(Connection& db, const PurgeFilter::All&) {
  // The statements in their order, and the count each one's deleted rows
  // feed (none for the tables a report does not count). Category references
  // are cleared before the categories and the nodes go.
  const struct {
    std::string_view sql;
    std::uint32_t PurgeReport::*count;
  } statements[] = {
      {"DELETE FROM episodes", &PurgeReport::episodes_deleted},
      {"DELETE FROM impressions", nullptr},
      {"DELETE FROM preferences", nullptr},
      {"DELETE FROM embeddings", &PurgeReport::embeddings_deleted},
      {"DELETE FROM links", &PurgeReport::links_deleted},
      {"DELETE FROM node_strengths", nullptr},
      {"UPDATE semantic_nodes SET category_id = NULL", nullptr},
      {"DELETE FROM categories", nullptr},
      {"DELETE FROM semantic_nodes", &PurgeReport::nodes_deleted},
  };
  PurgeReport report;
  for (const auto& statement : statements) {
    TARNU_ASSIGN_OR_RETURN(const int changed, db.execute(statement.sql));
    if (statement.count != nullptr) report.*statement.count = static_cast<std::uint32_t>(changed);
  }
  return report;
}

// A looked-up text through truncate_label; the store's not-found error is an
// absent node, any other failure stays an error.
template <class Record, class Text>
Result<std::optional<std::string>> shown(Result<Record> found, Text&& text) {
  if (!found.has_value()) {
    if (found.error().kind() == TarnuError::Kind::kNotFound) return std::optional<std::string>();
    return std::unexpected(std::move(found).error());
  }
  return std::optional<std::string>(truncate_label(text(*found)));
}

}  // namespace

std::string truncate_label(std::string_view text) {
  // A character is a valid UTF-8 sequence or, failing that, a single byte: a
  // stray continuation byte or a cut-off sequence counts, so no text of
  // whatever bytes comes back longer than the limit.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    if (characters == kLabelCharacters) return std::string(text.substr(0, i)) + "...";
    i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
  }
  return std::string(text);
}

Result<MemoryStatus> Admin::status() {
  Connection& db = memory_.db();
  MemoryStatus status;
  TARNU_ASSIGN_OR_RETURN(status.episode_count, count_episodes(db));
  TARNU_ASSIGN_OR_RETURN(status.semantic_node_count, count_nodes(db));
  TARNU_ASSIGN_OR_RETURN(status.preference_count, count_preferences(db));
  TARNU_ASSIGN_OR_RETURN(status.impression_count, count_impressions(db));
  TARNU_ASSIGN_OR_RETURN(status.link_count, count_links(db));
  TARNU_ASSIGN_OR_RETURN(status.embedding_count, count_embeddings(db));
  TARNU_ASSIGN_OR_RETURN(status.category_count, count_categories(db));
  return status;
}

Result<PurgeReport> Admin::purge(const PurgeFilter& filter) {
  return transact(memory_.db(), [&](Connection& db) {
    return std::visit([&](const auto& selector) { return purge_selected(db, selector); }, filter.selector);
  });
}

Result<std::vector<Category>> Admin::categories(std::optional<float> min_stability) {
  return list_categories(memory_.db(), min_stability);
}

Result<std::vector<Preference>> Admin::preferences(std::optional<std::string_view> domain) {
  return get_preferences(memory_.db(), domain);
}

Result<std::vector<Impression>> Admin::impressions(std::optional<std::string_view> domain,
                                                   std::optional<std::uint32_t> limit) {
  return get_impressions(memory_.db(), domain, limit);
}

Result<std::uint64_t> Admin::consolidation_backlog() { return count_episodes_to_offer(memory_.db()); }

Result<std::optional<std::string>> Admin::node_content(NodeKind kind, std::int64_t id) {
  Connection& db = memory_.db();
  switch (kind) {
    case NodeKind::kEpisode:
      return shown(get_episode(db, id), [](const Episode& episode) -> const std::string& { return episode.content; });
    case NodeKind::kSemantic:
      return shown(get_semantic_node(db, id), [](const SemanticNode& node) -> const std::string& { return node.content; });
    case NodeKind::kCategory:
      return shown(get_category(db, id), [](const Category& category) -> const std::string& { return category.label; });
    case NodeKind::kPreference:
      break;
  }
  return std::optional<std::string>("preference#" + std::to_string(id));
}

Result<std::optional<Category>> Admin::node_category(NodeId node_id) { return get_node_category(memory_.db(), node_id); }

Result<std::vector<Category>> Admin::subcategories(std::int64_t parent_id) {
  return get_subcategories(memory_.db(), parent_id);
}

Result<ReembedReport> Admin::reembed(std::uint32_t batch_size, const ReembedProgress& progress) {
  EmbeddingProvider* provider = memory_.embedding_provider();
  if (provider == nullptr) {
    return std::unexpected(TarnuError::invalid_input(std::string(kReembedWithoutProviderMessage)));
  }
  if (batch_size == 0) return std::unexpected(TarnuError::invalid_input("batch_size must be greater than 0"));
  Connection& db = memory_.db();
  const std::string model = provider->model_name();
  ReembedReport report;
  TARNU_ASSIGN_OR_RETURN(NodeTextWalk walk, NodeTextWalk::begin(db));
  std::uint64_t done = 0;
  for (;;) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<NodeText> batch, walk.next(db, batch_size));
    if (batch.empty()) break;
    TARNU_ASSIGN_OR_RETURN(const std::vector<std::optional<Embedding>> vectors,
                           embed_all(*provider, texts_of(batch), EmbeddedTexts::kStoredNodes));
    TARNU_ASSIGN_OR_RETURN(const NodeVectorWrite written, transact(db, [&](Connection& c) {
                             return write_node_vectors(c, batch, vectors, model);
                           }));
    report.embedded += written.stored;
    report.failed += written.cleared;
    done += batch.size();
    if (progress) TARNU_TRY(progress(done, walk.total()));
  }
  TARNU_ASSIGN_OR_RETURN(report.centroids, transact(db, [](Connection& c) { return recompute_centroids(c); }));
  return report;
}

}  // namespace tarnu
