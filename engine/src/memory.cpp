#include "engine/src/memory.hpp"

#include <string.h>

#include <string>

#include "engine/src/backup.hpp"
#include "engine/src/output_path.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/copies/text_index.hpp"
#include "engine/src/copies/vector_index.hpp"

namespace tarnu {

// A passphrase kept for the memory's life: its bytes are overwritten before
// the memory they sit in is given back.
class SecretText {
 public:
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { explicit_bzero(text_.data(), text_.size()); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

Tarnu::Tarnu(Connection db)
    : db_(std::move(db)),
      vector_index_(std::make_unique<VectorIndex>()),
      text_index_(std::make_unique<TextIndex>()) {}
Tarnu::Tarnu(Tarnu&&) noexcept = default;
Tarnu& Tarnu::operator=(Tarnu&&) noexcept = default;
Tarnu::~Tarnu() = default;

void Tarnu::set_vector_cache_budget(std::size_t bytes) { vector_index_->set_budget(bytes); }
std::size_t Tarnu::vector_cache_budget() const { return vector_index_->budget(); }

Result<Tarnu> Tarnu::open(std::string_view path) {
  TARNU_ASSIGN_OR_RETURN(Connection db, open_db(path));
  return Tarnu(std::move(db));
}

Result<Tarnu> Tarnu::open_in_memory() {
  TARNU_ASSIGN_OR_RETURN(Connection db, open_memory_db());
  return Tarnu(std::move(db));
}

Result<Tarnu> Tarnu::open_encrypted(std::string_view path, std::string_view key) {
  TARNU_ASSIGN_OR_RETURN(Connection db, Connection::open(path));
  // Handed over as bytes: no statement text ever holds the key.
  TARNU_TRY(db.key(key));
  // The key is only checked when a page is read.
  if (!db.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master").has_value()) {
    return std::unexpected(TarnuError::invalid_input(std::string(kWrongKeyMessage)));
  }
  TARNU_TRY(init_db(db));
  Tarnu memory(std::move(db));
  memory.key_ = std::make_unique<SecretText>(key);
  return memory;
}

Status Tarnu::rekey(std::string_view new_key) {
  // SQLCipher refuses to rekey a plain database, so only an encrypted one
  // (opened with its key) gets this far.
  TARNU_TRY(db_.rekey(new_key));
  key_ = std::make_unique<SecretText>(new_key);
  return ok();
}

Status Tarnu::backup(std::string_view path, std::optional<std::string_view> new_key) {
  std::optional<std::string_view> key;
  if (key_ != nullptr) key = key_->view();
  return backup_database(db_, key, path, new_key);
}

Status Tarnu::check_output_path(std::string_view path, std::string_view what) const {
  return tarnu::check_output_path(db_.filename(), path, what);
}

}  // namespace tarnu
