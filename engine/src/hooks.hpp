// The memory object's two optional plug-in components, both supplied by the
// application that embeds the engine: a provider of embedding vectors, and
// hooks told about successful writes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// What the texts of one embed_batch call are, so that a provider that
// reports its failures can say what is left without a vector.
enum class EmbeddedTexts {
  kEpisodes,     // turns being stored
  kKnowledge,    // knowledge that consolidation distilled
  kPreferences,  // preferences that perfuming crystallised
  kStoredNodes,  // stored nodes of any kind, given vectors anew
};

// Turns texts into vectors: those of stored episodes without a vector, of
// queries without one, and of the knowledge and preferences the lifecycle
// creates, so that every vector the memory makes lies in the provider's one
// space. A failure is not fatal: the episode is stored, the query runs, the
// node is written, without a vector. Unless the provider, asked right after
// a failure, says through abandoned() that the host wants the whole operation
// given up (an interrupt arrived while the provider ran, say): then the
// operation fails with that failure and writes nothing.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual Result<Embedding> embed(std::string_view text) = 0;
  // The vector of a query's text. Models that embed questions and passages
  // differently answer it in their own way; by default it is embed.
  virtual Result<Embedding> embed_query(std::string_view text) { return embed(text); }
  // The vectors of many texts at once, one result per text, in order; `what`
  // says what the texts are. By default each text goes through embed, and an
  // abandoning failure ends the batch: every text from it on gets that
  // failure.
  virtual std::vector<Result<Embedding>> embed_batch(std::span<const std::string_view> texts, EmbeddedTexts what);
  // Whether the last failure asks for the operation to be given up.
  virtual bool abandoned() const { return false; }
  // The name of the model behind the vectors, recorded beside every vector
  // the provider makes; empty when the provider gives none.
  virtual std::string model_name() const { return {}; }
};

// The provider's vectors for `texts`, from one embed_batch call: one per
// text, in order, absent where the provider failed (or answered with fewer
// vectors than texts). When the provider reports itself abandoned, the last
// failure of the batch is returned instead and nothing should be written.
// Calls nothing for no texts.
Result<std::vector<std::optional<Embedding>>> embed_all(EmbeddingProvider& provider,
                                                        std::span<const std::string_view> texts, EmbeddedTexts what);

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
