// The Episodes manager: writing and listing conversation turns. Like every
// manager it is a light view over the memory object, made per call; it holds
// no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// The largest episode content and query text accepted, in bytes.
inline constexpr std::size_t kMaxTextBytes = 102400;

class Episodes {
 public:
  explicit Episodes(Tarnu& memory) : memory_(memory) {}

  // Stores a turn and returns its new id.
  //
  // Invalid input, checked in this order before anything is written:
  // "episode content must not be empty" (nothing but white space),
  // "session_id must not be empty" (likewise), "episode content exceeds 100KB
  // limit ({n} bytes)" (over kMaxTextBytes), "embedding contains NaN or
  // infinity values".
  //
  // Then the embedding provider's vector for the content, when the episode
  // brings none and a provider is installed, made before the transaction so
  // that a slow model does not hold the write lock; a failing provider means
  // no vector. Then, in one immediate transaction: the episode row; its
  // vector (the given embedding, else the provider's under the provider's
  // model name, else none; an empty vector is stored as an empty blob); its initial strength row; and, when
  // the context names a preceding episode, a temporal link from it to the new
  // one (forward 0.5; the preceding episode must be stored). With the
  // memory's link_turns on, a turn that names none follows the latest
  // earlier turn of its session (latest_turn_at_or_before), recorded in its
  // stored context as if named, and linked the same way. Any failure
  // rolls everything back and is returned. After the commit the hooks hear of
  // the new id. A provider failure after which the provider reports itself
  // abandoned fails the store instead, with nothing written.
  Result<EpisodeId> store(const NewEpisode& episode);

  // Stores many turns in one immediate transaction, each as store stores it,
  // and returns their ids in order; all or nothing. Every episode is checked
  // first, and the first invalid one fails the whole list with store's
  // message prefixed by its place, as in "episodes[3]: episode content must
  // not be empty". The vectors the provider gives for the episodes without
  // one come from one embed_batch call, made before the transaction so that
  // a slow model does not hold the write lock. After the commit the hooks hear
  // of every new id, in order.
  Result<std::vector<EpisodeId>> store_many(std::span<const NewEpisode> episodes);

  // The episodes of a session, oldest first (get_episodes_by_session).
  Result<std::vector<Episode>> by_session(std::string_view session_id);

  // The episode `id`, or absent when no such turn is stored.
  Result<std::optional<Episode>> find(EpisodeId id);

  // At most `limit` episodes not yet consolidated, oldest first
  // (get_unconsolidated_episodes).
  Result<std::vector<Episode>> unconsolidated(std::uint32_t limit);

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
