/*
 * Reads the texts of stored episodes, semantic nodes and preferences, and writes the vectors an
 * embedding provider made from them. One statement table per kind drives both the paged walk and
 * the existence check, and a shared row reader turns page rows into NodeText. NodeTextWalk::begin
 * fixes each kind's largest id, and next pages through the kinds in table order up to those ids.
 */
#include "engine/src/lifecycle/node_vectors.hpp"

#include <cassert>
#include <utility>

#include "engine/src/store/embeddings.hpp"

namespace tarnu {
namespace {

// How each kind with a text is read and looked up, in walk order.
struct TextTable {
  NodeKind kind;
  // The largest id.
  std::string_view last_id;
  // The number of rows with id <= ?1.
  std::string_view count_upto;
  // The rows with ?1 < id <= ?2, by id, at most ?3: (id, text) or, for
  // preferences, (id, domain, preference).
  std::string_view page;
  // Whether row ?1 exists.
  std::string_view exists;
};

// The entry order is the walk order, and NodeTextWalk indexes its per-kind state by position here,
// so the count must equal kKinds (checked in begin). COALESCE makes an empty table's last id 0,
// which bounds its page to nothing.
constexpr TextTable kTextTables[] = {
    {NodeKind::kEpisode, "SELECT COALESCE(max(id), 0) FROM episodes",
     "SELECT count(*) FROM episodes WHERE id <= ?1",
     "SELECT id, content FROM episodes WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3",
     "SELECT count(*) FROM episodes WHERE id = ?1"},
    {NodeKind::kSemantic, "SELECT COALESCE(max(id), 0) FROM semantic_nodes",
     "SELECT count(*) FROM semantic_nodes WHERE id <= ?1",
     "SELECT id, content FROM semantic_nodes WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3",
     "SELECT count(*) FROM semantic_nodes WHERE id = ?1"},
    {NodeKind::kPreference, "SELECT COALESCE(max(id), 0) FROM preferences",
     "SELECT count(*) FROM preferences WHERE id <= ?1",
     "SELECT id, domain, preference FROM preferences WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3",
     "SELECT count(*) FROM preferences WHERE id = ?1"},
};

const TextTable& table_of(NodeKind kind) {
  for (const TextTable& table : kTextTables) {
    if (table.kind == kind) return table;
  }
  // Other kinds have no entry; with assertions off the episodes' table is returned instead.
  assert(false && "only episodes, semantic nodes and preferences have texts");
  return kTextTables[0];
}

// Reads a row of one of the page statements as the node and its text.
auto text_reader(NodeKind kind) {
  return [kind](const Row& row) -> Result<NodeText> {
    // The id is filled by read_all below; the kind comes from the captured argument, since the
    // page rows carry no kind.
    NodeText node{NodeRef{kind, 0}, {}};
    if (kind == NodeKind::kPreference) {
      std::string domain;
      std::string preference;
      TARNU_TRY(row.read_all(node.node.id, domain, preference));
      node.text = preference_text(domain, preference);
    } else {
      TARNU_TRY(row.read_all(node.node.id, node.text));
    }
    return node;
  };
}

}  // namespace

std::string preference_text(std::string_view domain, std::string_view preference) {
  std::string text;
  // Two extra bytes cover the ": " separator; domain "food" and preference "spicy" give "food:
  // spicy".
  text.reserve(domain.size() + 2 + preference.size());
  text.append(domain).append(": ").append(preference);
  return text;
}

std::vector<std::string_view> texts_of(std::span<const NodeText> nodes) {
  std::vector<std::string_view> texts;
  texts.reserve(nodes.size());
  // The views point into the strings of `nodes`, so they are valid only while those strings live
  // unchanged.
  for (const NodeText& node : nodes) texts.emplace_back(node.text);
  return texts;
}

Result<std::vector<NodeText>> preferences_without_vector(Connection& db) {
  return db.query_all(
      "SELECT id, domain, preference FROM preferences p WHERE NOT EXISTS (SELECT 1 FROM embeddings e "
      "WHERE e.node_type = 'preference' AND e.node_id = p.id) ORDER BY id",
      text_reader(NodeKind::kPreference));
}

Result<NodeVectorWrite> write_node_vectors(Connection& db, std::span<const NodeText> nodes,
                                           std::span<const std::optional<Embedding>> vectors, std::string_view model) {
  assert(nodes.size() == vectors.size());
  NodeVectorWrite written;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeRef node = nodes[i].node;
    // The text was read before the provider was asked, so the node may be gone by now; a missing
    // node is neither stored nor cleared and counts in neither total.
    TARNU_ASSIGN_OR_RETURN(const std::uint64_t exists, db.query_count(table_of(node.kind).exists, node.id));
    if (exists == 0) continue;
    if (vectors[i].has_value()) {
      TARNU_TRY(store_embedding(db, node.kind_str(), node.id, *vectors[i], model));
      ++written.stored;
    } else {
      TARNU_TRY(db.execute("DELETE FROM embeddings WHERE node_type = ?1 AND node_id = ?2", node.kind_str(), node.id));
      ++written.cleared;
    }
  }
  return written;
}

Result<NodeTextWalk> NodeTextWalk::begin(Connection& db) {
  NodeTextWalk walk;
  static_assert(std::size(kTextTables) == kKinds);
  for (std::size_t k = 0; k < kKinds; ++k) {
    // Fixing the last id now bounds every later page, so nodes inserted during the walk are never
    // handed out; count_upto counts the rows up to that id for total.
    TARNU_ASSIGN_OR_RETURN(walk.last_[k], db.query_value<std::int64_t>(kTextTables[k].last_id));
    TARNU_ASSIGN_OR_RETURN(const std::uint64_t nodes, db.query_count(kTextTables[k].count_upto, walk.last_[k]));
    walk.total_ += nodes;
  }
  return walk;
}

Result<std::vector<NodeText>> NodeTextWalk::next(Connection& db, std::uint32_t limit) {
  assert(limit > 0);
  std::vector<NodeText> page;
  while (kind_ < kKinds && page.size() < limit) {
    const TextTable& table = kTextTables[kind_];
    const auto wanted = static_cast<std::int64_t>(limit - page.size());
    TARNU_ASSIGN_OR_RETURN(std::vector<NodeText> rows,
                           db.query_all(table.page, text_reader(table.kind), after_, last_[kind_], wanted));
    if (!rows.empty()) after_ = rows.back().node.id;
    // A short page means the kind is exhausted up to its fixed last id, so the walk moves to the
    // next kind from id 0; a full page keeps the kind. Example: limit 100 with 40 episodes left
    // gives 40 rows, the kind advances, and 60 semantic nodes are asked for.
    if (static_cast<std::int64_t>(rows.size()) < wanted) {
      ++kind_;
      after_ = 0;
    }
    for (NodeText& row : rows) page.push_back(std::move(row));
  }
  return page;
}

}  // namespace tarnu
