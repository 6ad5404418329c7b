/*
 * Admin gathers the memory's administrative calls, each a thin forward to the Tarnu object it
 * holds or to a store function run on that object's connection. Only purge wraps its work in
 * transact; the counts and lookups run on the connection directly. node_content alone has logic of
 * its own: it dispatches on the node kind and turns each lookup into a truncated display text
 * through shown, where a not-found lookup becomes an absent result rather than an error.
 */
#include "engine/src/managers/admin.hpp"


#include "engine/src/graph/links.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/purge.hpp"
#include "engine/src/store/semantic.hpp"

namespace tarnu {
namespace {

// A looked-up text through truncate_label; the store's not-found error is an
// absent node, any other failure stays an error.
template <class Record, class Text>
Result<std::optional<std::string>> shown(Result<Record> found, Text&& text) {
  // A failed lookup is split by kind: not-found becomes an empty optional, so a missing id is an
  // ordinary answer, while any other error is moved out and returned unchanged.
  if (!found.has_value()) {
    if (found.error().kind() == TarnuError::Kind::kNotFound) return std::optional<std::string>();
    return std::unexpected(std::move(found).error());
  }
  // The text callable picks the field to show out of the found record, and truncate_label shortens
  // it into the returned string.
  return std::optional<std::string>(truncate_label(text(*found)));
}

}  // namespace

Result<MemoryStatus> Admin::status() {
  Connection& db = memory_.db();
  MemoryStatus status;
  // The counts run one after another; the first to fail ends the call with its error, and the
  // fields after it are never filled.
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
  // The lambda uses the connection transact hands it, so every deletion purge_matching makes
  // belongs to that one transaction.
  return transact(memory_.db(), [&](Connection& db) { return purge_matching(db, filter); });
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
    // A preference is never looked up: the switch breaks out to the final return, which builds the
    // text from the id alone, so id 7 gives "preference#7" even when no such preference exists.
    case NodeKind::kPreference:
      break;
  }
  return std::optional<std::string>("preference#" + std::to_string(id));
}

Result<std::optional<Category>> Admin::node_category(NodeId node_id) { return get_node_category(memory_.db(), node_id); }

Result<std::vector<Category>> Admin::subcategories(std::int64_t parent_id) {
  return get_subcategories(memory_.db(), parent_id);
}

Status Admin::rekey(std::string_view new_key) { return memory_.rekey(new_key); }

Status Admin::backup(std::string_view path, std::optional<std::string_view> new_key) {
  return memory_.backup(path, new_key);
}

Status Admin::check_output_path(std::string_view path) { return memory_.check_output_path(path, "output"); }

Result<std::uint64_t> Admin::export_to(const std::string& path, const TransferProgress& progress) {
  return export_memory(memory_.db(), path, progress);
}

Result<std::uint64_t> Admin::import_from(const std::string& path, const TransferProgress& progress) {
  return import_memory(memory_.db(), path, progress);
}

void Admin::set_vector_cache_budget(std::size_t bytes) { memory_.set_vector_cache_budget(bytes); }

}  // namespace tarnu
