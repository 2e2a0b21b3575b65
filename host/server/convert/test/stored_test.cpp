/*
 * Pins down how session data travels between ACP values and the JSON text held in stored columns.
 * On the way out, ACP JSON is parsed with `acp<>`, given to a writer and the result compared byte
 * for byte, so member order and omitted members count. On the way in, hand-written text goes to
 * the readers, which drop an unreadable list element alone but give up on text that is broken as a
 * whole. The last tests work on values in memory: joining content blocks, appending message parts
 * and applying tool call updates.
 */
#include "server/convert/stored.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "acp/protocol/json_rpc.h"
#include "acp/session/bounds.h"
#include "log/log.h"
#include "server/convert/test/acp_json.h"

namespace server::convert {
namespace {

namespace ap = acp::protocol;
using test::acp;

// Takes a list of options from ACP JSON to stored text. A failed write is recorded as a test
// failure and yields an empty string, so the table loop below goes on to its next row.
std::string options_text(std::string_view acp_options_json) {
  auto options = acp<std::vector<ap::SessionConfigOption>>(acp_options_json);
  auto text = serialize_config_options_for_storage(options);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Optional members appear in the stored text when the agent gave them and are left out otherwise,
// while `current_value` and `options` are written even when there is nothing to put there. A
// boolean option shows this: its `true` is not stored, and the record gets an empty value and an
// empty list. Group names are lost too, since the choices of g1 and g2 end up in one list of five.
TEST(StoredWriters, ConfigOptionsFollowTheFillRules) {
  struct Case {
    const char* name;
    const char* acp;
    const char* stored;
  };
  // The category rows differ in one point: `model_config` turns into `other`, but an unfamiliar
  // name such as `_vendor` passes through unchanged.
  const Case cases[] = {
      {"empty list", R"([])", R"([])"},
      {"plain select",
       R"([{"id":"model","name":"Model","type":"select","currentValue":"fast",
            "options":[{"value":"fast","name":"Fast"},{"value":"deep","name":"Deep",
                        "description":"Slow"}]}])",
       R"([{"id":"model","name":"Model","current_value":"fast","options":[{"value":"fast","name":"Fast"},{"value":"deep","name":"Deep","description":"Slow"}]}])"},
      {"grouped choices are flattened in group order",
       R"([{"id":"m","name":"M","description":"d","category":"model","type":"select",
            "currentValue":"b2","options":[
              {"group":"g1","name":"G1","options":[{"value":"a1","name":"A1"},{"value":"a2","name":"A2"}]},
              {"group":"g2","name":"G2","options":[{"value":"b1","name":"B1"},{"value":"b2","name":"B2"},{"value":"b3","name":"B3"}]}]}])",
       R"([{"id":"m","name":"M","description":"d","category":"model","current_value":"b2","options":[{"value":"a1","name":"A1"},{"value":"a2","name":"A2"},{"value":"b1","name":"B1"},{"value":"b2","name":"B2"},{"value":"b3","name":"B3"}]}])"},
      {"boolean option", R"([{"id":"web","name":"Web","type":"boolean","currentValue":true}])",
       R"([{"id":"web","name":"Web","current_value":"","options":[]}])"},
      {"model_config is stored as other",
       R"([{"id":"x","name":"X","category":"model_config","type":"boolean","currentValue":false}])",
       R"([{"id":"x","name":"X","category":"other","current_value":"","options":[]}])"},
      {"unknown category kept",
       R"([{"id":"x","name":"X","category":"_vendor","type":"select","currentValue":"v",
            "options":[{"value":"v","name":"V"}]}])",
       R"([{"id":"x","name":"X","category":"_vendor","current_value":"v","options":[{"value":"v","name":"V"}]}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(options_text(c.acp), c.stored) << c.name;
  }
}

// Stored names are snake case where ACP uses camel case, and a command's nested `input.hint`
// becomes the flat member `input_hint`. A mode without a description or a command without input
// gets no member for it, not a null.
TEST(StoredWriters, ModesAndCommands) {
  auto modes = acp<ap::SessionModeState>(
      R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},
          {"id":"code","name":"Code","description":"Writes"}]})");
  EXPECT_EQ(
      serialize_modes_for_storage(modes).value(),
      R"({"current_mode_id":"ask","available_modes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code","description":"Writes"}]})");

  auto commands = acp<std::vector<ap::AvailableCommand>>(
      R"([{"name":"web","description":"Search","input":{"hint":"query"}},
          {"name":"init","description":"Set up"}])");
  EXPECT_EQ(
      serialize_commands_for_storage(commands).value(),
      R"([{"name":"web","description":"Search","input_hint":"query"},{"name":"init","description":"Set up"}])");
  // Having no commands still produces a JSON array, which the reader accepts as a valid empty
  // column.
  EXPECT_EQ(serialize_commands_for_storage({}).value(), "[]");
}

TEST(StoredWriters, WriterErrorIsReturned) {
  // The byte 0xff cannot occur anywhere in UTF-8, so this description has no JSON form and the
  // writer has to report an error.
  StoredCommand bad{"name", std::string("\xff\xfe"), std::nullopt};
  auto text = serialize_stored_commands({bad});
  // Stops here on an unexpected success, because calling `error()` on a result that holds a value
  // is undefined.
  ASSERT_FALSE(text.has_value());
  EXPECT_FALSE(text.error().to_string().empty());
}

TEST(StoredWriters, MessagePartsTagFirstAndLeaveDefaultsOut) {
  // `kind` is `other`, `status` is `pending` and `oldText` is null: these are the three values
  // that the expected text below no longer contains.
  auto call = acp<ap::ToolCall>(
      R"({"toolCallId":"c1","title":"Edit","kind":"other","status":"pending",
          "content":[{"type":"diff","path":"/a","oldText":null,"newText":"x"}]})");
  std::vector<StoredMessagePart> parts = {
      StoredMessagePart::content(ap::TextContent{.text = "hi"}),
      StoredMessagePart::thought(ap::TextContent{.text = "hm"}),
      StoredMessagePart::tool_call(call),
      StoredMessagePart::plan(acp<ap::Plan>(
          R"({"entries":[{"content":"step","priority":"high","status":"pending"}]})")),
  };
  // Each part begins with its own `type`, yet the payload inside has its members in alphabetical
  // order: `text` before `type`, and `content`, `title`, `toolCallId` in the tool call. A writer
  // that sorted the outer object as well would change these bytes.
  EXPECT_EQ(
      serialize_message_parts(parts).value(),
      R"([{"type":"content","content":{"text":"hi","type":"text"}},)"
      R"({"type":"thought","content":{"text":"hm","type":"text"}},)"
      R"({"type":"tool_call","tool_call":{"content":[{"newText":"x","path":"/a","type":"diff"}],"title":"Edit","toolCallId":"c1"}},)"
      R"({"type":"plan","plan":{"entries":[{"content":"step","priority":"high","status":"pending"}]}}])");
}

// Stored columns are compared and read back by their bytes: the writer's text is the one
// nlohmann's own dump writes for the same document, member order included.
TEST(StoredWriters, MessagePartsAreWhatNlohmannWrites) {
  // Every round adds a tab, quotes, a control character and one UTF-8 character each of two, three
  // and four bytes, about 23 bytes in all. The 2000 rounds make some 45 KB, so characters that
  // need care fall at many different offsets of a long text.
  std::string long_text;
  for (int i = 0; i < 2000; ++i) {
    long_text += "word\t\"" + std::to_string(i) + "\" \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x01\n";
  }
  // `rawInput` gathers number forms whose printing could differ: a negative, a fraction, a large
  // exponent and 18446744073709551615, which is 2^64 - 1 and fits an unsigned 64-bit integer but
  // not a signed one. Its key `z` stands before `a`, so the order of members is exercised as well.
  auto call = acp<ap::ToolCall>(
      R"({"toolCallId":"c\u0007","title":"T","kind":"edit","status":"completed",
          "content":[{"type":"diff","path":"/a","oldText":"o","newText":"n\\"},
                     {"type":"terminal","terminalId":"t"}],
          "locations":[{"path":"/a","line":3}],
          "rawInput":{"z":[1,-2,2.5,1e300,18446744073709551615,null,true],"a":{}}})");
  // Both empty cases are covered: a reply with no parts at all, and a text part whose text is
  // empty but which must still be written.
  const std::vector<std::pair<std::string, std::vector<StoredMessagePart>>> cases = {
      {"no parts", {}},
      {"escapes and every UTF-8 length",
       {StoredMessagePart::content(ap::TextContent{.text = "q\" b\\ \b\f\r \x1f\x7f é € 😀"})}},
      {"a long reply", {StoredMessagePart::content(ap::TextContent{.text = long_text})}},
      {"every kind of part",
       {StoredMessagePart::thought(ap::TextContent{.text = "hm"}),
        StoredMessagePart::tool_call(call),
        StoredMessagePart::plan(acp<ap::Plan>(
            R"({"entries":[{"content":"s","priority":"low","status":"in_progress"}]})")),
        StoredMessagePart::content(ap::TextContent{.text = ""})}},
  };
  // The document as the writer used to build it: the tag first, then the record's own value
  // (the tool call above has no defaults for the store to leave out).
  auto reference = [](const std::vector<StoredMessagePart>& parts) {
    using OJson = nlohmann::ordered_json;
    // ordered_json keeps members as they were inserted. The plain json type sorts its keys, which
    // would put `content` ahead of `type`.
    OJson document = OJson::array();
    for (const auto& part : parts) {
      OJson j = OJson::object();
      if (const auto* c = std::get_if<StoredMessagePart::Content>(&part.value)) {
        j["type"] = "content";
        j["content"] = OJson(ap::to_value(c->block));
      } else if (const auto* t = std::get_if<StoredMessagePart::Thought>(&part.value)) {
        j["type"] = "thought";
        j["content"] = OJson(ap::to_value(t->block));
      } else if (const auto* call = std::get_if<StoredMessagePart::ToolCall>(&part.value)) {
        j["type"] = "tool_call";
        j["tool_call"] = OJson(ap::to_value(call->tool_call));
      } else {
        // Reached for a plan. `std::get` throws for another alternative, so a kind of part added
        // later fails the test instead of being written as a plan.
        j["type"] = "plan";
        j["plan"] = OJson(ap::to_value(std::get<StoredMessagePart::Plan>(part.value).plan));
      }
      document.push_back(std::move(j));
    }
    // dump() throws on invalid UTF-8 by default, so the reference serves valid text only and the
    // refused input is checked apart from it.
    return document.dump();
  };
  for (const auto& [name, parts] : cases) {
    auto text = serialize_message_parts(parts);
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(*text, reference(parts)) << name;
  }
  // What nlohmann refuses is refused, in its words.
  auto bad = serialize_message_parts(
      {StoredMessagePart::content(ap::TextContent{.text = "ok"}),
       StoredMessagePart::content(ap::TextContent{.text = std::string("a\xff")})});
  // The first part is fine, but a column is written whole or not at all, so the invalid byte in
  // the second makes the entire call fail.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("invalid UTF-8 byte"), std::string::npos)
      << bad.error().to_string();
}

// Reading and writing must cancel out: a column that is loaded and saved without a change keeps
// its exact text. The samples are therefore in the writer's own form, with no extra spaces, no
// nulls standing for absent members and the members in the writer's order.
TEST(StoredRoundTrip, RecordsReadAndWrittenAgainKeepTheirBytes) {
  const char* options[] = {
      R"([])",
      R"([{"id":"m","name":"M","description":"d","category":"model","current_value":"b","options":[{"value":"a","name":"A"},{"value":"b","name":"B","description":"é \"q\""}]}])",
      R"([{"id":"web","name":"Web","current_value":"","options":[]},{"id":"x","name":"X","category":"other","current_value":"","options":[]}])",
  };
  // The second sample also shows that `é` comes back as itself and not as a numeric escape, while
  // the quotes around `q` are escaped again.
  for (const char* text : options) {
    EXPECT_EQ(serialize_stored_config_options(stored_session_config_options(text)).value(), text);
  }
  const char* modes[] = {
      R"({"current_mode_id":"a","available_modes":[]})",
      R"({"current_mode_id":"a","available_modes":[{"id":"a","name":"A","description":"d"},{"id":"b","name":"B"}]})",
  };
  for (const char* text : modes) {
    auto read = read_stored_modes(text);
    // The mode reader returns an optional, unlike the list readers, so a refused text has to be
    // ruled out before `*read`.
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(serialize_stored_modes(*read).value(), text);
  }
  // The empty description of `init` must be kept as a member, because the reader skips a command
  // that has none.
  const char* commands[] = {
      R"([])",
      R"([{"name":"web","description":"Search","input_hint":"query"},{"name":"init","description":""}])",
  };
  for (const char* text : commands) {
    EXPECT_EQ(serialize_stored_commands(read_stored_commands(text)).value(), text);
  }
  // Message parts as the writer left them read back to the same bytes too.
  const char* parts =
      R"([{"type":"content","content":{"annotations":{"audience":["user"],"priority":0.5},"text":"hi","type":"text"}},)"
      R"({"type":"tool_call","tool_call":{"content":[{"newText":"x","oldText":"w","path":"/a","type":"diff"},{"terminalId":"t","type":"terminal"}],"kind":"edit","locations":[{"line":3,"path":"/a"}],"rawInput":{"n":[1,2.5,null]},"status":"completed","title":"E","toolCallId":"c"}}])";
  // The payload members above are in alphabetical order and hold no default values. A tool call
  // with the status `pending`, for instance, would come back shorter than it went in.
  EXPECT_EQ(serialize_message_parts(read_stored_message_parts(parts)).value(), parts);
}

// Two levels of damage are told apart. Text that is not exactly one JSON array, such as `[...]x`
// or `[...][]`, gives an empty list even if a good element stands in it. Within a well-formed
// array, a bad element costs only itself.
TEST(StoredReaders, ConfigOptionStrictness) {
  // This readable element acts as a witness: where the expected list is {a} beside a damaged
  // neighbour, the reader got past the damage.
  const std::string good = R"({"id":"a","name":"A","current_value":"v","options":[]})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  // Null and absent are not the same for every member. A null `description` reads as absent and a
  // missing `options` as an empty list, but a null `options` makes the element unreadable. A
  // repeated key, even inside a choice, costs the whole option, though a choice that merely lacks
  // a member does not.
  const Case cases[] = {
      {"whitespace around the value", " \n\t[" + good + "]\r\n ", {"a"}},
      {"trailing text", "[" + good + "]x", {}},
      {"two values", "[" + good + "][]", {}},
      {"not JSON", "nope", {}},
      {"empty text", "", {}},
      {"not an array", good, {}},
      {"extra keys ignored",
       R"([{"id":"a","later":{"x":1},"name":"A","current_value":"v","options":[],"more":true}])",
       {"a"}},
      {"members in any order",
       R"([{"options":[],"current_value":"v","name":"A","id":"a"}])",
       {"a"}},
      {"options absent read as empty", R"([{"id":"a","name":"A","current_value":"v"}])", {"a"}},
      {"null optional member is absent",
       R"([{"id":"a","name":"A","description":null,"current_value":"v"}])",
       {"a"}},
      // One unreadable element is skipped alone; the rest of the list stays.
      {"missing current_value", R"([{"id":"x","name":"X"},)" + good + "]", {"a"}},
      {"wrong type", R"([{"id":1,"name":"X","current_value":"v"},)" + good + "]", {"a"}},
      {"null list member",
       R"([{"id":"x","name":"X","current_value":"v","options":null},)" + good + "]",
       {"a"}},
      {"duplicate key in one element",
       R"([{"id":"x","id":"y","name":"X","current_value":"v"},)" + good + "]",
       {"a"}},
      {"duplicate key deep in one element",
       "[" + good +
           R"(,{"id":"x","name":"X","current_value":"v","options":[{"value":"1","value":"2","name":"n"}]}])",
       {"a"}},
      {"element that is not an object", "[3," + good + "]", {"a"}},
  };
  for (const auto& c : cases) {
    // Comparing ids instead of a count also shows which elements survived and in what order.
    std::vector<std::string> ids;
    for (const auto& o : stored_session_config_options(c.text)) {
      ids.push_back(o.id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(StoredReaders, UnreadableSelectOptionIsSkippedAlone) {
  // The first choice has no `name` and is dropped. The option itself stays, although its
  // `current_value` `v` now matches none of the remaining choices, so code that uses these records
  // must not count on finding the current value in the list.
  auto options = stored_session_config_options(
      R"([{"id":"a","name":"A","current_value":"v","options":[{"value":"v"},{"value":"w","name":"W"}]}])");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].options, (std::vector<StoredConfigSelectOption>{{"w", "W", std::nullopt}}));
}

TEST(StoredReaders, SkippedElementIsLoggedAtDebug) {
  // Capturing has to start before the read, and at debug level, or the event would not be there to
  // count. The first command lacks a description, so one skipped element should give exactly one
  // event.
  auto capture = logging::capture_for_tests("debug");
  auto commands = read_stored_commands(R"([{"name":"a"},{"name":"b","description":"B"}])");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].name, "b");
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_EQ(events[0].target, "server::convert");
}

// The mode column is one object, so there is no outer element to skip: a wrong type, a repeated
// key or a missing `current_mode_id` refuses the whole state. Inside `available_modes` the rule
// for lists applies again, and an absent list reads as empty where a null one is refused.
TEST(StoredReaders, ModeState) {
  struct Case {
    const char* name;
    const char* text;
    // nullopt stands for a refused column, which is not equal to a state with an empty mode list.
    std::optional<StoredModeState> expected;
  };
  const Case cases[] = {
      {"empty text", "", std::nullopt},
      {"only the current mode, spaced", "  {\"current_mode_id\":\"a\"}  ",
       StoredModeState{"a", {}}},
      {"trailing character", "{\"current_mode_id\":\"a\"} x", std::nullopt},
      {"duplicate key", R"({"current_mode_id":"a","current_mode_id":"b"})", std::nullopt},
      {"missing current mode", R"({"available_modes":[]})", std::nullopt},
      {"wrong type", R"({"current_mode_id":1})", std::nullopt},
      {"array instead of object", "[]", std::nullopt},
      {"null list", R"({"current_mode_id":"a","available_modes":null})", std::nullopt},
      {"unreadable mode skipped alone",
       R"({"current_mode_id":"a","available_modes":[{"id":"x"},{"id":"a","name":"A"}]})",
       StoredModeState{"a", {{"a", "A", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_stored_modes(c.text), c.expected) << c.name;
  }
}

// nested_arrays(3) gives `[[[]]]`, so the result is `depth` levels deep. A negative depth would
// turn into a huge count in the cast.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The damaged parts have `text_part` as a readable neighbour, so the count tells whether the
// damage stayed in its own element.
TEST(StoredReaders, MessagePartsSkipOnlyWhatCannotBeRead) {
  const std::string text_part = R"({"type":"content","content":{"type":"text","text":"kept"}})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t parts;
  };
  // Depth is counted from the outer array: 3 + 125 = 128 levels pass, and 3 + 126 = 129 do not.
  // Both rows expect 2 but for different reasons: the first keeps the tool call and one text, the
  // second the texts on either side of a dropped tool call. In the last row the reader must still
  // find the end of an element that is too deep and also repeats a key, to reach the text after
  // it.
  const Case cases[] = {
      {"empty array", "[]", 0},
      {"not JSON", "{", 0},
      {"unknown part type", R"([{"type":"image","content":{}},)" + text_part + "]", 1},
      {"content kind of a later agent",
       R"([{"type":"content","content":{"type":"hologram","data":"x"}},)" + text_part + "]", 1},
      {"missing payload", R"([{"type":"thought"},)" + text_part + "]", 1},
      {"payload of the wrong type", R"([{"type":"plan","plan":[]},)" + text_part + "]", 1},
      {"missing type", R"([{"content":{"type":"text","text":"x"}},)" + text_part + "]", 1},
      // The outer array, the part and the tool call are three levels, the rawInput the rest.
      {"128 levels deep",
       R"([{"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","rawInput":)" +
           nested_arrays(125) + "}}," + text_part + "]",
       2},
      {"129 levels deep, skipped alone",
       "[" + text_part +
           R"(,{"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","rawInput":)" +
           nested_arrays(126) + "}}," + text_part + "]",
       2},
      {"too deep with a repeated member inside",
       R"([{"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","rawInput":)" +
           std::string(130, '[') + R"({"a":1,"a":2})" + std::string(130, ']') + "}}," + text_part +
           "]",
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_stored_message_parts(c.text).size(), c.parts) << c.name;
  }
}

// A tool call an agent may send is stored with the reply's text and both read back whole.
TEST(StoredReaders, DeepestToolInputAnAgentMaySendReadsBack) {
  // The envelope, `params` and `update` are three levels, as many as the stored array, part and
  // tool call use. With 125 arrays both forms are exactly 128 deep, so the stored copy needs no
  // more room than the message that brought it.
  const std::string line =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
      R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"t","rawInput":)" +
      nested_arrays(125) + "}}}";
  const auto value = ap::parse_within(line);
  ASSERT_FALSE(value.is_discarded());
  // One more enclosing array makes 129 levels and is refused, which proves that the line sits
  // right at the limit. If the limit changes, the depth above has to change with it.
  ASSERT_TRUE(ap::parse_within("[" + line + "]").is_discarded());
  auto note = acp<ap::SessionNotification>(value["params"].dump());
  ASSERT_TRUE(std::holds_alternative<ap::ToolCall>(note.update));

  // The tool call stands between two texts, so a reader that stopped at the deep part, or gave up
  // the whole column, would be caught by the comparison.
  const std::vector<StoredMessagePart> parts = {
      StoredMessagePart::content(ap::TextContent{.text = "the answer"}),
      StoredMessagePart::tool_call(std::get<ap::ToolCall>(note.update)),
      StoredMessagePart::content(ap::TextContent{.text = "and after"}),
  };
  auto text = serialize_message_parts(parts);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(read_stored_message_parts(*text), parts);
}

// A row written by an older server may hold whatever an agent sent: it reads as the live session
// would have kept it.
TEST(StoredReaders, WhatAnAgentOfferedIsBoundedOnReading) {
  namespace sb = acp::session;
  // Builds a JSON array of `n` choices with the values v0 to v(n-1). The comma goes before each
  // element except the first.
  auto choices = [](std::size_t n, const std::string& description) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + R"({"value":"v)" + std::to_string(i) +
             R"(","name":"V","description":")" + description + R"("})";
    return "[" + out + "]";
  };
  // `choices` is inserted as it is and must already be a JSON array.
  auto option = [](const std::string& id, const std::string& choices) {
    return R"({"id":")" + id + R"(","name":"N","current_value":"v0","options":)" + choices + "}";
  };
  std::string options;
  // The first three options offer 1500 choices each and the other 37 offer one, which puts the
  // limits on options, on choices per option and on choices per session to the test together.
  for (int i = 0; i < 40; ++i)
    options +=
        std::string(i ? "," : "") + option("o" + std::to_string(i), choices(i < 3 ? 1500 : 1, "d"));
  const auto read = stored_session_config_options("[" + options + "]");
  ASSERT_EQ(read.size(), sb::kMaxConfigOptions);
  // The session's allowance is used up in order. The first option is cut to the limit per option,
  // the second gets what is then left, and nothing remains from the third on: o3 offered a single
  // choice and is still listed, with none.
  EXPECT_EQ(read[0].options.size(), sb::kMaxChoicesPerOption);
  EXPECT_EQ(read[1].options.size(), sb::kMaxChoicesPerSession - sb::kMaxChoicesPerOption);
  EXPECT_EQ(read[2].options.size(), 0u);
  EXPECT_EQ(read[3].options.size(), 0u);

  // Text that is too long is cut, while an id that is too long drops its element, since a
  // shortened id would name something else. One byte over the limit is already enough. The filler
  // is a one-byte character, so a cut at the limit cannot split one.
  const std::string long_text(sb::kMaxTextBytes * 2, 'd');
  const std::string long_id(sb::kMaxIdBytes + 1, 'x');
  const auto cut = stored_session_config_options("[" + option(long_id, "[]") + "," +
                                                 option("kept", choices(1, long_text)) + "]");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].id, "kept");
  EXPECT_EQ(cut[0].options.at(0).description, std::string(sb::kMaxTextBytes, 'd'));

  std::string commands;
  // Description and hint are both twice the allowed length, so each has to be cut on its own.
  for (int i = 0; i < 1000; ++i)
    commands += std::string(i ? "," : "") + R"({"name":"c)" + std::to_string(i) +
                R"(","description":")" + long_text + R"(","input_hint":")" + long_text + R"("})";
  const auto read_commands = read_stored_commands("[" + commands + "]");
  ASSERT_EQ(read_commands.size(), sb::kMaxCommands);
  EXPECT_EQ(read_commands[0].description.size(), sb::kMaxTextBytes);
  // A hint that was lost would show up here as length 0 instead of being read through an empty
  // optional.
  EXPECT_EQ(read_commands[0].input_hint.value_or("").size(), sb::kMaxTextBytes);

  std::string modes;
  for (int i = 0; i < 100; ++i)
    modes += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"(","name":"M"})";
  const auto read_modes =
      read_stored_modes(R"({"current_mode_id":"m0","available_modes":[)" + modes + "]}");
  ASSERT_TRUE(read_modes);
  EXPECT_EQ(read_modes->available_modes.size(), sb::kMaxModes);
  // The current mode is required, so an id that is too long cannot be skipped like a list element
  // and makes the whole state unreadable.
  EXPECT_FALSE(read_stored_modes(R"({"current_mode_id":")" + long_id + R"("})"));
}

// Past the elements kept, the rest of a column is still read: text after them that is no JSON
// leaves the column unreadable, as anywhere else.
TEST(StoredReaders, TextPastTheKeptElementsIsStillChecked) {
  std::string commands;
  for (int i = 0; i < 2000; ++i)
    commands +=
        std::string(i ? "," : "") + R"({"name":"c)" + std::to_string(i) + R"(","description":"d"})";
  EXPECT_EQ(read_stored_commands("[" + commands + "]").size(), acp::session::kMaxCommands);
  // The malformed `{]` follows 2000 good commands. A reader that stopped once its list was full
  // would return that full list here and in the next check, where the stray character comes after
  // the closing bracket.
  EXPECT_TRUE(read_stored_commands("[" + commands + ",{]").empty());
  EXPECT_TRUE(read_stored_commands("[" + commands + "] x").empty());
}

// ---- merging ---------------------------------------------------------------------------------

TEST(MergeContentBlocks, OnlyTextMerges) {
  struct Case {
    const char* name;
    const char* earlier;
    const char* later;
    const char* merged; // null: no merge, earlier unchanged
  };
  // In the first row the later block brings its own annotations and `_meta`; both are dropped, and
  // the annotations of the earlier block stay. Binary data is not joined even when the mime types
  // agree: it is base64, and characters appended after padding such as `==` would not form one
  // valid encoding.
  const Case cases[] = {
      {"text", R"({"type":"text","text":"Hel","annotations":{"priority":1}})",
       R"({"type":"text","text":"lo","annotations":{"priority":2},"_meta":{"k":1}})",
       R"({"type":"text","text":"Hello","annotations":{"priority":1}})"},
      {"images with the same mime type",
       R"({"type":"image","data":"iVBORw==","mimeType":"image/png"})",
       R"({"type":"image","data":"AAAA","mimeType":"image/png"})", nullptr},
      {"images with different mime types",
       R"({"type":"image","data":"iVBORw==","mimeType":"image/png"})",
       R"({"type":"image","data":"/9j/","mimeType":"image/jpeg"})", nullptr},
      {"audio", R"({"type":"audio","data":"UklGRg==","mimeType":"audio/wav"})",
       R"({"type":"audio","data":"AAAA","mimeType":"audio/wav"})", nullptr},
      {"blob resources",
       R"({"type":"resource","resource":{"uri":"file:///a","blob":"AA==","mimeType":"x/y"}})",
       R"({"type":"resource","resource":{"uri":"file:///a","blob":"AQ==","mimeType":"x/y"}})",
       nullptr},
      {"text resources of one uri",
       R"({"type":"resource","resource":{"uri":"file:///a","text":"ab","mimeType":"text/plain"}})",
       R"({"type":"resource","resource":{"uri":"file:///a","text":"cd","mimeType":"text/plain"}})",
       R"({"type":"resource","resource":{"uri":"file:///a","text":"abcd","mimeType":"text/plain"}})"},
      {"text resources of two uris",
       R"({"type":"resource","resource":{"uri":"file:///a","text":"ab"}})",
       R"({"type":"resource","resource":{"uri":"file:///b","text":"cd"}})", nullptr},
      {"text then blob resource",
       R"({"type":"resource","resource":{"uri":"file:///a","text":"ab"}})",
       R"({"type":"resource","resource":{"uri":"file:///a","blob":"AA=="}})", nullptr},
      {"resource links", R"({"type":"resource_link","name":"a","uri":"file:///a"})",
       R"({"type":"resource_link","name":"a","uri":"file:///a"})", nullptr},
      {"text then image", R"({"type":"text","text":"a"})",
       R"({"type":"image","data":"AAAA","mimeType":"image/png"})", nullptr},
      {"image then text", R"({"type":"image","data":"AAAA","mimeType":"image/png"})",
       R"({"type":"text","text":"a"})", nullptr},
  };
  for (const auto& c : cases) {
    auto earlier = acp<ap::ContentBlock>(c.earlier);
    // The merge works on `earlier` in place, so a copy is needed to show that a refused merge left
    // it untouched.
    const auto before = earlier;
    bool merged = merge_content_blocks(earlier, acp<ap::ContentBlock>(c.later));
    EXPECT_EQ(merged, c.merged != nullptr) << c.name;
    EXPECT_EQ(earlier, c.merged ? acp<ap::ContentBlock>(c.merged) : before) << c.name;
  }
}

// What counts is the last part, not the last one of the same kind. The six calls leave four parts:
// a and b join, t and u join, the plan stands alone, and v starts a new thought because the plan
// now separates it from `tu`.
TEST(AppendMessagePart, MergesOnlyIntoALastPartOfTheSameKind) {
  std::vector<StoredMessagePart> parts;
  append_message_part(parts, StoredMessagePart::content(ap::TextContent{.text = "a"}));
  append_message_part(parts, StoredMessagePart::content(ap::TextContent{.text = "b"}));
  append_message_part(parts, StoredMessagePart::thought(ap::TextContent{.text = "t"}));
  append_message_part(parts, StoredMessagePart::thought(ap::TextContent{.text = "u"}));
  append_message_part(parts, StoredMessagePart::plan({}));
  append_message_part(parts, StoredMessagePart::thought(ap::TextContent{.text = "v"}));
  EXPECT_EQ(parts, (std::vector<StoredMessagePart>{
                       StoredMessagePart::content(ap::TextContent{.text = "ab"}),
                       StoredMessagePart::thought(ap::TextContent{.text = "tu"}),
                       StoredMessagePart::plan({}),
                       StoredMessagePart::thought(ap::TextContent{.text = "v"}),
                   }));
}

TEST(ApplyToolCallUpdate, PresentFieldsReplaceAbsentOnesKeep) {
  auto call = acp<ap::ToolCall>(
      R"({"toolCallId":"c","title":"Read","kind":"read","status":"pending",
          "content":[{"type":"content","content":{"type":"text","text":"x"}}],
          "locations":[{"path":"/a"}],"rawInput":{"p":1},"_meta":{"m":1}})");
  // An empty `content` list counts as present and clears the old content, so the expected call has
  // none. `_meta` does not follow the replacing rule: the call keeps m = 1 although the update
  // sends 2.
  apply_tool_call_update(call, acp<ap::ToolCallUpdate>(
                                   R"({"toolCallId":"c","status":"completed","content":[],
                                       "rawOutput":"done","_meta":{"m":2}})"));
  EXPECT_EQ(call, acp<ap::ToolCall>(
                      R"({"toolCallId":"c","title":"Read","kind":"read","status":"completed",
                          "locations":[{"path":"/a"}],"rawInput":{"p":1},"rawOutput":"done",
                          "_meta":{"m":1}})"));
  // Applied on top of the first result, so `status` and `rawOutput` must survive from the earlier
  // update. `locations` is replaced, not extended: /a is gone afterwards.
  apply_tool_call_update(call, acp<ap::ToolCallUpdate>(
                                   R"({"toolCallId":"c","title":"Read a","kind":"search",
                                       "locations":[{"path":"/b","line":2}],"rawInput":{"p":2}})"));
  EXPECT_EQ(call, acp<ap::ToolCall>(
                      R"({"toolCallId":"c","title":"Read a","kind":"search","status":"completed",
                          "locations":[{"path":"/b","line":2}],"rawInput":{"p":2},
                          "rawOutput":"done","_meta":{"m":1}})"));
}

} // namespace
} // namespace server::convert
