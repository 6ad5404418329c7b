// The tokenizer of the full-text indexes (FTS5's unicode61 with its default
// options: letters, numbers and private-use characters make tokens, case
// folded, diacritics removed), borrowed from FTS5 so that text split here
// gives exactly the tokens the indexes hold.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

class FtsTokenizer {
 public:
  // Receives each token in text order; the view lasts until the call
  // returns. Returning false stops the tokenizer, which then fails as out of
  // memory (a sink must not throw through the library).
  using Sink = bool (*)(void* context, std::string_view token);
  // Why a text is split: a stored text, or one word of a match expression.
  enum class Purpose { kDocument, kQuery };

  // A tokenizer made through the FTS5 interface of `db`. It keeps no
  // reference to the connection and may outlive it.
  static Result<FtsTokenizer> create(Connection& db);

  ~FtsTokenizer();
  FtsTokenizer(FtsTokenizer&&) noexcept;
  FtsTokenizer& operator=(FtsTokenizer&&) noexcept;

  // Hands every token of `text` to `sink`. Fails as the tokenizer fails (out
  // of memory), or when the sink stops it.
  Status tokenize(std::string_view text, Purpose purpose, Sink sink, void* context) const;

  // Appends every token of `text` to `tokens`, in text order. Fails as
  // tokenize() does; memory running out is its out-of-memory failure.
  Status append_tokens(std::string_view text, Purpose purpose, std::vector<std::string>& tokens) const;

 private:
  struct Handle;
  explicit FtsTokenizer(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace tarnu
