#include <gtest/gtest.h>

#include "acp/connection/config_options.h"

namespace acp::connection {
namespace {

using protocol::SessionConfigOption;
using protocol::SessionConfigSelect;
using protocol::SessionConfigSelectGroup;
using protocol::SessionConfigSelectOption;

SessionConfigOption select(std::string id, std::string current, std::vector<std::string> values,
                           std::string name = "") {
  std::vector<SessionConfigSelectOption> options;
  for (auto& v : values)
    options.push_back({.value = v, .name = v});
  return {.id = id,
          .name = name.empty() ? id : name,
          .kind = SessionConfigSelect{.current_value = std::move(current),
                                      .options = std::move(options)}};
}

SessionConfigOption boolean(std::string id, bool value) {
  return {.id = id, .name = id, .kind = protocol::SessionConfigBoolean{.current_value = value}};
}

// "id=value" per entry (a boolean shows as id=true/false), with the name when it differs.
std::vector<std::string> summary(const std::vector<SessionConfigOption>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) {
    std::string s = o.id + "=";
    if (const auto* sel = std::get_if<SessionConfigSelect>(&o.kind))
      s += sel->current_value;
    else if (const auto* b = std::get_if<protocol::SessionConfigBoolean>(&o.kind))
      s += b->current_value ? "true" : "false";
    if (o.name != o.id)
      s += "(" + o.name + ")";
    out.push_back(s);
  }
  return out;
}

TEST(AcpSessionConfigOptions, MergeRuleTable) {
  const std::vector<SessionConfigOption> known = {
      select("a", "1", {"1", "2"}), select("b", "1", {"1", "2"}), select("c", "1", {"1", "2"})};
  struct Case {
    const char* name;
    std::vector<SessionConfigOption> returned;
    std::string option_id;
    std::string value_id;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing returned keeps the known list", {}, "b", "2", {"a=1", "b=2", "c=1"}},
      {"one returned replaces its entry in place",
       {select("b", "1", {"1", "2"}, "B prime")},
       "b",
       "2",
       {"a=1", "b=2(B prime)", "c=1"}},
      {"shorter list with a new id appends it",
       {select("d", "x", {"x"}), select("a", "1", {"1", "2"}, "A2")},
       "a",
       "2",
       {"a=2(A2)", "b=1", "c=1", "d=x"}},
      {"full list replaces everything",
       {select("x", "1", {"1"}), select("y", "1", {"1"}), select("z", "1", {"1", "9"})},
       "z",
       "9",
       {"x=1", "y=1", "z=9"}},
      {"longer list replaces everything",
       {select("a", "2", {"1", "2"}), select("b", "1", {"1"}), select("c", "1", {"1"}),
        select("d", "1", {"1"})},
       "q",
       "2",
       {"a=2", "b=1", "c=1", "d=1"}},
      {"unknown option id changes no value", {}, "q", "2", {"a=1", "b=1", "c=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(session_config_options_after_set(known, c.returned, c.option_id, c.value_id)),
              c.expected);
  }
}

TEST(AcpSessionConfigOptions, BooleanOptionKeepsItsValue) {
  const std::vector<SessionConfigOption> known = {boolean("flag", true), select("m", "a", {"a"})};
  EXPECT_EQ(summary(session_config_options_after_set(known, {}, "flag", "false")),
            (std::vector<std::string>{"flag=true", "m=a"}));
}

TEST(AcpSessionConfigOptions, SelectContainsValueTable) {
  using Options = protocol::SessionConfigSelectOptions;
  const Options plain = std::vector<SessionConfigSelectOption>{{.value = "fast", .name = "Fast"},
                                                               {.value = "slow", .name = "Slow"}};
  const Options grouped = std::vector<SessionConfigSelectGroup>{
      {.group = "g1", .name = "G1", .options = {{.value = "a", .name = "A"}}},
      {.group = "g2", .name = "G2", .options = {{.value = "deep", .name = "Deep"}}}};
  struct Case {
    const char* name;
    const Options* options;
    std::string value;
    bool expected;
  };
  const Options empty_plain = std::vector<SessionConfigSelectOption>{};
  const Options empty_groups = std::vector<SessionConfigSelectGroup>{};
  const Case cases[] = {
      {"plain hit", &plain, "slow", true},
      {"plain miss", &plain, "Slow", false}, // names are not values
      {"plain prefix is no match", &plain, "fas", false},
      {"value inside a group", &grouped, "deep", true},
      {"group id is no value", &grouped, "g2", false},
      {"empty plain list", &empty_plain, "fast", false},
      {"no groups", &empty_groups, "fast", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_select_contains_value(*c.options, c.value), c.expected);
  }
}

TEST(AcpSessionConfigOptions, RestoreErrorMapping) {
  auto gone = map_restore_protocol_error("sess-9", protocol::RpcError::resource_not_found("x"));
  EXPECT_EQ(gone.to_string(), "session not found: sess-9");
  auto other = map_restore_protocol_error("sess-9", protocol::RpcError::internal_error());
  ASSERT_TRUE(other.is<error::AcpError::Protocol>());
  EXPECT_EQ(other.get<error::AcpError::Protocol>()->error.code, -32603);
}

} // namespace
} // namespace acp::connection
