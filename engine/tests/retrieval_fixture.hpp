// A memory with conversation turns in it, for the tests of the full-text
// search and the query pipeline.
#pragma once

#include <string>
#include <string_view>

#include "engine/src/store/episodic.hpp"
#include "engine/src/store/strengths.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {

class RetrievalTest : public StoreTest {
 protected:
  // Stores a turn, with its strength row as a stored turn has, and returns
  // its id.
  EpisodeId turn(std::string_view content, std::string_view session = "s1", std::int64_t timestamp = 1000) {
    NewEpisode episode;
    episode.content = content;
    episode.session_id = session;
    episode.timestamp = timestamp;
    Result<EpisodeId> id = store_episode(db(), episode);
    EXPECT_TRUE(id.has_value()) << error_message(id);
    EXPECT_TRUE(init_strength(db(), {NodeKind::kEpisode, id.value_or(0)}).has_value());
    return id.value_or(-1);
  }

  static Query query(std::string_view text, std::size_t max_results = 10) {
    Query q;
    q.text = text;
    q.max_results = max_results;
    return q;
  }
};

}  // namespace tarnu
