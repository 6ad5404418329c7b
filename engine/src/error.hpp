// The one error type of the engine, and the macros that propagate it.
//
// Every fallible engine function returns Result<T>: its value, or one
// TarnuError. Nothing inside the engine throws.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnu {

class TarnuError {
 public:
  // The variants, in their fixed order.
  enum class Kind {
    // A database failure. Carries the operation text (empty everywhere but a
    // failed COMMIT, which says "commit") and the library's message.
    kDatabase,
    // A single-row lookup by id found nothing. Carries what was looked up,
    // for instance "episode 42".
    kNotFound,
    // An argument that the engine refuses, or a wrong encryption key.
    kInvalidInput,
    // The JSON writer or reader failed.
    kSerialization,
    // The consolidation provider failed; carries its text.
    kProvider,
    // Reserved; no operation raises it.
    kActorDead,
  };

  static TarnuError database(std::string operation, std::string library_message) {
    return TarnuError(Kind::kDatabase, std::move(operation), std::move(library_message));
  }
  static TarnuError not_found(std::string what) { return TarnuError(Kind::kNotFound, {}, std::move(what)); }
  static TarnuError invalid_input(std::string text) {
    return TarnuError(Kind::kInvalidInput, {}, std::move(text));
  }
  static TarnuError serialization(std::string text) {
    return TarnuError(Kind::kSerialization, {}, std::move(text));
  }
  static TarnuError provider(std::string text) { return TarnuError(Kind::kProvider, {}, std::move(text)); }
  static TarnuError actor_dead() { return TarnuError(Kind::kActorDead, {}, {}); }

  Kind kind() const { return kind_; }
  // The operation text of a database error; empty for the other variants.
  const std::string& operation() const { return operation_; }
  // What the variant carries: the library's message of a database error, the
  // looked-up thing of not-found, and the plain text of the others.
  const std::string& detail() const { return detail_; }

  // The display text, for instance "not found: episode 7" or
  // "database error in : database is locked".
  std::string message() const;

  friend bool operator==(const TarnuError&, const TarnuError&) = default;

 private:
  TarnuError(Kind kind, std::string operation, std::string detail)
      : kind_(kind), operation_(std::move(operation)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string operation_;
  std::string detail_;
};

// Every fallible function's result: its value, or one TarnuError. A class of
// its own rather than an alias of std::expected only so that it can be
// [[nodiscard]]: a call whose error is dropped without a word is a warning
// (the build has no warnings). Discard one on purpose with a (void) cast and
// a comment saying why. Everything else is std::expected's.
template <class T>
class [[nodiscard]] Result : public std::expected<T, TarnuError> {
  using Base = std::expected<T, TarnuError>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Copies and moves of every constness. Spelt out because std::expected's
  // constructor from a value would otherwise take a Result<bool> as a bool
  // (it converts to one, by has_value()) wherever it matches better than
  // the implicit copy: from a non-const lvalue or a const rvalue.
  Result(const Result&) = default;
  Result(Result&&) = default;
  Result(Result& other) : Base(static_cast<const Base&>(other)) {}
  Result(const Result&& other) : Base(static_cast<const Base&>(other)) {}
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;
};
using Status = Result<void>;

// Two results compare as std::expected compares them. Without this,
// std::expected's comparison with a value would take the other Result for a
// value of T. Both sides are deduced, so nothing converts into a Result here.
template <class T>
bool operator==(const Result<T>& a, const Result<T>& b) {
  return static_cast<const std::expected<T, TarnuError>&>(a) == static_cast<const std::expected<T, TarnuError>&>(b);
}

// A success value for Status-returning functions: `return ok();`.
inline Status ok() { return {}; }

}  // namespace tarnu

// Propagation. g++ 12's std::expected lacks and_then/transform, and a ladder of
// `if (!r) return std::unexpected(r.error());` hides the logic, so:
//
//   TARNU_TRY(status_expr);              // returns the error, if any
//   TARNU_ASSIGN_OR_RETURN(auto x, expr);  // binds the value or returns the error
//
// Traps: TARNU_ASSIGN_OR_RETURN expands to several statements, so it cannot be
// the lone body of an unbraced if/else; and the left-hand side must not be
// parenthesised. Both macros evaluate `expr` exactly once.
#define TARNU_CONCAT_INNER_(a, b) a##b
#define TARNU_CONCAT_(a, b) TARNU_CONCAT_INNER_(a, b)

#define TARNU_TRY(expr)                                       \
  do {                                                        \
    auto tarnu_try_result_ = (expr);                          \
    if (!tarnu_try_result_.has_value())                       \
      return std::unexpected(std::move(tarnu_try_result_).error()); \
  } while (false)

#define TARNU_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                                   \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define TARNU_ASSIGN_OR_RETURN(lhs, expr) \
  TARNU_ASSIGN_OR_RETURN_IMPL_(TARNU_CONCAT_(tarnu_assign_result_, __LINE__), lhs, expr)
