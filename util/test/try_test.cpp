/*
 * Checks that the TRY macros hand on a value or return the error from the enclosing function, and
 * that chain_of builds a chain from an error and its causes. The helper combine calls make and
 * check through the macros, its two flags choose the step that fails, and the test compares the
 * value or error text that comes out.
 */
#include "util/error.h"
#include "util/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct TestError {
  std::string text;
  std::vector<std::string> below;
  int kind() const { return 0; }
  std::string to_string() const { return text; }
  std::vector<std::string> causes() const { return below; }
};

std::expected<std::unique_ptr<int>, TestError> make(bool ok) {
  if (!ok) {
    return std::unexpected(TestError{"no value", {}});
  }
  return std::make_unique<int>(7);
}

std::expected<void, TestError> check(bool ok) {
  if (!ok) {
    return std::unexpected(TestError{"check failed", {}});
  }
  return {};
}

// Move-only values pass through; the first failure ends the function with that error.
std::expected<int, TestError> combine(bool make_ok, bool check_ok) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
  auto p = TRY(make(make_ok));
  TRY(check(check_ok));
  TRY_ASSIGN(auto q, make(true));
  // Both pointers hold the 7 from make, so success gives 14.
  return *p + *q;
}

TEST(UtilTry, PassesValuesAndTheFirstError) {
  struct Case {
    bool make_ok, check_ok;
    std::string error; // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {true, true, ""}, {false, true, "no value"}, {true, false, "check failed"}}) {
    auto r = combine(c.make_ok, c.check_ok);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 14);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(UtilError, ChainOfPutsTheErrorAboveItsCauses) {
  EXPECT_EQ(util::chain_of(TestError{"top", {}}).report(), "top");
  EXPECT_EQ(util::chain_of(TestError{"top", {"middle", "root"}}).to_string(), "top: middle: root");
}

} // namespace
