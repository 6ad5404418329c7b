/*
 * Checks the text that each kind of TarnuError renders as its message, using a parameterised suite
 * whose cases pair a constructed error with the exact string expected. It also checks that
 * Result<bool> keeps the error or value it holds through copies and comparisons instead of
 * collapsing through its bool conversion.
 */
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

// Prints only the expected text for each case, so a failing parameter is reported by its message
// and not by gtest's byte dump of the struct.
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

// A Result<bool> converts to bool (by has_value()); copied or compared in any
// form, it must stay the result it was, never become a value of true or false.
TEST(ResultTest, CopiesAndComparisonsKeepTheResult) {
  const TarnuError error = TarnuError::invalid_input("x");
  Result<bool> failed = std::unexpected(error);
  Result<bool> holds_false = false;
  const Result<bool> const_failed = failed;
  Result<bool> from_lvalue(failed);
  Result<bool> from_braces{failed};
  // Moving a const object yields a const rvalue, which binds to the copy constructor; the copy
  // must still carry the error and not a converted bool.
  Result<bool> from_const_rvalue(std::move(const_failed));
  Result<bool> copy_of_false(holds_false);
  for (const Result<bool>* copy : {&from_lvalue, &from_braces, &from_const_rvalue}) {
    ASSERT_FALSE(copy->has_value());
    EXPECT_EQ(copy->error(), error);
  }
  ASSERT_TRUE(copy_of_false.has_value());
  EXPECT_FALSE(*copy_of_false);
  EXPECT_EQ(from_lvalue, failed);
  // A failed result and one holding false both convert to false, yet they must compare unequal.
  EXPECT_FALSE(failed == holds_false);
  EXPECT_TRUE(holds_false == false);
  // ok() must equal a default-constructed Status.
  EXPECT_EQ(ok(), Status());
}

}  // namespace
}  // namespace tarnu
