/*
 * Pins how registry JSON is read, written and searched, and how its errors are worded. Small
 * builders make an input text or the matching record, and two parameterised tests compare them:
 * rejected inputs by message and position, accepted ones by equality of the whole index. The
 * writer tests go the other way, from records to text and back. Most builders start from the same
 * minimal agent, whose JSON form and record form must be kept in step.
 */
#include "registry/index.h"
#include "registry/install.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace registry {
namespace {

// Every error of this module can be reported with its causes by the shared code.
static_assert(util::Error<RegistryError>);
static_assert(util::Error<install::InstallError>);

// Wraps one agent object in a minimal index document.
std::string doc_with_agent(const std::string& agent) {
  // The text before the agent is 25 characters long, so a column in the expected errors is 25 plus
  // the place within the agent. In {"id":"a","authors":null} the null ends at character 24, which
  // gives column 49.
  return R"({"version":"1","agents":[)" + agent + "]}";
}

// The same agent as minimal_agent() builds. Its 55 characters also count in the column of
// agent_without_id_fails_whole_read: 25 + 55 + 1 for the comma + 44 for the second agent is 125,
// so a change here moves that number.
const std::string kMinimalAgent = R"({"id":"a","name":"A","version":"1.0","description":"d"})";

struct BadCase {
  const char* name;
  std::string input;
  std::string error; // full display text, position included
};
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryReaderRejects : public ::testing::TestWithParam<BadCase> {};

// Feeds the same input to both entry points and wants equal errors, so the slice form and the text
// form cannot drift apart in wording or position.
TEST_P(RegistryReaderRejects, WithMessageAndPosition) {
  const BadCase& c = GetParam();
  auto result = RegistryIndex::from_json_slice(c.input);
  // Must stop the test here, because error() may not be asked of a result that holds a value.
  ASSERT_FALSE(result.has_value()) << c.name;
  EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  // Both entry points read alike.
  auto as_text = RegistryIndex::from_json_str(c.input);
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error(), result.error());
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryReaderRejects,
    ::testing::Values(
        BadCase{"no_agents", R"({"version":"1"})", "missing field `agents` at line 1 column 15"},
        BadCase{"no_version", R"({"agents":[]})", "missing field `version` at line 1 column 13"},
        BadCase{"agent_without_id_fails_whole_read",
                R"({"version":"1","agents":[)" + kMinimalAgent +
                    R"(,{"name":"B","version":"1","description":"d"}]})",
                "missing field `id` at line 1 column 125"},
        BadCase{"upper_case_ID_is_an_unknown_key",
                doc_with_agent(R"({"ID":"a","name":"A","version":"1","description":"d"})"),
                "missing field `id` at line 1 column 78"},
        BadCase{"authors_null", doc_with_agent(R"({"id":"a","authors":null})"),
                "invalid type: null, expected a sequence at line 1 column 49"},
        BadCase{"distribution_null", doc_with_agent(R"({"id":"a","distribution":null})"),
                "invalid type: null, expected struct Distribution at line 1 column 54"},
        BadCase{"required_text_null", doc_with_agent(R"({"id":null})"),
                "invalid type: null, expected a string at line 1 column 35"},
        BadCase{"env_null",
                doc_with_agent(R"({"id":"a","distribution":{"npx":{"package":"p","env":null}}})"),
                "invalid type: null, expected a map at line 1 column 82"},
        BadCase{"index_version_number", R"({"version": 1, "agents": []})",
                "invalid type: integer `1`, expected a string at line 1 column 13"},
        BadCase{"float_version", R"({"version": -1.5e3})",
                "invalid type: floating point `-1.5e3`, expected a string at line 1 column 18"},
        BadCase{"agents_is_a_map", R"({"version":"1","agents":{}})",
                "invalid type: map, expected a sequence at line 1 column 25"},
        BadCase{"agent_is_a_string", R"({"version":"1","agents":["x"]})",
                "invalid type: string \"x\", expected struct Agent at line 1 column 28"},
        BadCase{"root_is_an_array", "[]",
                "invalid type: sequence, expected struct RegistryIndex at line 1 column 1"},
        BadCase{"author_not_a_string", doc_with_agent(R"({"id":"a","authors":["x",true]})"),
                "invalid type: boolean `true`, expected a string at line 1 column 54"},
        BadCase{"binary_target_is_a_list",
                doc_with_agent(R"({"id":"a","distribution":{"binary":{"linux-x86_64":[]}}})"),
                "invalid type: sequence, expected struct BinaryTarget at line 1 column 77"},
        BadCase{"package_is_a_number", doc_with_agent(R"({"id":"a","distribution":{"uvx":7}})"),
                "invalid type: integer `7`, expected struct PackageDistribution at line 1 "
                "column 58"},
        BadCase{"binary_without_cmd",
                doc_with_agent(R"({"id":"a","distribution":{"binary":{"k":{"archive":"u.zip"}}}})"),
                "missing field `cmd` at line 1 column 84"},
        BadCase{"package_without_package",
                doc_with_agent(R"({"id":"a","distribution":{"npx":{"args":[]}}})"),
                "missing field `package` at line 1 column 68"},
        BadCase{"duplicate_field", doc_with_agent(R"({"id":"a","name":"A","name":"B"})"),
                "duplicate field `name` at line 1 column 52"},
        BadCase{"duplicate_after_null",
                doc_with_agent(R"({"id":"a","license":null,"license":"MIT"})"),
                "duplicate field `license` at line 1 column 59"},
        BadCase{"duplicate_in_index", R"({"version":"1","version":"2","agents":[]})",
                "duplicate field `version` at line 1 column 24"},
        BadCase{"second_value_after_root", R"({"version":"1","agents":[]} {})",
                "trailing characters at line 1 column 29"},
        BadCase{"not_utf8_in_name", doc_with_agent("{\"id\":\"a\",\"name\":\"x\xff\"}"),
                "invalid unicode code point at line 1 column 45"},
        BadCase{"overlong_utf8", doc_with_agent("{\"id\":\"\xc0\xaf\"}"),
                "invalid unicode code point at line 1 column 33"},
        BadCase{"empty_input", "", "EOF while parsing a value at line 1 column 0"},
        BadCase{"whitespace_only", " \n\t ", "EOF while parsing a value at line 2 column 2"},
        BadCase{"html_page", "<html>404</html>", "expected value at line 1 column 1"},
        BadCase{"position_on_later_line", "{\n  \"version\": 1,\n  \"agents\": []\n}",
                "invalid type: integer `1`, expected a string at line 2 column 14"},
        BadCase{"unterminated_string", R"({"version":"1)",
                "EOF while parsing a string at line 1 column 13"},
        BadCase{"control_char_in_string", "{\"version\":\"a\tb\"}",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 14"},
        BadCase{"bad_escape", R"({"version":"\q"})", "invalid escape at line 1 column 14"},
        BadCase{"lone_surrogate", R"({"version":"\ud800x"})",
                "lone leading surrogate in hex escape at line 1 column 18"},
        BadCase{"trailing_comma", R"({"version":"1","agents":[],})",
                "trailing comma at line 1 column 28"},
        BadCase{"missing_colon", R"({"version" "1"})", "expected `:` at line 1 column 12"},
        BadCase{"trailing_comma_in_list", R"({"x":[1,],"version":"1","agents":[]})",
                "trailing comma at line 1 column 9"},
        BadCase{"eof_after_comma_in_list", R"({"x":[1,)",
                "EOF while parsing a value at line 1 column 8"},
        BadCase{"eof_in_list", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        BadCase{"list_missing_comma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        BadCase{"eof_after_comma_in_object", R"({"version":"1",)",
                "EOF while parsing a value at line 1 column 15"},
        BadCase{"eof_in_object", R"({"version":"1")",
                "EOF while parsing an object at line 1 column 14"},
        BadCase{"leading_zero", R"({"x":01,"version":"1","agents":[]})",
                "expected `,` or `}` at line 1 column 7"},
        BadCase{"bad_literal_in_unknown_key", R"({"x":nul,"version":"1","agents":[]})",
                "expected ident at line 1 column 9"},
        BadCase{"deep_nesting_in_unknown_key",
                R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
                "recursion limit exceeded at line 1 column 133"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GoodCase {
  const char* name;
  std::string input;
  // Compared as a whole, so a field that is filled by mistake fails the case just like one that is
  // lost.
  RegistryIndex expected;
};
void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << c.name;
}

// Has the same values as kMinimalAgent and leaves all other fields at their defaults, which is
// what the reader must yield for absent keys.
Agent minimal_agent() {
  Agent a;
  a.id = "a";
  a.name = "A";
  a.version = "1.0";
  a.description = "d";
  return a;
}

// The default version "1" is the one doc_with_agent writes, so cases built on that need not name
// it.
RegistryIndex index_of(std::vector<Agent> agents, std::string version = "1") {
  RegistryIndex index;
  index.version = std::move(version);
  index.agents = std::move(agents);
  return index;
}

// States an expected agent as its difference from the minimal one; the edit works on a fresh copy,
// so cases do not affect one another.
Agent with(std::function<void(Agent&)> edit) {
  Agent a = minimal_agent();
  edit(a);
  return a;
}

// The fixed part ends in a comma, so extra must hold at least one member and no trailing comma. An
// empty string would give invalid JSON.
std::string agent_plus(const std::string& extra) {
  return doc_with_agent(R"({"id":"a","name":"A","version":"1.0","description":"d",)" + extra + "}");
}

class RegistryReaderAccepts : public ::testing::TestWithParam<GoodCase> {};

// A case passes only if the read succeeds and the records are equal, so both the accepted syntax
// and the decoded values are covered.
TEST_P(RegistryReaderAccepts, AndYieldsTheRecords) {
  const GoodCase& c = GetParam();
  auto result = RegistryIndex::from_json_slice(c.input);
  ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
  EXPECT_EQ(*result, c.expected) << c.name;
}

// Null stands for absent in the optional texts and in npx and uvx, unlike authors or distribution,
// where the rejecting cases above expect an error. Repeated keys differ in the same way: in a map
// such as binary or env the later value wins, while a repeated field of a record is refused.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryReaderAccepts,
    ::testing::Values(
        GoodCase{"empty_agent_list", R"({"version":"2025","agents":[]})", index_of({}, "2025")},
        GoodCase{"whitespace_around_everything",
                 " \r\n{ \"agents\" : [ ] ,\t\"version\":\"1\" }\n\n", index_of({})},
        GoodCase{"agent_without_distribution", doc_with_agent(kMinimalAgent),
                 index_of({minimal_agent()})},
        GoodCase{"unknown_keys_of_any_shape_skipped",
                 agent_plus(R"("extra":{"a":[1,2.5e-3,{"b":null}],"c":true},"more":[[]],)"
                            R"("n":-0,"s":"\u00e9\ud83d\ude00")"),
                 index_of({minimal_agent()})},
        GoodCase{"null_optionals_are_absent",
                 agent_plus(R"("repository":null,"website":null,"license":null,"icon":null,)"
                            R"("distribution":{"npx":null,"uvx":null})"),
                 index_of({minimal_agent()})},
        GoodCase{"empty_distribution_object", agent_plus(R"("distribution":{})"),
                 index_of({minimal_agent()})},
        GoodCase{"repeated_platform_key_keeps_the_later",
                 agent_plus(R"("distribution":{"binary":{"k":{"archive":"1.zip","cmd":"a"},)"
                            R"("k":{"archive":"2.zip","cmd":"b"}}})"),
                 index_of({with([](Agent& a) {
                   // The second "k" replaces the whole target and is not merged with the first, so
                   // both the archive and the command are the later ones.
                   a.distribution.binary["k"] = BinaryTarget{"2.zip", "b", {}, {}, {}};
                 })})},
        GoodCase{"repeated_env_key_keeps_the_later",
                 agent_plus(R"("distribution":{"npx":{"package":"p","env":{"A":"1","A":"2"}}})"),
                 index_of({with([](Agent& a) {
                   a.distribution.npx = PackageDistribution{"p", {}, {{"A", "2"}}};
                 })})},
        GoodCase{"escapes_decoded",
                 agent_plus(R"("authors":["q\"b\\s\/\b\f\n\r\t","\u00e9\ud83d\ude00\u0000"])"),
                 index_of({with([](Agent& a) {
                   a.authors = {"q\"b\\s/\b\f\n\r\t",
                                std::string("\xc3\xa9\xf0\x9f\x98\x80") + std::string(1, '\0')};
                 })})},
        GoodCase{"sha256_read",
                 agent_plus(R"("distribution":{"binary":{"k":{"archive":"u",)"
                            R"("cmd":"c","sha256":"ab12"}}})"),
                 index_of({with([](Agent& a) {
                   a.distribution.binary["k"] = BinaryTarget{"u", "c", {}, {}, "ab12"};
                 })})}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills each kind of field at least once for the round trip: quotes, backslashes, control
// characters, text outside ASCII, two platforms, and both a present and an absent checksum. The
// second agent has no distribution at all.
RegistryIndex full_index() {
  Agent a = minimal_agent();
  a.repository = "https://example.invalid/repo";
  // Present but empty, which is not the same as absent: a writer that dropped empty texts would
  // make the round trip fail.
  a.website = "";
  a.authors = {"Ann", "Bo \"the\" \\ coder", "\xc3\xa9t\xc3\xa9"};
  a.license = "MIT";
  a.icon = "https://example.invalid/icon.svg";
  a.distribution.binary["darwin-aarch64"] =
      BinaryTarget{"https://example.invalid/a.tar.gz", "./a", {"--acp"}, {{"K", "V"}}, "00ff"};
  a.distribution.binary["linux-x86_64"] =
      BinaryTarget{"https://example.invalid/a.zip", "bin/a", {}, {}, std::nullopt};
  a.distribution.npx = PackageDistribution{"@s/a@1.2.3", {"x", "y"}, {{"A", "1"}, {"B", "\n"}}};
  a.distribution.uvx = PackageDistribution{"tool==0.4", {}, {}};
  Agent b = minimal_agent();
  b.id = "b";
  // The space after \x1f also ends the escape, since a hex escape takes in as many hex digits as
  // follow it.
  b.description = std::string("ctl \x01\x1f end");
  return index_of({a, b});
}

// Equality of the records shows that nothing is lost, and writing the result again shows that the
// output is stable. Neither check pins the layout, which the next test does.
TEST(RegistryWriter, RoundTripKeepsEveryField) {
  const RegistryIndex index = full_index();
  const std::string written = index.to_json_pretty();
  auto back = RegistryIndex::from_json_str(written);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, index);
  EXPECT_EQ(back->to_json_pretty(), written);
}

// Shows what the writer leaves out. Absent optional texts and the empty args and env of a package
// get no key, while an empty authors list and an empty distribution are still written, as [] and
// {}.
TEST(RegistryWriter, LayoutOmissionsAndEscapes) {
  Agent a = minimal_agent();
  a.description = "tab\there \x01 / \xc3\xa9";
  a.distribution.npx = PackageDistribution{"p", {}, {}};
  Agent b = minimal_agent();
  b.id = "b";
  b.authors = {"x"};
  // The literal is compared byte for byte, so its indentation is part of the test and must not be
  // reformatted. It is broken around the accented letter because a raw string would not turn
  // \xc3\xa9 into bytes.
  const std::string expected = R"({
  "version": "1",
  "agents": [
    {
      "id": "a",
      "name": "A",
      "version": "1.0",
      "description": "tab\there \u0001 / )"
                               "\xc3\xa9"
                               R"(",
      "authors": [],
      "distribution": {
        "npx": {
          "package": "p"
        }
      }
    },
    {
      "id": "b",
      "name": "A",
      "version": "1.0",
      "description": "d",
      "authors": [
        "x"
      ],
      "distribution": {}
    }
  ]
})";
  EXPECT_EQ(index_of({a, b}).to_json_pretty(), expected);
  // An empty list stays on one line, with no line break between its brackets.
  EXPECT_EQ(index_of({}).to_json_pretty(), "{\n  \"version\": \"1\",\n  \"agents\": []\n}");
}

// Two agents share the id "a" to show that the earlier one wins. The lookups that find nothing
// show that case counts, that blanks are not trimmed and that an empty id matches none of them.
TEST(RegistryFindAgent, FirstExactMatchOnly) {
  Agent first = minimal_agent();
  first.name = "first";
  Agent second = minimal_agent();
  second.name = "second";
  Agent other = minimal_agent();
  other.id = "Other";
  // Kept in a named variable so that the pointers returned in the loop below are read while the
  // index still exists.
  const RegistryIndex index = index_of({first, second, other});

  struct Case {
    const char* id;
    const char* expected_name; // nullptr: none
  };
  for (const Case& c : {Case{"a", "first"}, Case{"A", nullptr}, Case{"Other", "A"},
                        Case{"other", nullptr}, Case{" a", nullptr}, Case{"", nullptr}}) {
    const Agent* found = index.find_agent(c.id);
    if (c.expected_name == nullptr) {
      EXPECT_EQ(found, nullptr) << c.id;
    } else {
      ASSERT_NE(found, nullptr) << c.id;
      EXPECT_EQ(found->name, c.expected_name);
    }
  }
  EXPECT_EQ(index_of({}).find_agent("a"), nullptr);
}

// The display text names the step that failed, while the debug form puts the kind around the bare
// cause. Callers and the other tests compare these strings, so the wording counts as behaviour.
TEST(RegistryErrorText, DisplayAndDebugForms) {
  const auto fetch = RegistryError::fetch("connection refused");
  EXPECT_TRUE(fetch.kind() == registry::RegistryError::Kind::Fetch);
  EXPECT_EQ(fetch.to_string(), "failed to fetch registry: connection refused");
  EXPECT_EQ(fetch.debug_string(), "Fetch(connection refused)");

  const auto parse = RegistryError::parse(JsonError{"missing field `agents`", 1, 15});
  EXPECT_TRUE(parse.kind() == registry::RegistryError::Kind::Parse);
  EXPECT_EQ(parse.to_string(),
            "failed to parse registry: missing field `agents` at line 1 column 15");
  EXPECT_EQ(parse.debug_string(), "Parse(missing field `agents` at line 1 column 15)");
}

} // namespace
} // namespace registry
