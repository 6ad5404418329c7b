/*
 * Builds a TarnuError's display text: a fixed label for its kind, followed by the detail it
 * carries.
 */
#include "engine/src/error.hpp"

namespace tarnu {

std::string TarnuError::message() const {
  switch (kind_) {
    case Kind::kDatabase:
      return "database error in " + operation_ + ": " + detail_;
    case Kind::kNotFound:
      return "not found: " + detail_;
    case Kind::kInvalidInput:
      return "invalid input: " + detail_;
    case Kind::kSerialization:
      return "serialization error: " + detail_;
    case Kind::kProvider:
      return "provider error: " + detail_;
    case Kind::kActorDead:
      // The text is fixed, so any detail is not shown.
      return "actor dead: message channel closed";
  }
  // Reached only when kind_ holds no listed enumerator.
  return {};
}

}  // namespace tarnu
