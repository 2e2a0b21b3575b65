#include <gtest/gtest.h>

#include "server/security/detail/strict_json.h"

namespace {

namespace detail = server::security::detail;

// What each typed read of a member says: the value, or the error naming the key and the type.
TEST(SecurityStrictJson, TypedMembersNameTheKeyAndTheExpectedType) {
  const auto doc = detail::parse_strict(R"({"s": "x", "u": 7, "n": -7, "b": true, "f": 1.5})");
  ASSERT_TRUE(doc) << doc.error();

  EXPECT_EQ(detail::string_member(*doc, "s"), "x");
  EXPECT_EQ(detail::u64_member(*doc, "u"), 7U);
  EXPECT_EQ(detail::bool_member(*doc, "b"), true);

  auto error = [](const auto& read) { return read ? std::string("<read>") : read.error(); };
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  };
  const Case cases[] = {
      {"string from number", error(detail::string_member(*doc, "u")),
       R"(invalid type for "u": expected a string)"},
      {"u64 from negative", error(detail::u64_member(*doc, "n")),
       R"(invalid type for "n": expected an unsigned 64-bit integer)"},
      {"u64 from fraction", error(detail::u64_member(*doc, "f")),
       R"(invalid type for "f": expected an unsigned 64-bit integer)"},
      {"bool from string", error(detail::bool_member(*doc, "s")),
       R"(invalid type for "s": expected a boolean)"},
      {"missing", error(detail::bool_member(*doc, "x")), R"(missing field "x")"},
      {"not an object", error(detail::string_member(nlohmann::json::array(), "s")),
       "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, c.expected) << c.name;
  }
}

} // namespace
