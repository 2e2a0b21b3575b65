/*
 * Checks how the configuration options, modes and commands an agent offers are merged, searched
 * and cut to size before a session keeps them. Small builders make select and boolean options, and
 * summary() and choices_of() reduce the results to strings or counts so that whole lists can be
 * compared in tables. The limits come from acp::session, and most inputs are sized relative to
 * them or well past them. The last test covers the mapping of protocol errors when a session is
 * restored.
 */
#include <gtest/gtest.h>

#include "acp/connection/config_options.h"
#include "acp/session/bounds.h"

namespace acp::connection {
namespace {

using protocol::SessionConfigOption;
using protocol::SessionConfigSelect;
using protocol::SessionConfigSelectGroup;
using protocol::SessionConfigSelectOption;

// Each value doubles as its display name, and an empty name falls back to the id. The current
// value is not checked against the list, which lets tests build options whose current value is not
// on offer.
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
    // Shows whether an entry came from the returned list: the known options are named after their
    // ids, so a returned one with another name stands out, as in "b=2(B prime)".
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
  // A returned list shorter than the known one is a partial answer: matching ids are replaced in
  // place and new ones go to the end, so d and a merged into a, b, c give a, b, c, d. A list as
  // long as the known one, or longer, replaces it whole. The chosen value is then set on the
  // result, even over an older current value the agent sent back, as with "b" going from 1 to 2.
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
  // The value id of a set request applies to selects only, so the text "false" does not switch the
  // flag off.
  EXPECT_EQ(summary(session_config_options_after_set(known, {}, "flag", "false")),
            (std::vector<std::string>{"flag=true", "m=a"}));
}

TEST(AcpSessionConfigOptions, SelectContainsValueTable) {
  using Options = protocol::SessionConfigSelectOptions;
  // The options are a variant of a plain list and a list of groups, and the lookup must handle
  // both. Names and values differ in these entries, so a match on the wrong field would show.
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
  // A match is exact and case-sensitive, on values alone. Groups are looked into, but their own
  // ids never match.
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

// An option with `n` choices "v0".."v<n-1>".
SessionConfigOption many(std::string id, std::size_t n) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < n; ++i)
    values.push_back("v" + std::to_string(i));
  return select(std::move(id), "v0", std::move(values));
}

// Counts choices over both shapes of the list. The option must be a select, since std::get throws
// for a boolean one; callers check the kind first.
std::size_t choices_of(const SessionConfigOption& option) {
  const auto& select = std::get<SessionConfigSelect>(option.kind);
  if (const auto* plain = std::get_if<std::vector<SessionConfigSelectOption>>(&select.options))
    return plain->size();
  std::size_t n = 0;
  for (const auto& group : std::get<std::vector<SessionConfigSelectGroup>>(select.options))
    n += group.options.size();
  return n;
}

TEST(AcpSessionConfigOptions, ListsAreBoundedPerOptionAndPerSession) {
  namespace sb = acp::session;
  // One byte over the limit, the smallest id that has to be refused.
  const std::string long_id(sb::kMaxIdBytes + 1, 'x');
  SessionConfigOption grouped = many("grouped", 0);
  // The plain list is swapped for three groups of 700, 700 and 1 choices. They share the limit of
  // one option, so the first group fits whole, the second is cut and the third gets nothing.
  std::get<SessionConfigSelect>(grouped.kind).options = std::vector<SessionConfigSelectGroup>{
      {.group = "a",
       .name = "A",
       .options = std::get<std::vector<SessionConfigSelectOption>>(
           std::get<SessionConfigSelect>(many("", 700).kind).options)},
      {.group = "b",
       .name = "B",
       .options = std::get<std::vector<SessionConfigSelectOption>>(
           std::get<SessionConfigSelect>(many("", 700).kind).options)},
      {.group = "c", .name = "C", .options = {{.value = "late", .name = "Late"}}}};
  // Its choices are fine and only the current value is too long. Cutting that value would make it
  // name a different choice, so the option goes as a whole.
  SessionConfigOption long_current = many("current", 2);
  std::get<SessionConfigSelect>(long_current.kind).current_value = long_id;
  struct Case {
    const char* name;
    std::vector<SessionConfigOption> offered;
    std::vector<std::size_t> kept; // choices per kept option
  };
  std::vector<SessionConfigOption> forty;
  for (int i = 0; i < 40; ++i)
    forty.push_back(many("o" + std::to_string(i), 1));
  // Two limits apply to choices: one per option and one over the session. Of three options with
  // 1500 each, the first two fill up to the option limit and use up the session's share; the third
  // is still listed, with 0 choices. An emptied group, by contrast, is removed. A boolean also
  // counts as 0 here.
  const Case cases[] = {
      {"a real list is kept whole",
       {many("model", 300), many("mode", 3), boolean("b", true)},
       {300, 3, 0}},
      {"one option's choices", {many("model", 350'000)}, {sb::kMaxChoicesPerOption}},
      {"the session's choices over its options",
       {many("a", 1500), many("b", 1500), many("c", 1500)},
       {sb::kMaxChoicesPerOption, sb::kMaxChoicesPerOption, 0}},
      {"the options", forty, std::vector<std::size_t>(sb::kMaxConfigOptions, 1)},
      {"groups count as one option, the empty ones go", {grouped}, {sb::kMaxChoicesPerOption}},
      {"a too long id drops its option", {many(long_id, 2), many("ok", 2)}, {2}},
      {"a too long current value drops its option", {long_current, many("ok", 2)}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = bounded_config_options(c.offered);
    std::vector<std::size_t> counts;
    for (const auto& option : kept)
      counts.push_back(std::holds_alternative<SessionConfigSelect>(option.kind) ? choices_of(option)
                                                                                : 0);
    EXPECT_EQ(counts, c.kept);
  }
  // Taken as a copy, because the list returned by bounded_config_options is gone at the end of
  // this statement and a reference into it would dangle.
  const auto groups = std::get<std::vector<SessionConfigSelectGroup>>(
      std::get<SessionConfigSelect>(bounded_config_options({grouped})[0].kind).options);
  ASSERT_EQ(groups.size(), 2u);
  // The first group used 700 of the option's allowance, and the second gets exactly what is left.
  EXPECT_EQ(groups[1].options.size(), sb::kMaxChoicesPerOption - 700);
}

TEST(AcpSessionConfigOptions, TextsAreCutAndLongIdsDropped) {
  namespace sb = acp::session;
  const std::string e_acute = "\u00e9";
  // A name that ends in the middle of a two-byte character at the limit.
  const std::string name = std::string(sb::kMaxIdBytes - 1, 'n') + e_acute;
  const std::string description(sb::kMaxTextBytes * 3, 'd');
  // The second choice has a value one byte too long. Values identify a choice and cannot be
  // shortened, so that choice disappears while the option and its first choice stay.
  SessionConfigOption option = select("model", "a", {"a", std::string(sb::kMaxIdBytes + 1, 'v')});
  option.name = name;
  option.description = description;
  // A reference into the option, so the assignments below change what is passed to
  // bounded_config_options.
  auto& choices = std::get<std::vector<SessionConfigSelectOption>>(
      std::get<SessionConfigSelect>(option.kind).options);
  choices[0].name = name;
  choices[0].description = description;

  const auto kept = bounded_config_options({option});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, std::string(sb::kMaxIdBytes - 1, 'n'));
  EXPECT_EQ(kept[0].description, std::string(sb::kMaxTextBytes, 'd'));
  const auto& kept_choices = std::get<std::vector<SessionConfigSelectOption>>(
      std::get<SessionConfigSelect>(kept[0].kind).options);
  ASSERT_EQ(kept_choices.size(), 1u);
  EXPECT_EQ(kept_choices[0].value, "a");
  EXPECT_EQ(kept_choices[0].name, std::string(sb::kMaxIdBytes - 1, 'n'));
  EXPECT_EQ(kept_choices[0].description, std::string(sb::kMaxTextBytes, 'd'));

  // All hundred names are too long as well, so the limit on the count and the cut of the texts are
  // tested together. The current mode "m0" comes first and survives the cut of the list.
  protocol::SessionModeState modes{.current_mode_id = "m0"};
  for (int i = 0; i < 100; ++i)
    modes.available_modes.push_back({.id = "m" + std::to_string(i), .name = name});
  const auto kept_modes = bounded_modes(modes);
  ASSERT_TRUE(kept_modes);
  EXPECT_EQ(kept_modes->available_modes.size(), sb::kMaxModes);
  EXPECT_EQ(kept_modes->available_modes[0].name, std::string(sb::kMaxIdBytes - 1, 'n'));
  // Without a usable current mode there is no valid state to keep, so the result is empty rather
  // than a list with a changed current id.
  modes.current_mode_id = std::string(sb::kMaxIdBytes + 1, 'm');
  EXPECT_FALSE(bounded_modes(modes));

  std::vector<protocol::AvailableCommand> commands;
  for (int i = 0; i < 1000; ++i)
    commands.push_back({.name = "c" + std::to_string(i), .description = description});
  // Of an input object only the hint survives, cut like other texts. An input that is not an
  // object, such as the array in the next command, becomes an empty object.
  commands[0].input = protocol::Json{{"hint", description}, {"junk", description}};
  commands[1].input = protocol::Json::array({description});
  // This command is dropped for its long name before the count is limited: "c3" moves up to index
  // 2 and the list is still full.
  commands[2].name = std::string(sb::kMaxIdBytes + 1, 'c');
  const auto kept_commands = bounded_commands(commands);
  ASSERT_EQ(kept_commands.size(), sb::kMaxCommands);
  EXPECT_EQ(kept_commands[0].description, std::string(sb::kMaxTextBytes, 'd'));
  EXPECT_EQ(kept_commands[0].input,
            (protocol::Json{{"hint", std::string(sb::kMaxTextBytes, 'd')}}));
  EXPECT_EQ(kept_commands[1].input, protocol::Json::object());
  EXPECT_EQ(kept_commands[2].name, "c3");
}

TEST(AcpSessionConfigOptions, RestoreErrorMapping) {
  // Only the not-found error is translated; its own text "x" gives way to the session id the
  // caller passed in.
  auto gone = map_restore_protocol_error("sess-9", protocol::RpcError::resource_not_found("x"));
  EXPECT_EQ(gone.to_string(), "session not found: sess-9");
  // Any other kind, here an internal error, stays a protocol error with its code intact, so the
  // caller can still tell what the agent answered.
  auto other = map_restore_protocol_error("sess-9", protocol::RpcError::internal_error());
  ASSERT_TRUE(other.is<error::AcpError::Protocol>());
  EXPECT_EQ(other.get<error::AcpError::Protocol>()->error.code, -32603);
}

} // namespace
} // namespace acp::connection
