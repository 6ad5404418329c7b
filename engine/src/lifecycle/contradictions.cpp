#include "engine/src/lifecycle/contradictions.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "engine/src/clock.hpp"
#include "engine/src/embedding_form.hpp"
#include "engine/src/fts_tokenizer.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/store/supersession.hpp"
#include "engine/src/text/stem.hpp"
#include "engine/src/text/stop_words.hpp"

namespace tarnu {
namespace {

// The live semantic nodes of type ?3 whose text matches ?1 in the
// knowledge index (where a node's row is 2 x its id; preferences are the odd
// rows), best first, at most ?2: their ids and texts.
constexpr std::string_view kKnowledgeMatches =
    "SELECT n.id, n.content FROM knowledge_fts f JOIN semantic_nodes n ON n.id = f.rowid / 2 "
    "WHERE knowledge_fts MATCH ?1 AND f.rowid % 2 = 0 AND n.node_type = ?3 AND n.superseded_by IS NULL "
    "ORDER BY f.rank LIMIT ?2";
// Rows read from the index per candidate kept: the index ranks by its own
// measure, the candidates are kept by word similarity.
constexpr std::size_t kReadPerCandidate = 4;
// Hits a vector search asks for at first: the candidates, and room for
// knowledge of other types or superseded among them; a search that finds
// too few widens by kReadPerCandidate.
constexpr std::size_t kFirstVectorHits = kContradictionCandidates + 3;

// Sorts `words` and drops repeats.
void sort_distinct(std::vector<std::string>& words) {
  std::ranges::sort(words);
  const auto [first, last] = std::ranges::unique(words);
  words.erase(first, last);
}

// The content words of a text as the index splits it, without the function
// words (all of them when there is nothing else), distinct and sorted.
Result<std::vector<std::string>> content_words(const FtsTokenizer& tokenizer, std::string_view text) {
  std::vector<std::string> tokens;
  TARNU_TRY(tokenizer.append_tokens(text, FtsTokenizer::Purpose::kDocument, tokens));
  std::vector<std::string> words;
  for (const std::string& token : tokens) {
    if (!is_stop_word(token)) words.push_back(token);
  }
  if (words.empty()) words = std::move(tokens);
  sort_distinct(words);
  return words;
}

// The stems of `words` (English words by their stem, others as they are),
// distinct and sorted.
std::vector<std::string> stems_of(const std::vector<std::string>& words) {
  std::vector<std::string> stems;
  stems.reserve(words.size());
  for (const std::string& word : words) stems.push_back(is_english_word(word) ? porter_stem(word) : word);
  sort_distinct(stems);
  return stems;
}

// |a n b| / |a u b| of two sorted sets; 0 when both are empty.
double jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t shared = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
  }
  const std::size_t all = a.size() + b.size() - shared;
  return all == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(all);
}

// "w1" OR "w2" ...: any of the words, each a string of its own.
std::string any_of(const std::vector<std::string>& words) {
  std::string expression;
  for (const std::string& word : words) {
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    for (const char c : word) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  return expression;
}

// What is known of an item while its candidates are looked for.
struct Item {
  const NewSemanticNode* node = nullptr;
  std::vector<std::string> stems;
  bool has_vector() const { return node->embedding.has_value() && !node->embedding->empty(); }
};

struct Candidate {
  std::optional<NodeId> stored;
  std::size_t earlier_item = 0;
  double similarity = 0.0;
};

// Whether `id` is stored knowledge of `type` and live.
Result<bool> live_of_type(Connection& db, NodeId id, SemanticType type) {
  TARNU_ASSIGN_OR_RETURN(const std::uint64_t count,
                         db.query_count("SELECT count(*) FROM semantic_nodes WHERE id = ?1 AND node_type = ?2 AND "
                                        "superseded_by IS NULL",
                                        id, as_str(type)));
  return count > 0;
}

// The stored candidates of an item with a vector: the nearest live knowledge
// of its type at or above the floor. The search widens until it has enough,
// or nothing more reaches the floor.
Status stored_by_vector(Connection& db, VectorIndex* vectors, const Item& item, std::vector<Candidate>& out) {
  const Embedding& query = *item.node->embedding;
  for (std::size_t limit = kFirstVectorHits;; limit *= kReadPerCandidate) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<VectorHit> hits,
                           vectors != nullptr ? vectors->search_kind(db, query, NodeKind::kSemantic, limit)
                                              : search_by_vector(db, query, as_str(NodeKind::kSemantic), limit));
    std::vector<Candidate> found;
    for (const VectorHit& hit : hits) {
      if (!(hit.similarity >= kContradictionVectorFloor)) break;  // best first
      TARNU_ASSIGN_OR_RETURN(const bool live, live_of_type(db, hit.node.id, item.node->node_type));
      if (!live) continue;
      found.push_back({hit.node.id, 0, hit.similarity});
      if (found.size() == kContradictionCandidates) break;
    }
    const bool exhausted = hits.size() < limit || !(hits.back().similarity >= kContradictionVectorFloor);
    if (found.size() == kContradictionCandidates || exhausted || limit > std::numeric_limits<std::size_t>::max() / 4) {
      for (Candidate& c : found) out.push_back(std::move(c));
      return ok();
    }
  }
}

struct MatchedText {
  NodeId id = 0;
  std::string content;
};

Result<MatchedText> read_match(const Row& row) {
  MatchedText match;
  TARNU_TRY(row.read_all(match.id, match.content));
  return match;
}

// The stored candidates of an item without a vector: the live knowledge of
// its type that shares its content words, ranked by the index, kept by word
// similarity. `stems` keeps the stems of every text read, for the batch's
// other items.
Status stored_by_words(Connection& db, const FtsTokenizer& tokenizer, const Item& item,
                       const std::vector<std::string>& words,
                       std::unordered_map<NodeId, std::vector<std::string>>& stems, std::vector<Candidate>& out) {
  if (words.empty()) return ok();
  TARNU_ASSIGN_OR_RETURN(const std::vector<MatchedText> matches,
                         db.query_all(kKnowledgeMatches, read_match, any_of(words),
                                      static_cast<std::int64_t>(kContradictionCandidates * kReadPerCandidate),
                                      as_str(item.node->node_type)));
  for (const MatchedText& match : matches) {
    auto known = stems.find(match.id);
    if (known == stems.end()) {
      TARNU_ASSIGN_OR_RETURN(const std::vector<std::string> other, content_words(tokenizer, match.content));
      known = stems.emplace(match.id, stems_of(other)).first;
    }
    const double similarity = jaccard(item.stems, known->second);
    if (similarity >= kContradictionWordFloor) out.push_back({match.id, 0, similarity});
  }
  return ok();
}

// The earlier items of the batch that are candidates for item `i`.
void earlier_items(const std::vector<Item>& items, std::size_t i, std::vector<Candidate>& out) {
  const Item& item = items[i];
  for (std::size_t j = 0; j < i; ++j) {
    const Item& other = items[j];
    if (other.node->node_type != item.node->node_type) continue;
    if (item.has_vector() && other.has_vector() && other.node->embedding->size() == item.node->embedding->size()) {
      const float similarity = cosine_similarity(*item.node->embedding, *other.node->embedding);
      if (similarity >= kContradictionVectorFloor) out.push_back({std::nullopt, j, similarity});
    } else if (!item.has_vector()) {
      const double similarity = jaccard(item.stems, other.stems);
      if (similarity >= kContradictionWordFloor) out.push_back({std::nullopt, j, similarity});
    }
  }
}

// An item as the provider sees it: not stored yet.
SemanticNode proposed_node(const NewSemanticNode& node, std::int64_t now) {
  SemanticNode view;
  view.content = node.content;
  view.node_type = node.node_type;
  view.confidence = node.confidence;
  view.source_episodes = node.source_episodes;
  view.created_at = now;
  view.last_corroborated = now;
  view.corroboration_count = 1;
  return view;
}

// The newest source turn of a node, for deciding which knowledge is newer:
// (its timestamp, its id); the turns gone or none give the least key.
Result<std::pair<std::int64_t, std::int64_t>> newest_source(Connection& db, NodeId id) {
  TARNU_ASSIGN_OR_RETURN(const SemanticNode node, get_semantic_node(db, id));
  std::pair<std::int64_t, std::int64_t> newest{std::numeric_limits<std::int64_t>::min(), 0};
  for (const EpisodeId episode : node.source_episodes) {
    TARNU_ASSIGN_OR_RETURN(const std::optional<std::int64_t> timestamp,
                           db.query_optional("SELECT timestamp FROM episodes WHERE id = ?1",
                                             [](const Row& row) { return row.get<std::int64_t>(0); }, episode));
    if (timestamp.has_value()) newest = std::max(newest, std::pair{*timestamp, episode});
  }
  return newest;
}

}  // namespace

Result<std::vector<Contradiction>> find_contradictions(Connection& db, ConsolidationProvider& provider,
                                                       std::span<const NewSemanticNode> nodes,
                                                       VectorIndex* vectors) {
  std::vector<Contradiction> found;
  if (nodes.empty() || !provider.answers_contradictions()) return found;
  TARNU_ASSIGN_OR_RETURN(const FtsTokenizer tokenizer, FtsTokenizer::create(db));

  std::vector<Item> items;
  std::vector<std::vector<std::string>> words;
  items.reserve(nodes.size());
  for (const NewSemanticNode& node : nodes) {
    TARNU_ASSIGN_OR_RETURN(std::vector<std::string> content, content_words(tokenizer, node.content));
    items.push_back({&node, stems_of(content)});
    words.push_back(std::move(content));
  }

  const std::int64_t now = unix_now();
  std::unordered_map<NodeId, std::vector<std::string>> stems;
  std::vector<KnowledgePair> pairs;
  std::vector<Contradiction> asked;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<Candidate> candidates;
    if (items[i].has_vector()) {
      TARNU_TRY(stored_by_vector(db, vectors, items[i], candidates));
    } else {
      TARNU_TRY(stored_by_words(db, tokenizer, items[i], words[i], stems, candidates));
    }
    earlier_items(items, i, candidates);
    // The most similar first; among equals stored knowledge by id, then the
    // batch's items in order.
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
      return a.similarity > b.similarity;
    });
    if (candidates.size() > kContradictionCandidates) candidates.resize(kContradictionCandidates);
    for (Candidate& candidate : candidates) {
      Contradiction pair{i, std::nullopt, candidate.earlier_item, candidate.similarity};
      SemanticNode existing;
      if (candidate.stored.has_value()) {
        pair.stored = candidate.stored;
        TARNU_ASSIGN_OR_RETURN(existing, get_semantic_node(db, *candidate.stored));
      } else {
        existing = proposed_node(nodes[candidate.earlier_item], now);
      }
      pairs.push_back({proposed_node(nodes[i], now), std::move(existing)});
      asked.push_back(pair);
    }
  }
  if (pairs.empty()) return found;

  TARNU_ASSIGN_OR_RETURN(const std::vector<bool> answers, provider.detect_contradictions(pairs));
  if (answers.size() != pairs.size()) {
    return std::unexpected(TarnuError::provider("detect_contradictions answered " + std::to_string(answers.size()) +
                                                " of " + std::to_string(pairs.size()) + " pairs"));
  }
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (answers[k]) found.push_back(asked[k]);
  }
  return found;
}

Result<std::uint32_t> resolve_contradictions(Connection& db, std::span<const Contradiction> found,
                                             std::span<const std::optional<NodeId>> written) {
  std::uint32_t resolved = 0;
  const std::int64_t now = unix_now();
  for (const Contradiction& pair : found) {
    if (pair.item >= written.size() || !written[pair.item].has_value()) continue;
    const NodeId newer = *written[pair.item];
    std::optional<NodeId> older = pair.stored;
    if (!older.has_value() && pair.earlier_item < written.size()) older = written[pair.earlier_item];
    if (!older.has_value() || *older == newer) continue;
    // The stored side may have gone, or been replaced, while the provider
    // worked.
    TARNU_ASSIGN_OR_RETURN(const bool older_exists,
                           db.query_count("SELECT count(*) FROM semantic_nodes WHERE id = ?1", *older));
    if (older_exists == 0) continue;

    TARNU_ASSIGN_OR_RETURN(const auto newer_source, newest_source(db, newer));
    TARNU_ASSIGN_OR_RETURN(const auto older_source, newest_source(db, *older));
    const bool newer_wins = std::tuple(newer_source.first, newer_source.second, newer) >
                            std::tuple(older_source.first, older_source.second, *older);
    const NodeId winner = newer_wins ? newer : *older;
    const NodeId loser = newer_wins ? *older : newer;
    TARNU_ASSIGN_OR_RETURN(const bool loser_live, is_live_node(db, loser));
    if (!loser_live) continue;
    TARNU_ASSIGN_OR_RETURN(const std::optional<NodeId> end, live_end_of_chain(db, winner));
    if (!end.has_value() || *end == loser) continue;
    TARNU_TRY(record_supersession(db, *older, newer, winner, pair.similarity, now));
    ++resolved;
  }
  return resolved;
}

}  // namespace tarnu
