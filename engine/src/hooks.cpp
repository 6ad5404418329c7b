/*
 * Gives EmbeddingProvider a default embed_batch that embeds text by text, and embed_all, which
 * runs one batch and turns it into optional vectors, or into the abandoning failure.
 */
#include "engine/src/hooks.hpp"

namespace tarnu {

std::vector<Result<Embedding>> EmbeddingProvider::embed_batch(std::span<const std::string_view> texts,
                                                               EmbeddedTexts) {
  std::vector<Result<Embedding>> vectors;
  vectors.reserve(texts.size());
  for (const std::string_view text : texts) {
    vectors.push_back(embed(text));
    // abandoned() is asked only right after a failure; the stop then fills every later slot, so
    // the result still has one entry per text.
    if (!vectors.back().has_value() && abandoned()) {
      const TarnuError stop = vectors.back().error();
      vectors.resize(texts.size(), std::unexpected(stop));
      break;
    }
  }
  return vectors;
}

Result<std::vector<std::optional<Embedding>>> embed_all(EmbeddingProvider& provider,
                                                        std::span<const std::string_view> texts, EmbeddedTexts what) {
  std::vector<std::optional<Embedding>> vectors(texts.size());
  if (texts.empty()) return vectors;
  std::vector<Result<Embedding>> answers = provider.embed_batch(texts, what);
  if (provider.abandoned()) {
    // The stop is the last failure of the batch.
    for (auto answer = answers.rbegin(); answer != answers.rend(); ++answer) {
      if (!answer->has_value()) return std::unexpected(std::move(answer->error()));
    }
  }
  // Bounding by answers.size() too leaves slots empty when a provider returns fewer results than
  // texts.
  for (std::size_t i = 0; i < vectors.size() && i < answers.size(); ++i) {
    if (answers[i].has_value()) vectors[i] = std::move(*answers[i]);
  }
  return vectors;
}

}  // namespace tarnu
