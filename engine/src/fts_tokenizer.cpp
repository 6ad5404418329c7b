/*
 * Borrows FTS5's unicode61 tokenizer from a connection and runs it over caller text. create looks
 * up the tokenizer's module through the connection's FTS5 interface, makes one instance with no
 * arguments, and keeps both in a Handle. tokenize packs the caller's sink and context into a
 * SinkCall, which forward_token unpacks for every token. append_tokens is tokenize with a sink
 * that collects the tokens into a vector.
 */
#include "engine/src/fts_tokenizer.hpp"

#include <limits>
#include <new>
#include <utility>

#include "engine/src/fts_api.hpp"

namespace tarnu {

// The tokenizer's module (its functions) and the instance they work on.
struct FtsTokenizer::Handle {
  fts5_tokenizer module{};
  Fts5Tokenizer* instance = nullptr;
  // xDelete runs only when xCreate filled in the instance, so a Handle dropped after a failed
  // create calls nothing.
  ~Handle() {
    if (instance != nullptr) module.xDelete(instance);
  }
};

namespace {

// The indexes are created without a tokenize option, which means this one
// with no arguments.
constexpr char kTokenizerName[] = "unicode61";

struct SinkCall {
  FtsTokenizer::Sink sink;
  void* context;
};

int forward_token(void* call, int /*flags*/, const char* token, int length, int /*start*/, int /*end*/) {
  const auto* target = static_cast<const SinkCall*>(call);
  // A false from the sink becomes SQLITE_NOMEM, which stops xTokenize and comes back as tokenize's
  // failure.
  return target->sink(target->context, std::string_view(token, static_cast<std::size_t>(length))) ? SQLITE_OK
                                                                                                 : SQLITE_NOMEM;
}

}  // namespace

Result<FtsTokenizer> FtsTokenizer::create(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(fts5_api* const api, fts5_interface(db));
  auto handle = std::make_unique<Handle>();
  void* user_data = nullptr;
  TARNU_TRY(fts_status(api->xFindTokenizer(api, kTokenizerName, &user_data, &handle->module)));
  TARNU_TRY(fts_status(handle->module.xCreate(user_data, nullptr, 0, &handle->instance)));
  return FtsTokenizer(std::move(handle));
}

FtsTokenizer::FtsTokenizer(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FtsTokenizer::~FtsTokenizer() = default;
FtsTokenizer::FtsTokenizer(FtsTokenizer&&) noexcept = default;
FtsTokenizer& FtsTokenizer::operator=(FtsTokenizer&&) noexcept = default;

Status FtsTokenizer::tokenize(std::string_view text, Purpose purpose, Sink sink, void* context) const {
  // xTokenize takes the length as an int, so longer text is refused before the cast below.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(TarnuError::invalid_input("a text too long to tokenize"));
  }
  SinkCall call{sink, context};
  const int flags = purpose == Purpose::kDocument ? FTS5_TOKENIZE_DOCUMENT : FTS5_TOKENIZE_QUERY;
  return fts_status(handle_->module.xTokenize(handle_->instance, &call, flags, text.data(),
                                             static_cast<int>(text.size()), forward_token));
}

Status FtsTokenizer::append_tokens(std::string_view text, Purpose purpose, std::vector<std::string>& tokens) const {
  // Captures nothing, so it converts to the Sink function pointer; catching bad_alloc keeps an
  // exception from unwinding through the library.
  const Sink append = [](void* list, std::string_view token) {
    try {
      static_cast<std::vector<std::string>*>(list)->emplace_back(token);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  return tokenize(text, purpose, append, &tokens);
}

}  // namespace tarnu
