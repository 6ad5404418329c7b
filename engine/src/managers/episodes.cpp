#include "engine/src/managers/episodes.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "engine/src/graph/links.hpp"
#include "engine/src/retrieval/unicode.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/strengths.hpp"

namespace tarnu {
namespace {

// Forward weight of the temporal link from the preceding turn.
constexpr float kTemporalLinkWeight = 0.5f;

Status invalid(std::string message) { return std::unexpected(TarnuError::invalid_input(std::move(message))); }

Status validate(const NewEpisode& episode) {
  if (is_unicode_blank(episode.content)) return invalid("episode content must not be empty");
  if (is_unicode_blank(episode.session_id)) return invalid("session_id must not be empty");
  if (episode.content.size() > kMaxTextBytes) {
    return invalid("episode content exceeds 100KB limit (" + std::to_string(episode.content.size()) + " bytes)");
  }
  if (episode.embedding.has_value()) {
    for (const float value : *episode.embedding) {
      if (!std::isfinite(value)) return invalid("embedding contains NaN or infinity values");
    }
  }
  return ok();
}

}  // namespace

Result<EpisodeId> Episodes::store(const NewEpisode& episode) {
  TARNU_TRY(validate(episode));
  EmbeddingProvider* provider = memory_.embedding_provider();
  TARNU_ASSIGN_OR_RETURN(const EpisodeId id, transact(memory_.db(), [&](Connection& db) -> Result<EpisodeId> {
    TARNU_ASSIGN_OR_RETURN(const EpisodeId id, store_episode(db, episode));
    std::optional<Embedding> provided;
    if (!episode.embedding.has_value() && provider != nullptr) {
      if (Result<Embedding> embedded = provider->embed(episode.content); embedded.has_value()) {
        provided = std::move(*embedded);
      }
    }
    const std::optional<Embedding>& vector = episode.embedding.has_value() ? episode.embedding : provided;
    if (vector.has_value()) TARNU_TRY(store_embedding(db, "episode", id, *vector, ""));
    TARNU_TRY(init_strength(db, NodeRef{NodeKind::kEpisode, id}));
    if (const std::optional<EpisodeId> preceding = episode.context.preceding_episode) {
      TARNU_TRY(create_link(db, NodeRef{NodeKind::kEpisode, *preceding}, NodeRef{NodeKind::kEpisode, id},
                            kTemporalLinkWeight, LinkType::kTemporal));
    }
    return id;
  }));
  if (MemoryHooks* hooks = memory_.hooks()) hooks->on_episode_stored(id);
  return id;
}

Result<std::vector<Episode>> Episodes::by_session(std::string_view session_id) {
  return get_episodes_by_session(memory_.db(), session_id);
}

Result<std::vector<Episode>> Episodes::unconsolidated(std::uint32_t limit) {
  return get_unconsolidated_episodes(memory_.db(), limit);
}

}  // namespace tarnu
