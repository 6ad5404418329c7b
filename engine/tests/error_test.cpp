#include "engine/src/error.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarnu {
namespace {

struct DisplayCase {
  TarnuError error;
  std::string text;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.text; }

class ErrorDisplayTest : public testing::TestWithParam<DisplayCase> {};

TEST_P(ErrorDisplayTest, Message) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorDisplayTest,
    testing::Values(
        // Every database failure but a COMMIT carries the empty operation text.
        DisplayCase{TarnuError::database("", "database is locked"), "database error in : database is locked"},
        DisplayCase{TarnuError::database("commit", "FOREIGN KEY constraint failed"),
                    "database error in commit: FOREIGN KEY constraint failed"},
        DisplayCase{TarnuError::not_found("episode 7"), "not found: episode 7"},
        DisplayCase{TarnuError::invalid_input("wrong encryption key or not an encrypted database"),
                    "invalid input: wrong encryption key or not an encrypted database"},
        DisplayCase{TarnuError::serialization("bad value"), "serialization error: bad value"},
        DisplayCase{TarnuError::provider("extract_knowledge failed"), "provider error: extract_knowledge failed"},
        DisplayCase{TarnuError::actor_dead(), "actor dead: message channel closed"}));

}  // namespace
}  // namespace tarnu
