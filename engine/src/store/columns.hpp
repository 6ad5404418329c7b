// How the stores read the enumerations they keep as text. A stored text that
// names no member is not an error: a row written by another program, or by a
// later version, still reads, with the member below standing in.
#pragma once

#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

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

}  // namespace tarnu
