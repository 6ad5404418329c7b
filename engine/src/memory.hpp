// The memory object: one open database, exclusively owned. Everything else in
// the engine reaches the database through it.
//
// Read this page first. A memory is used through five managers, light views
// made on the spot over a Tarnu (`Episodes(memory).store(turn)`); every
// Python method of the binding is one manager operation:
//
//   Episodes   (managers/episodes.hpp)   store one turn or many, read turns
//              by session, by id, and those not yet consolidated.
//   Knowledge  (managers/knowledge.hpp)  the query (hybrid retrieval, fused
//              and reranked, learning from what it returns), the distilled
//              knowledge by filter, its source turns, counts by type.
//   Graph      (managers/graph.hpp)      links: the strongest, the N
//              strongest, a node's neighbours to a depth.
//   Lifecycle  (managers/lifecycle.hpp)  consolidate, transform, forget,
//              dream, and reembed after a change of model.
//   Admin      (managers/admin.hpp)      status, purges and deletes, lookups
//              (categories, preferences, impressions, backlog, a node's
//              text), and the files: rekey, backup, export, import, the
//              check of an output path, the vector copy's budget.
//
// Below them, layer by layer (scripts/check_layers.py keeps each file to
// its own layer and those below): processes (retrieval/, lifecycle/,
// transfer/), the in-memory copies of tables (copies/), the stores of the
// tables (store/), the link table and activation (graph/), and the base:
// the connection (db.hpp), errors, plain types (types.hpp), text/ and
// kernel/.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/hooks.hpp"

namespace tarnu {

class TextIndex;
class VectorIndex;
class SecretText;

// The text of the invalid-input error for a key that does not open the file.
inline constexpr std::string_view kWrongKeyMessage = "wrong encryption key or not an encrypted database";

class Tarnu {
 public:
  // Opens or creates the database file at `path` (see open_db).
  static Result<Tarnu> open(std::string_view path);
  // A private in-memory database.
  static Result<Tarnu> open_in_memory();
  // Opens or creates an encrypted database with the passphrase `key`, which
  // goes through SQLCipher's default key derivation and settings. A key that
  // does not read the file (or a plain file) fails with the invalid-input
  // error kWrongKeyMessage.
  static Result<Tarnu> open_encrypted(std::string_view path, std::string_view key);

  Tarnu(Tarnu&&) noexcept;
  Tarnu& operator=(Tarnu&&) noexcept;
  ~Tarnu();

  // Re-encrypts the database with `new_key`.
  Status rekey(std::string_view new_key);

  // Writes a consistent copy of the database to the file `path` while the
  // memory stays in use (backup_database, backup.hpp): under the memory's
  // own passphrase, or under `new_key` when one is given.
  Status backup(std::string_view path, std::optional<std::string_view> new_key);

  // Refuses `path` as the destination of a file written beside this memory
  // (check_output_path, output_path.hpp): its own file or one of its
  // companions by any spelling, or another database's companion name.
  Status check_output_path(std::string_view path, std::string_view what) const;

  Connection& db() { return db_; }

  // The optional components; both absent after opening. Installing replaces
  // (and destroys) what was installed before; null removes it.
  void set_embedding_provider(std::unique_ptr<EmbeddingProvider> provider) { provider_ = std::move(provider); }
  void set_hooks(std::unique_ptr<MemoryHooks> hooks) { hooks_ = std::move(hooks); }
  EmbeddingProvider* embedding_provider() { return provider_.get(); }
  MemoryHooks* hooks() { return hooks_.get(); }

  // The in-memory copy of the embeddings through which queries search
  // vectors (see VectorIndex).
  VectorIndex& vector_index() { return *vector_index_; }
  // The in-memory copy of the turns' full-text index through which queries
  // rank turns by their words (see TextIndex).
  TextIndex& text_index() { return *text_index_; }
  // The bytes that copy may hold, kDefaultVectorCacheBudget after opening;
  // beyond it queries scan the table. 0 turns the copy off.
  void set_vector_cache_budget(std::size_t bytes);
  std::size_t vector_cache_budget() const;

  // Whether a turn stored without naming the turn it follows is linked to
  // the latest earlier turn of its session (Episodes::store); off after
  // opening.
  void set_link_turns(bool link) { link_turns_ = link; }
  bool link_turns() const { return link_turns_; }

  // Whether a lifecycle run is calling this memory's consolidation provider
  // right now. The provider runs with no transaction open, so nothing else
  // stops it from starting another run on the same memory from inside its
  // own call; the Lifecycle manager refuses that run with this flag.
  bool provider_running() const { return provider_running_; }
  void set_provider_running(bool running) { provider_running_ = running; }

 private:
  explicit Tarnu(Connection db);

  // Declared first, so destroyed last: the components go while the
  // connection is still open.
  Connection db_;
  std::unique_ptr<EmbeddingProvider> provider_;
  std::unique_ptr<MemoryHooks> hooks_;
  // Behind a pointer, so that its address stays put when the memory object
  // moves.
  std::unique_ptr<VectorIndex> vector_index_;
  std::unique_ptr<TextIndex> text_index_;
  bool provider_running_ = false;
  bool link_turns_ = false;
  // The passphrase the database was opened or last rekeyed with; null for a
  // plain memory. A copy taken by backup() is written under it. Held on the
  // heap, so moving the memory copies no key bytes, and wiped when released.
  std::unique_ptr<SecretText> key_;
};

}  // namespace tarnu
