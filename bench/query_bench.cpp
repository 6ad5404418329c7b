// Times execute_query over a memory of real conversation text beside the raw
// SQL floor: the same statements, in the same order, run directly through the
// SQLite C API on an identical copy of the database, and prints the latency
// percentiles with their ratio.
//
// The text is the LoCoMo conversations (read in place; see the README beside
// them). Every turn becomes an episode whose content is "{speaker}: {text}",
// the first speaker's turns with the user role and the second's with the
// assistant role. The conversations are repeated until the wanted number of
// turns is stored; repetition r > 0 varies the text so that no two
// repetitions are identical: odd repetitions swap the two speakers' names, and
// every third turn gets the repetition number appended as a word. Timestamps
// rise by three minutes a turn. Two layouts:
//
//   short  every LoCoMo session of every repetition is a session of its own
//          (about twenty turns each);
//   long   every turn belongs to one session, one long-lived chat.
//
// Each episode is stored through the engine (store_episode, then
// init_strength, as the memory object does), a thousand turns a transaction,
// into a plain file database opened the way the engine opens memories (WAL,
// synchronous NORMAL). Once built and checkpointed, the file is copied twice:
// one copy for the engine, one for the floor. Queries write (strengths,
// co-retrieval links, suppression), so each side changes its own copy as the
// run goes on, which is the real workload.
//
// The queries are the LoCoMo questions, cycled, ten results each, without an
// embedding, with the default context. A few queries warm both sides up
// first. The two sides are timed alternately, query by query, so that the
// load of a shared machine falls on both alike.
//
// The floor, per query of m results:
//   1. the full-text statement with the sanitised text and a limit of 9m;
//      when that returns no row and the text has several words and none of
//      them an operator word, again with the words joined by OR;
//   2. the outgoing links of the first three hits (the seeds);
//   3. one read by id for each of the first 3m candidates: the first 3m hits
//      and the seeds' link targets, taking turns;
//   4. for the first m of them: one strength upsert each, the co-retrieval
//      update of each ordered pair (with the insert and the id lookup of a new
//      link when the update changed nothing), and one suppression update per
//      distinct session among them.
// Every statement is prepared once, persistent, and reset after use. The floor
// does no scoring: it takes hits and neighbours alternately, in the order
// read, so its ten results can differ from the engine's, though their number
// and the statements they cost are the same but for a few more or fewer new
// co-retrieval links.
//
// Absolute times vary between machines; the ratio is the figure. Below the
// table, the floor's time is split by step; with --profile, SQLite's profile
// trace also times every statement of both sides (slowing both a little).
//
// Run: make bench-query   (or build/bench/tarnu_bench_query --help)
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "engine/src/db.hpp"
#include "engine/src/retrieval/any_word.hpp"
#include "engine/src/retrieval/bm25.hpp"
#include "engine/src/retrieval/pipeline.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/strengths.hpp"
#include "engine/src/types.hpp"

#ifndef TARNU_LOCOMO_DIR
#define TARNU_LOCOMO_DIR "../shared/data/locomo"
#endif

namespace {

namespace fs = std::filesystem;
using tarnu::Connection;

constexpr std::size_t kMaxResults = 10;
constexpr std::size_t kPool = 3 * kMaxResults;  // candidates resolved, and hits kept
constexpr std::size_t kSeeds = 3;
constexpr std::int64_t kFirstTimestamp = 1'672'531'200;  // 2023-01-01 00:00:00 UTC
constexpr std::int64_t kSecondsPerTurn = 180;
constexpr std::size_t kTurnsPerTransaction = 1000;
constexpr int kWarmUpQueries = 5;
constexpr std::string_view kLongSession = "one-long-chat";

using tarnu::bench::check;
using tarnu::bench::fail;
using tarnu::bench::time_ms;

// --- The conversations ------------------------------------------------------------

struct BaseTurn {
  std::size_t conversation;  // index into Dataset::conversations
  int session;               // LoCoMo session number
  int position;              // 0-based position in its session
  bool first_speaker;        // spoken by speaker_a
  std::string text;
};

struct Conversation {
  std::string name;  // the file's stem
  std::string speaker_a;
  std::string speaker_b;
};

struct Dataset {
  std::vector<Conversation> conversations;
  std::vector<BaseTurn> turns;  // in conversation, session and turn order
  std::vector<std::string> questions;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string string_member(const rapidjson::Value& object, const char* name) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return {};
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

// The session number of a member named "session_<digits>", or absent.
std::optional<int> session_number(std::string_view name) {
  constexpr std::string_view kPrefix = "session_";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  int number = 0;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

void load_conversation(const fs::path& path, Dataset& data) {
  const std::string text = read_file(path);
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) fail("not a JSON object: " + path.string());

  const std::size_t index = data.conversations.size();
  Conversation conversation{path.stem().string(), string_member(document, "speaker_a"),
                            string_member(document, "speaker_b")};

  std::vector<std::pair<int, const rapidjson::Value*>> sessions;
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
    const std::optional<int> number =
        session_number(std::string_view(member->name.GetString(), member->name.GetStringLength()));
    if (number.has_value() && member->value.IsArray()) sessions.emplace_back(*number, &member->value);
  }
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, turns] : sessions) {
    int position = 0;
    for (const rapidjson::Value& turn : turns->GetArray()) {
      if (!turn.IsObject()) continue;
      std::string turn_text = string_member(turn, "text");
      if (turn_text.empty()) continue;
      data.turns.push_back(BaseTurn{index, number, position++, string_member(turn, "speaker") == conversation.speaker_a,
                                    std::move(turn_text)});
    }
  }

  const auto qa = document.FindMember("qa");
  if (qa != document.MemberEnd() && qa->value.IsArray()) {
    for (const rapidjson::Value& entry : qa->value.GetArray()) {
      if (!entry.IsObject()) continue;
      std::string question = string_member(entry, "question");
      if (!question.empty()) data.questions.push_back(std::move(question));
    }
  }
  data.conversations.push_back(std::move(conversation));
}

// The number of LoCoMo sessions: runs of turns of one conversation and
// session number.
std::size_t session_count(const Dataset& data) {
  std::size_t sessions = 0;
  for (std::size_t i = 0; i < data.turns.size(); ++i) {
    if (i == 0 || data.turns[i].session != data.turns[i - 1].session ||
        data.turns[i].conversation != data.turns[i - 1].conversation) {
      ++sessions;
    }
  }
  return sessions;
}

Dataset load_dataset(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (error) fail("cannot list " + dir.string() + ": " + error.message());
  std::sort(files.begin(), files.end());
  Dataset data;
  for (const fs::path& file : files) load_conversation(file, data);
  if (data.turns.empty() || data.questions.empty()) fail("no turns or no questions in " + dir.string());
  return data;
}

// --- Building a memory -------------------------------------------------------------

enum class Layout { kShort, kLong };

std::string_view layout_name(Layout layout) { return layout == Layout::kShort ? "short" : "long"; }

// Stored turn number `k` (0-based): repetition k / base size of base turn
// k % base size, varied as the header says.
tarnu::NewEpisode make_turn(const Dataset& data, Layout layout, std::size_t k) {
  const std::size_t base_count = data.turns.size();
  const std::size_t repetition = k / base_count;
  const BaseTurn& base = data.turns[k % base_count];
  const Conversation& conversation = data.conversations[base.conversation];

  const bool swap_names = repetition % 2 == 1;
  const std::string& speaker = base.first_speaker != swap_names ? conversation.speaker_a : conversation.speaker_b;

  tarnu::NewEpisode episode;
  episode.content.reserve(speaker.size() + 2 + base.text.size() + 8);
  episode.content.append(speaker).append(": ").append(base.text);
  if (repetition > 0 && (k + repetition) % 3 == 0) episode.content.append(" ").append(std::to_string(repetition));
  episode.role = base.first_speaker ? tarnu::Role::kUser : tarnu::Role::kAssistant;
  episode.session_id = layout == Layout::kLong ? std::string(kLongSession)
                                               : "locomo-" + conversation.name + "-s" + std::to_string(base.session) +
                                                     "-r" + std::to_string(repetition);
  episode.timestamp = kFirstTimestamp + static_cast<std::int64_t>(k) * kSecondsPerTurn;
  episode.context.conversation_turn = static_cast<std::uint32_t>(base.position);
  return episode;
}

// Stores turns `first` .. `last` - 1 through the engine, then folds the WAL
// back into the file so that the file alone is the database.
void store_turns(Connection& db, const Dataset& data, Layout layout, std::size_t first, std::size_t last) {
  for (std::size_t start = first; start < last; start += kTurnsPerTransaction) {
    const std::size_t end = std::min(last, start + kTurnsPerTransaction);
    check(tarnu::transact(db,
                          [&](Connection& conn) -> tarnu::Status {
                            for (std::size_t k = start; k < end; ++k) {
                              TARNU_ASSIGN_OR_RETURN(const tarnu::EpisodeId id,
                                                     tarnu::store_episode(conn, make_turn(data, layout, k)));
                              TARNU_TRY(tarnu::init_strength(conn, tarnu::NodeRef{tarnu::NodeKind::kEpisode, id}));
                            }
                            return tarnu::ok();
                          }),
          "store");
  }
  check(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// --- The floor ---------------------------------------------------------------------

// A statement prepared once for the life of the connection.
class RawStatement {
 public:
  RawStatement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr) != SQLITE_OK) {
      fail("prepare: " + std::string(sqlite3_errmsg(db)) + "\n  " + std::string(sql));
    }
  }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  ~RawStatement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }
  // Steps once: true on a row, false when done; any other code is fatal.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail("step: " + std::string(sqlite3_errmsg(db_)));
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string_view column_text(sqlite3_stmt* stmt, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// A question as the full-text statement receives it: the sanitised text, and
// the second search's expression, the forms of its words that the memory
// holds (empty when the text holds an operator word, or is one word with no
// other form, and so gets no second search).
struct MatchTexts {
  std::string all_words;
  std::string any_word;
};

MatchTexts match_texts(std::string_view question) { return {tarnu::sanitize_match_text(question), {}}; }

// The second searches' expressions, which depend on the words `db` holds.
void set_any_word(Connection& db, std::vector<MatchTexts>& matches) {
  for (MatchTexts& texts : matches) {
    tarnu::Result<std::optional<std::string>> any = tarnu::any_word_expression(db, texts.all_words, nullptr, true);
    if (!any.has_value()) fail("any_word_expression: " + any.error().message());
    texts.any_word = any->value_or("");
  }
}

// Where the floor's time goes, summed over the timed queries.
struct Phases {
  double full_text_ms = 0;
  double links_ms = 0;
  double reads_ms = 0;
  double access_ms = 0;
  double co_retrieval_ms = 0;
  double suppression_ms = 0;
  std::size_t second_searches = 0;
  std::size_t new_links = 0;
  std::size_t suppressed_rows = 0;
};

class Floor {
 public:
  explicit Floor(sqlite3* db)
      : db_(db),
        full_text_(db,
                   "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid WHERE episodes_fts "
                   "MATCH ?1\nORDER BY rank LIMIT ?2"),
        links_from_(db,
                    "SELECT id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
                    "link_type, created_at, last_activated, activation_count FROM links "
                    "WHERE source_type = ?1 AND source_id = ?2 ORDER BY forward_weight DESC"),
        episode_(db, "SELECT id, content, role, session_id, timestamp, context_json FROM episodes WHERE id = ?1"),
        access_(db,
                "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, "
                "last_accessed) VALUES (?1, ?2, 0.6, 1.0, 1, ?3) ON CONFLICT(node_type, node_id) DO UPDATE SET "
                "storage_strength = MIN(1.0, storage_strength + 0.05 * (1.0 - storage_strength)), "
                "retrieval_strength = 1.0, access_count = access_count + 1, last_accessed = ?3"),
        co_update_(db,
                   "UPDATE links SET forward_weight = forward_weight + ?6 * (1.0 - forward_weight), "
                   "last_activated = ?5, activation_count = activation_count + 1 "
                   "WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 AND target_id = ?4 "
                   "AND link_type = 'co_retrieval'"),
        link_insert_(db,
                     "INSERT OR IGNORE INTO links (source_type, source_id, target_type, target_id, forward_weight, "
                     "backward_weight, link_type, created_at, last_activated, activation_count) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1)"),
        link_id_(db,
                 "SELECT id FROM links WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 "
                 "AND target_id = ?4 AND link_type = ?5"),
        suppress_(db,
                  "UPDATE node_strengths SET retrieval_strength = retrieval_strength * ?1 WHERE node_type = "
                  "'episode' AND node_id IN (SELECT id FROM episodes WHERE session_id = ?2) AND node_id NOT IN "
                  "(SELECT value FROM json_each(?3))") {}

  // Runs one query's statements; returns the number of results.
  std::size_t run(const MatchTexts& texts, Phases& phases) {
    using Clock = std::chrono::steady_clock;
    auto mark = Clock::now();
    auto lap = [&mark](double& into) {
      const auto now = Clock::now();
      into += std::chrono::duration<double, std::milli>(now - mark).count();
      mark = now;
    };

    // 1. Full text.
    hits_.clear();
    search(texts.all_words);
    if (hits_.empty() && !texts.any_word.empty()) {
      ++phases.second_searches;
      search(texts.any_word);
    }
    if (hits_.size() > kPool) hits_.resize(kPool);
    lap(phases.full_text_ms);
    if (hits_.empty()) return 0;

    // 2. The seeds' links. Their episode targets, other than the seeds, take
    // turns with the hits in the candidate list, the way two ranked lists
    // fuse by rank.
    const std::size_t seeds = std::min(kSeeds, hits_.size());
    neighbours_.clear();
    for (std::size_t i = 0; i < seeds; ++i) {
      sqlite3_stmt* stmt = links_from_.get();
      bind_text(stmt, 1, "episode");
      sqlite3_bind_int64(stmt, 2, hits_[i]);
      while (links_from_.step()) {
        sink_ += static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)) + column_text(stmt, 1).size() +
                 column_text(stmt, 7).size() + static_cast<std::size_t>(sqlite3_column_double(stmt, 5) > 0.0);
        if (column_text(stmt, 3) != "episode") continue;
        const std::int64_t target = sqlite3_column_int64(stmt, 4);
        const auto seeds_end = hits_.begin() + static_cast<std::ptrdiff_t>(seeds);
        if (std::find(hits_.begin(), seeds_end, target) != seeds_end) continue;
        if (std::find(neighbours_.begin(), neighbours_.end(), target) == neighbours_.end()) {
          neighbours_.push_back(target);
        }
      }
      links_from_.reset();
    }
    candidates_.clear();
    const auto add = [this](std::int64_t id) {
      if (std::find(candidates_.begin(), candidates_.end(), id) == candidates_.end()) candidates_.push_back(id);
    };
    for (std::size_t r = 0; r < std::max(hits_.size(), neighbours_.size()); ++r) {
      if (r < hits_.size()) add(hits_[r]);
      if (r < neighbours_.size()) add(neighbours_[r]);
    }
    if (candidates_.size() > kPool) candidates_.resize(kPool);
    lap(phases.links_ms);

    // 3. Read each candidate; the first m readable ones are the results.
    results_.clear();
    sessions_.clear();
    for (const std::int64_t id : candidates_) {
      sqlite3_stmt* stmt = episode_.get();
      sqlite3_bind_int64(stmt, 1, id);
      if (episode_.step()) {
        sink_ += column_text(stmt, 1).size() + column_text(stmt, 2).size() + column_text(stmt, 5).size() +
                 static_cast<std::size_t>(sqlite3_column_int64(stmt, 4) & 1);
        if (results_.size() < kMaxResults) {
          results_.push_back(id);
          const std::string_view session = column_text(stmt, 3);
          if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) {
            sessions_.emplace_back(session);
          }
        }
      }
      episode_.reset();
    }
    lap(phases.reads_ms);

    // 4. Side effects.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const std::int64_t id : results_) {
      sqlite3_stmt* stmt = access_.get();
      bind_text(stmt, 1, "episode");
      sqlite3_bind_int64(stmt, 2, id);
      sqlite3_bind_int64(stmt, 3, now);
      access_.step();
      access_.reset();
    }
    lap(phases.access_ms);

    for (std::size_t i = 0; i < results_.size(); ++i) {
      for (std::size_t j = i + 1; j < results_.size(); ++j) co_retrieve(results_[i], results_[j], now, phases);
    }
    lap(phases.co_retrieval_ms);

    std::string ids = "[";
    for (const std::int64_t id : results_) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(id);
    }
    ids += ']';
    for (const std::string& session : sessions_) {
      sqlite3_stmt* stmt = suppress_.get();
      sqlite3_bind_double(stmt, 1, static_cast<double>(tarnu::kSuppressionFactor));
      bind_text(stmt, 2, session);
      bind_text(stmt, 3, ids);
      suppress_.step();
      phases.suppressed_rows += static_cast<std::size_t>(sqlite3_changes(db_));
      suppress_.reset();
    }
    lap(phases.suppression_ms);
    return results_.size();
  }

  std::size_t sink() const { return sink_; }

 private:
  void search(std::string_view match) {
    sqlite3_stmt* stmt = full_text_.get();
    bind_text(stmt, 1, match);
    sqlite3_bind_int64(stmt, 2, static_cast<std::int64_t>(3 * kPool));
    while (full_text_.step()) {
      hits_.push_back(sqlite3_column_int64(stmt, 0));
      sink_ += static_cast<std::size_t>(sqlite3_column_double(stmt, 1) < 0.0);
    }
    full_text_.reset();
  }

  // The co-retrieval rule for a ranked before b: strengthen the link, or
  // create it and look up its id as the engine's link creation does.
  void co_retrieve(std::int64_t a, std::int64_t b, std::int64_t now, Phases& phases) {
    constexpr float kLearningRate = 0.1f;
    constexpr float kInitialWeight = 0.3f;
    sqlite3_stmt* stmt = co_update_.get();
    bind_text(stmt, 1, "episode");
    sqlite3_bind_int64(stmt, 2, a);
    bind_text(stmt, 3, "episode");
    sqlite3_bind_int64(stmt, 4, b);
    sqlite3_bind_int64(stmt, 5, now);
    sqlite3_bind_double(stmt, 6, static_cast<double>(kLearningRate));
    co_update_.step();
    const int changed = sqlite3_changes(db_);
    co_update_.reset();
    if (changed > 0) return;

    ++phases.new_links;
    stmt = link_insert_.get();
    bind_text(stmt, 1, "episode");
    sqlite3_bind_int64(stmt, 2, a);
    bind_text(stmt, 3, "episode");
    sqlite3_bind_int64(stmt, 4, b);
    sqlite3_bind_double(stmt, 5, static_cast<double>(kInitialWeight));
    sqlite3_bind_double(stmt, 6, static_cast<double>(kInitialWeight * 0.5f));
    bind_text(stmt, 7, "co_retrieval");
    sqlite3_bind_int64(stmt, 8, now);
    link_insert_.step();
    link_insert_.reset();

    stmt = link_id_.get();
    bind_text(stmt, 1, "episode");
    sqlite3_bind_int64(stmt, 2, a);
    bind_text(stmt, 3, "episode");
    sqlite3_bind_int64(stmt, 4, b);
    bind_text(stmt, 5, "co_retrieval");
    if (link_id_.step()) sink_ += static_cast<std::size_t>(sqlite3_column_int64(stmt, 0) & 1);
    link_id_.reset();
  }

  sqlite3* db_;
  RawStatement full_text_;
  RawStatement links_from_;
  RawStatement episode_;
  RawStatement access_;
  RawStatement co_update_;
  RawStatement link_insert_;
  RawStatement link_id_;
  RawStatement suppress_;
  std::vector<std::int64_t> hits_;
  std::vector<std::int64_t> neighbours_;
  std::vector<std::int64_t> candidates_;
  std::vector<std::int64_t> results_;
  std::vector<std::string> sessions_;
  std::size_t sink_ = 0;
};

// The floor's connection, with the per-connection settings the engine gives
// its own (the journal mode is stored in the file).
sqlite3* open_raw(const std::string& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail("sqlite3_open_v2: " + std::string(sqlite3_errmsg(raw)));
  }
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    if (sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(std::string(pragma) + ": " + sqlite3_errmsg(raw));
    }
  }
  return raw;
}

// --- The engine --------------------------------------------------------------------

std::size_t engine_query(Connection& db, const std::string& question) {
  tarnu::Query query;
  query.text = question;
  query.max_results = kMaxResults;
  tarnu::Result<std::vector<tarnu::ScoredMemory>> results = tarnu::execute_query(db, query);
  if (!results.has_value()) fail("execute_query: " + results.error().message());
  return results->size();
}

// --- Statement profile -------------------------------------------------------------

// Time per statement text on one connection, from SQLite's profile trace.
struct StatementTime {
  std::size_t runs = 0;
  std::int64_t ns = 0;
};
using Profile = std::map<std::string, StatementTime, std::less<>>;

int record_statement(unsigned type, void* context, void* statement, void* elapsed) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  const std::string_view text = sql == nullptr ? "?" : sql;
  auto& profile = *static_cast<Profile*>(context);
  auto entry = profile.find(text);
  if (entry == profile.end()) entry = profile.emplace(std::string(text), StatementTime{}).first;
  entry->second.runs += 1;
  entry->second.ns += *static_cast<const std::int64_t*>(elapsed);
  return 0;
}

void trace_into(sqlite3* db, Profile* profile) {
  sqlite3_trace_v2(db, profile == nullptr ? 0 : SQLITE_TRACE_PROFILE, profile == nullptr ? nullptr : record_statement,
                   profile);
}

// --- Measuring ---------------------------------------------------------------------

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
  double min = 0;
  double mean = 0;
};

// Nearest-rank percentiles of the samples.
Percentiles percentiles_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  auto rank = [&](double p) {
    const auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(n)));
    return samples[std::clamp<std::size_t>(r, 1, n) - 1];
  };
  double sum = 0;
  for (const double x : samples) sum += x;
  return Percentiles{rank(0.50), rank(0.95), samples.front(), sum / static_cast<double>(n)};
}

struct Cell {
  Layout layout;
  std::size_t turns;
  int queries;
  Percentiles engine;
  Percentiles floor;
  double paired_ratio = 0;  // median over the queries of engine / floor
  int engine_answered = 0;  // queries with at least one result
  int floor_answered = 0;
  Phases phases;
  Profile engine_profile;  // filled with --profile only
  Profile floor_profile;
};

// Runs `queries` questions (after the warm-up) on the engine's copy and the
// floor's copy of one database.
Cell measure(const Dataset& data, const std::vector<MatchTexts>& matches, Layout layout, std::size_t turns,
             const std::string& engine_path, const std::string& floor_path, int queries, bool profile) {
  tarnu::Result<Connection> opened = tarnu::open_db(engine_path);
  if (!opened.has_value()) fail("open_db: " + opened.error().message());
  Connection db = std::move(*opened);
  sqlite3* raw = open_raw(floor_path);

  Cell cell{layout, turns, queries, {}, {}, 0, 0, 0, {}, {}, {}};
  {
    Floor floor(raw);
    const std::size_t count = data.questions.size();
    Phases warm_up;
    for (int q = 0; q < kWarmUpQueries; ++q) {
      engine_query(db, data.questions[static_cast<std::size_t>(q) % count]);
      floor.run(matches[static_cast<std::size_t>(q) % count], warm_up);
    }
    if (profile) {
      trace_into(db.handle(), &cell.engine_profile);
      trace_into(raw, &cell.floor_profile);
    }
    std::vector<double> engine_ms;
    std::vector<double> floor_ms;
    for (int q = 0; q < queries; ++q) {
      const std::size_t index = static_cast<std::size_t>(kWarmUpQueries + q) % count;
      std::size_t engine_results = 0;
      std::size_t floor_results = 0;
      auto engine = [&] {
        engine_ms.push_back(time_ms([&] { engine_results = engine_query(db, data.questions[index]); }));
      };
      auto direct = [&] {
        floor_ms.push_back(time_ms([&] { floor_results = floor.run(matches[index], cell.phases); }));
      };
      if (q % 2 == 0) {
        engine();
        direct();
      } else {
        direct();
        engine();
      }
      cell.engine_answered += engine_results > 0 ? 1 : 0;
      cell.floor_answered += floor_results > 0 ? 1 : 0;
    }
    trace_into(db.handle(), nullptr);
    trace_into(raw, nullptr);
    std::vector<double> ratios(engine_ms.size());
    for (std::size_t i = 0; i < ratios.size(); ++i) ratios[i] = engine_ms[i] / floor_ms[i];
    cell.paired_ratio = percentiles_of(std::move(ratios)).p50;
    cell.engine = percentiles_of(std::move(engine_ms));
    cell.floor = percentiles_of(std::move(floor_ms));
    if (floor.sink() == 0) std::printf("(the floor read nothing)\n");
  }
  sqlite3_close_v2(raw);
  return cell;
}

// --- Output ------------------------------------------------------------------------

void print_table(const std::vector<Cell>& cells) {
  std::printf("\n%-6s %7s %5s  %9s %9s  %9s %9s  %7s %7s  %6s  %9s %9s  %9s %9s  %8s\n", "layout", "turns",
              "qs", "engine50", "engine95", "floor50", "floor95", "ratio50", "ratio95", "paired", "eng min",
              "eng mean", "flr min", "flr mean", "answered");
  for (const Cell& c : cells) {
    std::printf("%-6s %7zu %5d  %9.3f %9.3f  %9.3f %9.3f  %7.2f %7.2f  %6.2f  %9.3f %9.3f  %9.3f %9.3f  %d/%d\n",
                std::string(layout_name(c.layout)).c_str(), c.turns, c.queries, c.engine.p50, c.engine.p95,
                c.floor.p50, c.floor.p95, c.engine.p50 / c.floor.p50, c.engine.p95 / c.floor.p95, c.paired_ratio,
                c.engine.min, c.engine.mean, c.floor.min, c.floor.mean, c.engine_answered, c.floor_answered);
  }
}

void print_phases(const std::vector<Cell>& cells) {
  std::printf("\nwhere the floor's time goes (mean ms per query): full text | links | reads | access | "
              "co-retrieval | suppression; second searches, new links and suppressed rows per query\n");
  for (const Cell& c : cells) {
    const double n = c.queries;
    const Phases& p = c.phases;
    std::printf("%-6s %7zu   %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f   %5.2f %6.1f %9.1f\n",
                std::string(layout_name(c.layout)).c_str(), c.turns, p.full_text_ms / n, p.links_ms / n,
                p.reads_ms / n, p.access_ms / n, p.co_retrieval_ms / n, p.suppression_ms / n,
                static_cast<double>(p.second_searches) / n, static_cast<double>(p.new_links) / n,
                static_cast<double>(p.suppressed_rows) / n);
  }
}

// FTS5 runs statements of its own inside the full-text statement, naming its
// tables as 'main'.'...'; their time is already part of the outer statement.
bool is_nested(std::string_view sql) { return sql.find("'main'.") != std::string_view::npos; }

// The statements that took most of a side's time, per query.
void print_profile(const char* side, const Profile& profile, int queries) {
  std::vector<std::pair<std::string_view, StatementTime>> rows(profile.begin(), profile.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
  std::int64_t total = 0;
  for (const auto& [sql, time] : rows) total += is_nested(sql) ? 0 : time.ns;
  const double n = queries;
  std::printf("  %s: %.3f ms of statements per query\n", side, static_cast<double>(total) / 1e6 / n);
  for (std::size_t i = 0; i < rows.size() && i < 9; ++i) {
    std::string sql(rows[i].first);
    std::replace(sql.begin(), sql.end(), '\n', ' ');
    if (is_nested(sql)) sql = "(inside) " + sql;
    if (sql.size() > 90) sql = sql.substr(0, 87) + "...";
    std::printf("    %8.3f ms %5.1f%% %7.1f runs  %s\n", static_cast<double>(rows[i].second.ns) / 1e6 / n,
                100.0 * static_cast<double>(rows[i].second.ns) / static_cast<double>(std::max<std::int64_t>(total, 1)),
                static_cast<double>(rows[i].second.runs) / n, sql.c_str());
  }
}

void print_profiles(const std::vector<Cell>& cells) {
  for (const Cell& c : cells) {
    std::printf("\nstatement profile, %s %zu turns (per query: ms, share of the side's statement time, runs):\n",
                std::string(layout_name(c.layout)).c_str(), c.turns);
    print_profile("engine", c.engine_profile, c.queries);
    print_profile("floor", c.floor_profile, c.queries);
  }
}

// --- Command line ------------------------------------------------------------------

struct Options {
  std::vector<std::size_t> sizes{10'000, 100'000};
  std::optional<int> queries;  // per cell; by default it falls with the size
  std::vector<Layout> layouts{Layout::kShort, Layout::kLong};
  fs::path data = TARNU_LOCOMO_DIR;
  bool profile = false;  // time every statement through SQLite's profile trace
};

// Queries per cell when not given: enough for a steady p95, few enough that
// the default run stays within a few minutes on two shared cores.
int default_queries(std::size_t turns) { return turns <= 20'000 ? 400 : 150; }

std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

[[noreturn]] void usage(int code) {
  std::printf(
      "usage: tarnu_bench_query [--sizes N,N,...] [--queries N] [--layouts short,long] [--data DIR] [--profile]\n"
      "  --sizes    stored turns of each database, ascending (default 10000,100000)\n"
      "  --queries  timed queries per cell (default 400 up to 20000 turns, 150 above)\n"
      "  --layouts  short (LoCoMo sessions), long (one session), or both (default)\n"
      "  --data     the LoCoMo directory (default %s)\n"
      "  --profile  also print where each side's statement time goes (the trace slows both sides)\n",
      TARNU_LOCOMO_DIR);
  std::exit(code);
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") usage(0);
    if (arg == "--profile") {
      options.profile = true;
      continue;
    }
    if (i + 1 >= argc) usage(1);
    const std::string_view value = argv[++i];
    if (arg == "--sizes") {
      options.sizes.clear();
      for (const std::string_view part : split_commas(value)) {
        const std::optional<std::size_t> size = parse_count(part);
        if (!size.has_value()) usage(1);
        options.sizes.push_back(*size);
      }
      if (!std::is_sorted(options.sizes.begin(), options.sizes.end())) usage(1);
    } else if (arg == "--queries") {
      const std::optional<std::size_t> queries = parse_count(value);
      if (!queries.has_value() || *queries > 1'000'000) usage(1);
      options.queries = static_cast<int>(*queries);
    } else if (arg == "--layouts") {
      options.layouts.clear();
      for (const std::string_view part : split_commas(value)) {
        if (part == "short") {
          options.layouts.push_back(Layout::kShort);
        } else if (part == "long") {
          options.layouts.push_back(Layout::kLong);
        } else {
          usage(1);
        }
      }
    } else if (arg == "--data") {
      options.data = value;
    } else {
      usage(1);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const Dataset data = load_dataset(options.data);
  std::vector<MatchTexts> matches;
  matches.reserve(data.questions.size());
  for (const std::string& question : data.questions) matches.push_back(match_texts(question));

  std::string pattern = (fs::temp_directory_path() / "tarnu_bench_query_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const fs::path dir = pattern;

  std::printf("execute_query beside the raw SQL floor of its statements (SQLCipher build, SQLite %s)\n",
              sqlite3_libversion());
  std::printf("dataset: LoCoMo, %zu conversations, %zu turns, %zu questions (%s), repeated with variation\n",
              data.conversations.size(), data.turns.size(), data.questions.size(), options.data.c_str());
  std::printf("layouts: short = the LoCoMo sessions (%zu of them, ~%zu turns each), long = every turn in one "
              "session\n",
              session_count(data), data.turns.size() / session_count(data));
  std::printf("queries: the questions cycled, %zu results, no embedding, default context; %d warm-up queries\n",
              kMaxResults, kWarmUpQueries);
  std::printf("plain file database in %s, WAL, synchronous NORMAL; engine and floor each on their own copy\n",
              dir.c_str());
  std::printf("ms per query: p50, p95 (nearest rank), min, mean; ratio = engine / floor of the percentiles; "
              "paired = median of the per-query ratios;\nanswered = queries with at least one result, engine/floor\n");
  std::fflush(stdout);

  std::vector<Cell> cells;
  for (const Layout layout : options.layouts) {
    const fs::path base_path = dir / "base.db";
    std::error_code ignored;
    fs::remove(base_path, ignored);
    tarnu::Result<Connection> opened = tarnu::open_db(base_path.string());
    if (!opened.has_value()) fail("open_db: " + opened.error().message());
    Connection base = std::move(*opened);

    std::size_t stored = 0;
    for (const std::size_t size : options.sizes) {
      const double build_ms = time_ms([&] { store_turns(base, data, layout, stored, size); });
      stored = size;
      set_any_word(base, matches);
      const std::string engine_path = (dir / "engine.db").string();
      const std::string floor_path = (dir / "floor.db").string();
      for (const std::string& path : {engine_path, floor_path}) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ignored);
        fs::copy_file(base_path, path);
      }
      const int queries = options.queries.value_or(default_queries(size));
      std::printf("%s %zu turns: stored in %.1f s; timing %d queries...\n", std::string(layout_name(layout)).c_str(),
                  size, build_ms / 1000.0, queries);
      std::fflush(stdout);
      cells.push_back(measure(data, matches, layout, size, engine_path, floor_path, queries, options.profile));
    }
  }
  print_table(cells);
  print_phases(cells);
  if (options.profile) print_profiles(cells);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
