// A memory for the tests of the lifecycle processes, with a scripted
// consolidation provider and shorthands that put episodes, semantic nodes,
// categories and strengths where a test needs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/graph/links.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {

// A provider whose answers a test writes as functions, and which records the
// batches and interactions it is given. Without a function it answers as the
// no-op provider does.
class ScriptedProvider : public ConsolidationProvider {
 public:
  using Knowledge = std::function<Result<std::vector<NewSemanticNode>>(std::span<const Episode>)>;
  using Impressions = std::function<Result<std::vector<NewImpression>>(const Interaction&)>;

  Knowledge knowledge;
  Impressions impressions;
  std::vector<std::vector<EpisodeId>> batches;  // the ids of every batch, in call order
  int impression_calls = 0;

  Result<std::vector<NewSemanticNode>> extract_knowledge(std::span<const Episode> episodes) override {
    std::vector<EpisodeId>& ids = batches.emplace_back();
    for (const Episode& episode : episodes) ids.push_back(episode.id);
    if (!knowledge) return std::vector<NewSemanticNode>{};
    return knowledge(episodes);
  }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction& interaction) override {
    ++impression_calls;
    if (!impressions) return std::vector<NewImpression>{};
    return impressions(interaction);
  }
  Result<bool> detect_contradiction(const SemanticNode&, const SemanticNode&) override { return false; }
};

// A proposed node citing `sources`, with an optional embedding.
inline NewSemanticNode proposal(std::string content, std::vector<EpisodeId> sources = {},
                                std::optional<Embedding> embedding = std::nullopt) {
  NewSemanticNode node;
  node.content = std::move(content);
  node.confidence = 0.9f;
  node.source_episodes = std::move(sources);
  node.embedding = std::move(embedding);
  return node;
}

class LifecycleTest : public StoreTest {
 protected:
  // An episode of session "s" at `timestamp`.
  EpisodeId episode(std::int64_t timestamp, std::string content = "a turn") {
    NewEpisode turn;
    turn.content = std::move(content);
    turn.session_id = "s";
    turn.timestamp = timestamp;
    Result<EpisodeId> id = store_episode(db(), turn);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  // A semantic node with `embedding` (none when empty) and `content`.
  NodeId node(Embedding embedding, std::string content = "a fact") {
    Result<NodeId> id = store_semantic_node(
        db(), proposal(std::move(content), {},
                       embedding.empty() ? std::nullopt : std::optional<Embedding>(std::move(embedding))));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  // A category with `prototype` and `centroid`, holding `members`.
  std::int64_t category(NodeId prototype, std::optional<Embedding> centroid, std::vector<NodeId> members,
                        std::optional<std::int64_t> parent = std::nullopt, std::string label = "c") {
    std::optional<std::span<const float>> centroid_view;
    if (centroid.has_value()) centroid_view = *centroid;
    Result<std::int64_t> id = store_category(db(), label, prototype, centroid_view, parent);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    for (const NodeId member : members) {
      const Status assigned = assign_node_to_category(db(), member, id.value_or(0));
      EXPECT_TRUE(assigned.has_value()) << assigned.error().message();
    }
    return id.value_or(0);
  }

  // Sets (or creates) the strength row of a node.
  void strength(std::string_view kind, std::int64_t id, double storage, double retrieval) {
    const Result<int> written = db().execute(
        "INSERT OR REPLACE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
        "access_count, last_accessed) VALUES (?1, ?2, ?3, ?4, 1, 0)",
        kind, id, storage, retrieval);
    EXPECT_TRUE(written.has_value()) << written.error().message();
  }

  ScriptedProvider provider_;
};

}  // namespace tarnu
