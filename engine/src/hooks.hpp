// The memory object's two optional plug-in components, both supplied by the
// application that embeds the engine: a provider of embedding vectors, and
// hooks told about successful writes.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Turns texts into vectors. Used for a stored episode without a vector and
// for a query without one. A failure is not fatal: the episode is stored, or
// the query runs, without a vector. Unless the provider, asked right after a
// failure, says through abandoned() that the host wants the whole operation
// given up (an interrupt arrived while the provider ran, say): then the
// operation fails with that failure and writes nothing.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual Result<Embedding> embed(std::string_view text) = 0;
  // The vector of a query's text. Models that embed questions and passages
  // differently answer it in their own way; by default it is embed.
  virtual Result<Embedding> embed_query(std::string_view text) { return embed(text); }
  // The vectors of many texts at once, one result per text, in order. By
  // default each text goes through embed, and an abandoning failure ends the
  // batch: every text from it on gets that failure.
  virtual std::vector<Result<Embedding>> embed_batch(std::span<const std::string_view> texts);
  // Whether the last failure asks for the operation to be given up.
  virtual bool abandoned() const { return false; }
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
