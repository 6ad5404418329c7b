#include "engine/src/managers/episodes.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/graph/links.hpp"
#include "engine/src/text/unicode.hpp"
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

// A turn follows only a stored turn: a temporal link from an id that names
// none would dangle, leading no query anywhere. Checked inside the turn's
// transaction, so a turn stored earlier in the same list counts, and one
// deleted by another process meanwhile does not.
Status check_preceding(Connection& db, const NewEpisode& episode) {
  const std::optional<EpisodeId> preceding = episode.context.preceding_episode;
  if (!preceding.has_value()) return ok();
  TARNU_ASSIGN_OR_RETURN(const bool stored, episode_exists(db, *preceding));
  if (!stored) return invalid("preceding_episode " + std::to_string(*preceding) + " is no stored episode");
  return ok();
}

// The turn as it is stored: with link_turns on and no preceding turn named,
// it names the latest earlier turn of its session, when there is one. Read
// inside the turn's transaction, so a turn stored earlier in the same list
// counts. `copy` holds the changed turn when one is needed.
Result<const NewEpisode*> with_preceding(Connection& db, const NewEpisode& episode, bool link_turns,
                                         std::optional<NewEpisode>& copy) {
  if (!link_turns || episode.context.preceding_episode.has_value()) return &episode;
  TARNU_ASSIGN_OR_RETURN(const std::optional<EpisodeId> latest,
                         latest_turn_at_or_before(db, episode.session_id, episode.timestamp));
  if (!latest.has_value()) return &episode;
  copy.emplace(episode);
  copy->context.preceding_episode = *latest;
  return &*copy;
}

// The error of the turn at `index` of a list: a refusal says which turn it
// is ("episodes[2]: ..."); other failures are the list's as they are.
TarnuError in_list(std::size_t index, const TarnuError& error) {
  if (error.kind() != TarnuError::Kind::kInvalidInput) return error;
  return TarnuError::invalid_input("episodes[" + std::to_string(index) + "]: " + error.detail());
}

// What a stored turn writes after its row: its vector when it has one (the
// turn's own, recorded without a model name, else the provider's, under the
// provider's model name), its initial strength, and the temporal link from
// the turn before it.
Status finish_episode(Connection& db, EpisodeId id, const NewEpisode& episode,
                      const std::optional<Embedding>& provided, std::string_view model) {
  if (episode.embedding.has_value()) {
    TARNU_TRY(store_embedding(db, "episode", id, *episode.embedding, ""));
  } else if (provided.has_value()) {
    TARNU_TRY(store_embedding(db, "episode", id, *provided, model));
  }
  TARNU_TRY(init_strength(db, NodeRef{NodeKind::kEpisode, id}));
  if (const std::optional<EpisodeId> preceding = episode.context.preceding_episode) {
    TARNU_TRY(create_link(db, NodeRef{NodeKind::kEpisode, *preceding}, NodeRef{NodeKind::kEpisode, id},
                          kTemporalLinkWeight, LinkType::kTemporal));
  }
  return ok();
}

}  // namespace

Result<EpisodeId> Episodes::store(const NewEpisode& episode) {
  TARNU_TRY(validate(episode));
  // The provider's vector is made before the transaction: a model that takes
  // its time must not hold the write lock while it does.
  std::optional<Embedding> provided;
  std::string model;
  EmbeddingProvider* provider = memory_.embedding_provider();
  if (!episode.embedding.has_value() && provider != nullptr) {
    Result<Embedding> embedded = provider->embed(episode.content);
    if (embedded.has_value()) {
      provided = std::move(*embedded);
      model = provider->model_name();
    } else if (provider->abandoned()) {
      return std::unexpected(std::move(embedded.error()));
    }
  }
  TARNU_ASSIGN_OR_RETURN(const EpisodeId id, transact(memory_.db(), [&](Connection& db) -> Result<EpisodeId> {
    TARNU_TRY(check_preceding(db, episode));
    std::optional<NewEpisode> linked;
    TARNU_ASSIGN_OR_RETURN(const NewEpisode* stored, with_preceding(db, episode, memory_.link_turns(), linked));
    TARNU_ASSIGN_OR_RETURN(const EpisodeId id, store_episode(db, *stored));
    TARNU_TRY(finish_episode(db, id, *stored, provided, model));
    return id;
  }));
  if (MemoryHooks* hooks = memory_.hooks()) hooks->on_episode_stored(id);
  return id;
}

Result<std::vector<EpisodeId>> Episodes::store_many(std::span<const NewEpisode> episodes) {
  if (episodes.empty()) return std::vector<EpisodeId>{};
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (Status valid = validate(episodes[i]); !valid.has_value()) return std::unexpected(in_list(i, valid.error()));
  }

  // The provider's vectors, for the episodes that bring none of their own.
  std::vector<std::optional<Embedding>> provided(episodes.size());
  std::string model;
  if (EmbeddingProvider* provider = memory_.embedding_provider()) {
    std::vector<std::size_t> wanting;
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      if (episodes[i].embedding.has_value()) continue;
      wanting.push_back(i);
      texts.push_back(episodes[i].content);
    }
    TARNU_ASSIGN_OR_RETURN(std::vector<std::optional<Embedding>> vectors,
                           embed_all(*provider, texts, EmbeddedTexts::kEpisodes));
    for (std::size_t k = 0; k < wanting.size(); ++k) provided[wanting[k]] = std::move(vectors[k]);
    model = provider->model_name();
  }

  TARNU_ASSIGN_OR_RETURN(std::vector<EpisodeId> ids,
                         transact(memory_.db(), [&](Connection& db) -> Result<std::vector<EpisodeId>> {
                           std::vector<EpisodeId> stored;
                           stored.reserve(episodes.size());
                           for (std::size_t i = 0; i < episodes.size(); ++i) {
                             const NewEpisode& episode = episodes[i];
                             if (Status follows = check_preceding(db, episode); !follows.has_value()) {
                               return std::unexpected(in_list(i, follows.error()));
                             }
                             std::optional<NewEpisode> linked;
                             TARNU_ASSIGN_OR_RETURN(const NewEpisode* turn,
                                                    with_preceding(db, episode, memory_.link_turns(), linked));
                             TARNU_ASSIGN_OR_RETURN(const EpisodeId id, store_episode(db, *turn));
                             TARNU_TRY(finish_episode(db, id, *turn, provided[i], model));
                             stored.push_back(id);
                           }
                           return stored;
                         }));
  if (MemoryHooks* hooks = memory_.hooks()) {
    for (const EpisodeId id : ids) hooks->on_episode_stored(id);
  }
  return ids;
}

Result<std::optional<Episode>> Episodes::find(EpisodeId id) {
  Result<Episode> found = get_episode(memory_.db(), id);
  if (found.has_value()) return std::optional<Episode>(std::move(*found));
  if (found.error().kind() == TarnuError::Kind::kNotFound) return std::optional<Episode>();
  return std::unexpected(std::move(found).error());
}

Result<std::vector<Episode>> Episodes::by_session(std::string_view session_id) {
  return get_episodes_by_session(memory_.db(), session_id);
}

Result<std::vector<Episode>> Episodes::unconsolidated(std::uint32_t limit) {
  return get_unconsolidated_episodes(memory_.db(), limit);
}

}  // namespace tarnu
