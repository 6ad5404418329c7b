// What the stores share in reading rows: the enumerations they keep as text,
// and the not-found rule of a lookup by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// A stored enumeration text that names no member is not an error: a row
// written by another program, or by a later version, still reads, with the
// member below standing in.

// An unknown role reads as the user's.
inline Role from_column_text(std::string_view text, ColumnTag<Role>) {
  return from_str<Role>(text).value_or(Role::kUser);
}

// An unknown node type reads as a fact.
inline SemanticType from_column_text(std::string_view text, ColumnTag<SemanticType>) {
  return from_str<SemanticType>(text).value_or(SemanticType::kFact);
}

// An unknown link type reads as a co-retrieval link.
inline LinkType from_column_text(std::string_view text, ColumnTag<LinkType>) {
  return from_str<LinkType>(text).value_or(LinkType::kCoRetrieval);
}

// The row a lookup by id found, or, when it found none, the not-found error
// "{what} {id}" (displayed "not found: episode 42"). Other failures, a row
// that cannot be read among them, pass through as they are.
template <class T>
Result<T> found_by_id(Result<std::optional<T>> row, std::string_view what, std::int64_t id) {
  if (!row.has_value()) return std::unexpected(std::move(row).error());
  if (!row->has_value()) return std::unexpected(TarnuError::not_found(std::string(what) + " " + std::to_string(id)));
  return std::move(**row);
}

}  // namespace tarnu
