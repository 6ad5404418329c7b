// The memory object's two optional plug-in components, both supplied by the
// application that embeds the engine: a provider of embedding vectors, and
// hooks told about successful writes.
#pragma once

#include <string_view>

#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Turns a text into a vector. Used for a stored episode without a vector and
// for a query without one. A failure is not fatal: the episode is stored, or
// the query runs, without a vector.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual Result<Embedding> embed(std::string_view text) = 0;
};

// Told after a write has committed; never when the operation failed. A hook
// returns nothing, so it cannot make the operation fail. Each defaults to
// doing nothing, so an application overrides only what it watches.
class MemoryHooks {
 public:
  virtual ~MemoryHooks() = default;
  virtual void on_episode_stored(EpisodeId) {}
  virtual void on_consolidation(const ConsolidationReport&) {}
  virtual void on_forgetting(const ForgettingReport&) {}
};

}  // namespace tarnu
