#include "engine/src/hooks.hpp"

namespace tarnu {

std::vector<Result<Embedding>> EmbeddingProvider::embed_batch(std::span<const std::string_view> texts) {
  std::vector<Result<Embedding>> vectors;
  vectors.reserve(texts.size());
  for (const std::string_view text : texts) {
    vectors.push_back(embed(text));
    if (!vectors.back().has_value() && abandoned()) {
      const TarnuError stop = vectors.back().error();
      vectors.resize(texts.size(), std::unexpected(stop));
      break;
    }
  }
  return vectors;
}

}  // namespace tarnu
