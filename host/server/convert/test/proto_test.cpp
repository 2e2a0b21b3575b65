/*
 * Runs ACP values, session events and database rows through the conversions to protobuf and
 * compares each result with an expected message written in protobuf text format. Most tests are
 * tables: a case holds its input, often as ACP JSON that acp<T>() parses, and the expected text
 * that EXPECT_PROTO parses and compares. Content blocks are also converted back from the wire, and
 * small helpers such as the base64 codec and the time and exit-reason readers are tested directly.
 * The tests share only constant tables and parsing helpers, so they can run in any order.
 */
#include "server/convert/proto.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "server/convert/test/acp_json.h"

namespace server::convert {
namespace {

namespace ap = acp::protocol;
namespace as = acp::session;
using test::acp;

// A text that does not parse is reported without stopping the test, and whatever was read so far
// is returned, so a comparison failure may follow. Look at the parse failure first: a misspelled
// field name in an expected text shows up there.
template <class M> M pb_text(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Both sides go through the same printer, so spacing and field order in the expected text do not
// matter, while the order of repeated elements does. The message type comes from `actual`; decay_t
// removes the reference that an expression such as events[0] carries. The macro ends in EXPECT_EQ
// without a semicolon so that a caller can append `<< c.name`.
#define EXPECT_PROTO(actual, text)                                                                 \
  EXPECT_EQ((actual).ShortDebugString(),                                                           \
            pb_text<std::decay_t<decltype(actual)>>(text).ShortDebugString())

// Every content kind, in the agent's JSON and on the wire; each converts into the other.
struct ContentCase {
  // Used only to label a failure, since a loop over a table reports the same source line for each
  // case.
  const char* name;
  const char* acp;
  // Held in raw literals, so an escape such as \001 reaches the protobuf text parser unchanged and
  // becomes one byte there.
  const char* wire;
};
// Binary payloads are base64 in the JSON and raw bytes on the wire. AAEC has the sextets 0, 0, 4,
// 2, which regroup into the bytes 00 01 02; AAE= gives 00 01. Keep annotations and _meta out of
// this table: they do not reach the wire, so the comparison after the way back would fail.
const ContentCase kContentCases[] = {
    {"text", R"({"type":"text","text":"hi"})", R"(text { text: "hi" })"},
    {"image", R"({"type":"image","data":"AAEC","mimeType":"image/png","uri":"file:///i.png"})",
     R"(image { data: "\000\001\002" mime_type: "image/png" uri: "file:///i.png" })"},
    {"audio", R"({"type":"audio","data":"AAEC","mimeType":"audio/wav"})",
     R"(audio { data: "\000\001\002" mime_type: "audio/wav" })"},
    {"resource link, all fields",
     R"({"type":"resource_link","name":"a.txt","uri":"file:///a.txt","mimeType":"text/plain",
         "title":"A","description":"the a","size":42})",
     R"(resource_link { uri: "file:///a.txt" name: "a.txt" mime_type: "text/plain" title: "A"
                        description: "the a" size: 42 })"},
    {"resource link, required fields", R"({"type":"resource_link","name":"a","uri":"file:///a"})",
     R"(resource_link { uri: "file:///a" name: "a" })"},
    {"text resource",
     R"({"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"abc"}})",
     R"(resource { uri: "file:///a" mime_type: "text/plain" text: "abc" })"},
    {"blob resource", R"({"type":"resource","resource":{"uri":"file:///b","blob":"AAE="}})",
     R"(resource { uri: "file:///b" blob: "\000\001" })"},
};

// The way back starts from the expected text, not from the message just produced, so matching
// mistakes in the two directions cannot cancel out.
TEST(ContentBlocks, EveryKindBothWays) {
  for (const auto& c : kContentCases) {
    auto block = acp<ap::ContentBlock>(c.acp);
    EXPECT_PROTO(content_block_to_proto(block), c.wire) << c.name;
    auto back = proto_to_content_block(pb_text<pb::ContentBlock>(c.wire));
    // Guards the dereference below. It ends the whole test, so the kinds after a failing one are
    // not tried in that run.
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, block) << c.name;
  }
}

// These inputs are checked in one direction only, because the wire form does not hold enough to
// rebuild the agent's value.
TEST(ContentBlocks, AgentSideOddities) {
  struct Case {
    const char* name;
    const char* acp;
    const char* wire;
  };
  // Data that strict base64 refuses is sent as the characters of the text itself. "abc" has three
  // characters where a multiple of four is needed. In "AAF=" the F is 5, binary 000101, and its
  // last two bits belong to no byte and must be zero; "AAE=" ends in 000100 and decodes.
  const Case cases[] = {
      {"undecodable image data passes as its bytes",
       R"({"type":"image","data":"abc","mimeType":"image/png"})",
       R"(image { data: "abc" mime_type: "image/png" })"},
      {"non-canonical padding passes as its bytes",
       R"({"type":"audio","data":"AAF=","mimeType":"a/b"})",
       R"(audio { data: "AAF=" mime_type: "a/b" })"},
      {"annotations and _meta are dropped",
       R"({"type":"text","text":"x","annotations":{"priority":1},"_meta":{"a":1}})",
       R"(text { text: "x" })"},
  };
  for (const auto& c : cases) {
    EXPECT_PROTO(content_block_to_proto(acp<ap::ContentBlock>(c.acp)), c.wire) << c.name;
  }
}

TEST(ContentBlocks, WireSideOddities) {
  // A block with no kind set has no ACP counterpart, so the result is empty rather than a default
  // block.
  EXPECT_FALSE(proto_to_content_block(pb::ContentBlock{}).has_value());
  // A resource with neither text nor blob is read as a text resource with empty text, since the
  // ACP form needs one of the two.
  EXPECT_EQ(
      proto_to_content_block(pb_text<pb::ContentBlock>(R"(resource { uri: "file:///a" })")),
      acp<ap::ContentBlock>(R"({"type":"resource","resource":{"uri":"file:///a","text":""}})"));
}

// Strictness gives each byte string exactly one accepted text. The fallback for undecodable image
// and audio data relies on the refusals listed here.
TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // The empty text decodes to an empty string, which is distinct from a refusal. In "Zh==" the h
  // is 33, binary 100001, whose low four bits are left over and not zero; the g of "Zg==" is 32,
  // binary 100000. "Zm9=" fails the same way on two leftover bits. The others are refused for
  // missing or misplaced padding, a line break, or the '-' of the URL alphabet.
  const Case cases[] = {
      {"", std::string()},          {"Zg==", std::string("f")}, {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zh==", std::nullopt},     {"Zm9=", std::nullopt},
      {"Zg=", std::nullopt},        {"Zg", std::nullopt},       {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},   {"Zm9v\n", std::nullopt},   {"Zm-v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    // Encoding an accepted text's bytes must give that same text back, which holds only because
    // non-canonical forms are refused.
    if (c.bytes) {
      EXPECT_EQ(base64_encode(*c.bytes), c.text);
    }
  }
}

TEST(ToolCalls, KindsAndStatusesByPosition) {
  struct Case {
    const char* kind;
    pb::ToolKind wire;
  };
  // switch_mode and other share one wire value, so the agent's kind cannot be recovered from the
  // message.
  const Case kinds[] = {{"read", pb::TOOL_KIND_READ},         {"edit", pb::TOOL_KIND_EDIT},
                        {"delete", pb::TOOL_KIND_DELETE},     {"move", pb::TOOL_KIND_MOVE},
                        {"search", pb::TOOL_KIND_SEARCH},     {"execute", pb::TOOL_KIND_EXECUTE},
                        {"think", pb::TOOL_KIND_THINK},       {"fetch", pb::TOOL_KIND_FETCH},
                        {"switch_mode", pb::TOOL_KIND_OTHER}, {"other", pb::TOOL_KIND_OTHER}};
  for (const auto& c : kinds) {
    EXPECT_EQ(tool_kind_to_proto(std::string(c.kind)), c.wire) << c.kind;
  }
  // A full tool call gets defaults for an absent kind and status. Updates must not, as
  // UpdatesKeepAbsentFieldsAbsent checks.
  EXPECT_EQ(tool_kind_to_proto(std::nullopt), pb::TOOL_KIND_OTHER);
  EXPECT_EQ(tool_call_status_to_proto(std::nullopt), pb::TOOL_CALL_STATUS_PENDING);
  EXPECT_EQ(tool_call_status_to_proto("in_progress"), pb::TOOL_CALL_STATUS_IN_PROGRESS);
  EXPECT_EQ(tool_call_status_to_proto("completed"), pb::TOOL_CALL_STATUS_COMPLETED);
  EXPECT_EQ(tool_call_status_to_proto("failed"), pb::TOOL_CALL_STATUS_FAILED);
}

TEST(ToolCalls, EveryContentKindAndLocation) {
  // The second diff has no oldText and the second location no line; both must stay absent on the
  // wire instead of turning into an empty string or zero. The "hologram" entry stands for a
  // content kind the reader does not know.
  auto call = acp<ap::ToolCall>(R"({
    "toolCallId":"call_1","title":"Edit a","kind":"edit","status":"in_progress",
    "content":[
      {"type":"content","content":{"type":"text","text":"note"}},
      {"type":"diff","path":"/a","oldText":"x","newText":"y"},
      {"type":"diff","path":"/b","newText":"new"},
      {"type":"terminal","terminalId":"term_1"},
      {"type":"hologram","x":1}],
    "locations":[{"path":"/a","line":3},{"path":"/b"}],
    "rawInput":{"path":"/a"}})");
  // The unknown entry becomes an empty content item, so five entries in give five out and
  // positions still match. rawInput is not carried over.
  EXPECT_PROTO(tool_call_to_proto(call), R"(
    tool_call_id: "call_1" title: "Edit a" kind: TOOL_KIND_EDIT status: TOOL_CALL_STATUS_IN_PROGRESS
    content { content_block { text { text: "note" } } }
    content { diff { path: "/a" new_text: "y" old_text: "x" } }
    content { diff { path: "/b" new_text: "new" } }
    content { terminal { terminal_id: "term_1" } }
    content { }
    locations { path: "/a" line: 3 } locations { path: "/b" })");
}

TEST(ToolCalls, InvalidUtf8PathsAreReplaced) {
  auto call = acp<ap::ToolCall>(R"({"toolCallId":"c","title":"t",
      "content":[{"type":"diff","path":"","newText":"n"}],"locations":[{"path":""}]})");
  // The bad bytes are written after parsing because JSON text has to be valid UTF-8 and could not
  // deliver them. std::get throws if the entry was not parsed as a diff.
  std::get<ap::ToolCallDiff>(call.content[0]).path = "/a\xff";
  call.locations[0].path = "/b\xfe";
  // These are ordinary literals, so the compiler produces the bytes ef bf bd, the UTF-8 form of
  // U+FFFD, in place of the single bad byte. A hex escape takes in every hex digit after it; here
  // the closing quote ends it.
  EXPECT_PROTO(
      tool_call_to_proto(call),
      "tool_call_id: 'c' title: 't' kind: TOOL_KIND_OTHER status: TOOL_CALL_STATUS_PENDING "
      "content { diff { path: '/a\xef\xbf\xbd' new_text: 'n' } } "
      "locations { path: '/b\xef\xbf\xbd' }");
}

// Text found in rawOutput takes the place of a terminal item, or becomes the content when there is
// none. It is taken from a plain string, or from an object's formatted_output and then output,
// with trailing whitespace removed. A diff blocks the rule, and so does text that is empty once
// trimmed.
TEST(ToolCalls, RawOutputRule) {
  struct Case {
    const char* name;
    const char* content;    // the tool call's content array
    const char* raw_output; // null: none
    // Only the content part of the expected message; the loop adds the fields common to all cases.
    // An empty text expects no content items.
    const char* wire_content;
  };
  const char* terminal = R"([{"type":"terminal","terminalId":"t1"}])";
  const Case cases[] = {
      {"output replaces a lone terminal", terminal, R"({"output":"done\n"})",
       R"(content { content_block { text { text: "done" } } })"},
      {"formatted_output wins over output", terminal,
       R"({"formatted_output":"pretty \u3000","output":"raw"})",
       R"(content { content_block { text { text: "pretty" } } })"},
      {"formatted_output that is not a string stops the rule", terminal,
       R"({"formatted_output":3,"output":"done"})",
       R"(content { terminal { terminal_id: "t1" } })"},
      {"a diff keeps the content as it is", R"([{"type":"diff","path":"/a","newText":"n"}])",
       R"("x")", R"(content { diff { path: "/a" new_text: "n" } })"},
      {"no content and a string", "[]", R"("x")",
       R"(content { content_block { text { text: "x" } } })"},
      {"only whitespace changes nothing", terminal, R"("  \n ")",
       R"(content { terminal { terminal_id: "t1" } })"},
      {"an array changes nothing", "[]", R"(["x"])", ""},
      {"no raw output", terminal, nullptr, R"(content { terminal { terminal_id: "t1" } })"},
      {"items without content stay in order",
       R"([{"type":"hologram"},{"type":"terminal","terminalId":"t1"}])", R"("ok")",
       R"(content { } content { content_block { text { text: "ok" } } })"},
  };
  for (const auto& c : cases) {
    // A null raw_output leaves the member out altogether instead of writing a JSON null. The test
    // for null also has to come before the concatenation, because appending a null pointer to a
    // std::string is undefined.
    std::string json =
        std::string(R"({"toolCallId":"c","title":"t","status":"completed","content":)") +
        c.content + (c.raw_output ? std::string(",\"rawOutput\":") + c.raw_output : "") + "}";
    EXPECT_PROTO(tool_call_to_proto(acp<ap::ToolCall>(json)),
                 std::string(R"(tool_call_id: "c" title: "t" kind: TOOL_KIND_OTHER
                                status: TOOL_CALL_STATUS_COMPLETED )") +
                     c.wire_content)
        << c.name;
  }
}

TEST(ToolCalls, UpdatesKeepAbsentFieldsAbsent) {
  // With just an id and a raw output, only the id is sent. The raw output rule is not applied to
  // updates, and no default kind or status is added, since a receiver would take it for a change.
  EXPECT_PROTO(tool_call_update_to_proto(
                   acp<ap::ToolCallUpdate>(R"({"toolCallId":"c","rawOutput":"never shown"})")),
               R"(tool_call_id: "c")");
  // A kind that is present is sent even when it maps to TOOL_KIND_OTHER, which keeps it distinct
  // from an absent one.
  EXPECT_PROTO(tool_call_update_to_proto(acp<ap::ToolCallUpdate>(R"({
      "toolCallId":"c","title":"T","kind":"switch_mode","status":"failed",
      "content":[{"type":"terminal","terminalId":"t"}],"locations":[{"path":"/p","line":1}]})")),
               R"(tool_call_id: "c" title: "T" kind: TOOL_KIND_OTHER status: TOOL_CALL_STATUS_FAILED
                  content { terminal { terminal_id: "t" } } locations { path: "/p" line: 1 })");
}

TEST(PromptEvents, EveryArm) {
  struct Case {
    const char* name;
    as::PromptEvent event;
    const char* wire;
  };
  // Used for both the user and the thought case, so those two differ only in the arm that must be
  // chosen.
  const ap::ContentChunk chunk =
      acp<ap::ContentChunk>(R"({"content":{"type":"text","text":"a"},"messageId":"m1"})");
  // The permission request names its session "ignored" and the expected message says "s1": the id
  // comes from the caller, not from the agent's request. The numeric permission id 42 travels as
  // the text "42". The plan's _meta is dropped.
  const Case cases[] = {
      {"user chunk", as::UserMessageChunk{chunk},
       R"(user_message_chunk { content { text { text: "a" } } message_id: "m1" })"},
      {"agent chunk without message id",
       as::AgentMessageChunk{acp<ap::ContentChunk>(R"({"content":{"type":"text","text":"b"}})")},
       R"(agent_message_chunk { content { text { text: "b" } } })"},
      {"thought chunk", as::AgentThoughtChunk{chunk},
       R"(agent_thought_chunk { content { text { text: "a" } } message_id: "m1" })"},
      {"tool call", acp<ap::ToolCall>(R"({"toolCallId":"c","title":"t","kind":"read"})"),
       R"(tool_call { tool_call_id: "c" title: "t" kind: TOOL_KIND_READ status: TOOL_CALL_STATUS_PENDING })"},
      {"tool call update", acp<ap::ToolCallUpdate>(R"({"toolCallId":"c","status":"completed"})"),
       R"(tool_call_update { tool_call_id: "c" status: TOOL_CALL_STATUS_COMPLETED })"},
      {"plan", acp<ap::Plan>(R"({"entries":[
           {"content":"a","priority":"high","status":"pending"},
           {"content":"b","priority":"medium","status":"in_progress"},
           {"content":"c","priority":"low","status":"completed"}],"_meta":{"x":1}})"),
       R"(plan { entries { content: "a" priority: PLAN_ENTRY_PRIORITY_HIGH status: PLAN_ENTRY_STATUS_PENDING }
                 entries { content: "b" priority: PLAN_ENTRY_PRIORITY_MEDIUM status: PLAN_ENTRY_STATUS_IN_PROGRESS }
                 entries { content: "c" priority: PLAN_ENTRY_PRIORITY_LOW status: PLAN_ENTRY_STATUS_COMPLETED } })"},
      {"permission request",
       as::PermissionRequest{42, acp<ap::RequestPermissionRequest>(R"({"sessionId":"ignored",
           "toolCall":{"toolCallId":"c","title":"Run"},
           "options":[{"optionId":"a","name":"Allow","kind":"allow_once"},
                      {"optionId":"b","name":"Always","kind":"allow_always"},
                      {"optionId":"c","name":"No","kind":"reject_once"},
                      {"optionId":"d","name":"Never","kind":"reject_always"}]})")},
       R"(permission_request { session_id: "s1" tool_call { tool_call_id: "c" title: "Run" }
            options { option_id: "a" name: "Allow" kind: PERMISSION_OPTION_KIND_ALLOW_ONCE }
            options { option_id: "b" name: "Always" kind: PERMISSION_OPTION_KIND_ALLOW_ALWAYS }
            options { option_id: "c" name: "No" kind: PERMISSION_OPTION_KIND_REJECT_ONCE }
            options { option_id: "d" name: "Never" kind: PERMISSION_OPTION_KIND_REJECT_ALWAYS }
            permission_id: "42" })"},
      {"done", as::Done{ap::StopReason::MaxTurnRequests},
       R"(prompt_done { stop_reason: STOP_REASON_MAX_TURN_REQUESTS message_id: "agent-msg" })"},
  };
  for (const auto& c : cases) {
    // The message id argument appears only in the done event. Chunks keep the agent's own
    // messageId, and the chunk without one stays without, even though "agent-msg" is passed for it
    // too.
    EXPECT_PROTO(prompt_event_to_proto("s1", 7, c.event, "agent-msg"),
                 std::string(c.wire) + " seq: 7")
        << c.name;
  }
  // An empty message id argument leaves message_id out of the done event.
  EXPECT_PROTO(prompt_event_to_proto("s1", 8, as::Done{ap::StopReason::Cancelled}, ""),
               "prompt_done { stop_reason: STOP_REASON_CANCELLED } seq: 8");
}

TEST(SessionEvents, EveryArm) {
  struct Case {
    const char* name;
    as::SessionEvent event;
    const char* wire;
  };
  as::SessionInfoUpdate titled;
  titled.title = std::string("Fix");
  // A cleared title is sent as an info update without the title field, so the arm alone carries
  // the news. In the options case the group "g" is flattened into a plain list and its name is
  // lost, and the category model_config goes out as "other".
  const Case cases[] = {
      {"title", titled, R"(session_info_update { title: "Fix" })"},
      {"title cleared", as::SessionInfoUpdate{}, R"(session_info_update { })"},
      {"options", acp<ap::ConfigOptionUpdate>(R"({"configOptions":[{"id":"m","name":"M",
           "category":"model_config","type":"select","currentValue":"a",
           "options":[{"group":"g","name":"G","options":[{"value":"a","name":"A"}]}]}]})"),
       R"(config_option_update { config_options { id: "m" name: "M" category: "other"
            current_value: "a" options { value: "a" name: "A" } } })"},
      {"mode", as::CurrentModeUpdate{.current_mode_id = "code"},
       R"(current_mode_update { mode_id: "code" })"},
      {"commands", acp<ap::AvailableCommandsUpdate>(R"({"availableCommands":[
           {"name":"web","description":"Search","input":{"hint":"q"}}]})"),
       R"(available_commands_update { available_commands { name: "web" description: "Search" input_hint: "q" } })"},
      {"turn started", as::TurnStarted{.start_seq = 11}, "turn_started { start_seq: 11 }"},
      {"turn done", as::TurnDone{.last_seq = 19, .stop_reason = ap::StopReason::Refusal},
       "turn_done { last_seq: 19 stop_reason: STOP_REASON_REFUSAL }"},
      {"permission resolved", as::PermissionResolved{.permission_id = 42},
       R"(permission_resolved { permission_id: "42" })"},
  };
  for (const auto& c : cases) {
    EXPECT_PROTO(session_event_to_proto(3, c.event), std::string(c.wire) + " seq: 3") << c.name;
  }
}

TEST(SessionEvents, SnapshotBacklog) {
  as::SessionInfo bare{.session_id = "s", .agent_id = "a", .cwd = "/w"};
  // A session without title, modes or running turn still yields two events, with empty options and
  // empty commands, in that order.
  auto events = session_info_snapshot_events(bare, 5, std::nullopt);
  // Stops the test before the indexing below could run past the end; the size check on the full
  // record does the same.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_PROTO(events[0], "config_option_update { } seq: 5");
  EXPECT_PROTO(events[1], "available_commands_update { } seq: 5");

  as::SessionInfo full = bare;
  full.title = "T";
  full.modes = acp<ap::SessionModeState>(R"({"currentModeId":"ask","availableModes":[]})");
  // Title, mode and running turn add three events, at positions 0, 2 and 4. The checked events
  // carry the snapshot's sequence number 9, while the turn's own start, 4, goes inside
  // turn_started.
  events = session_info_snapshot_events(full, 9, 4);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_PROTO(events[0], R"(session_info_update { title: "T" } seq: 9)");
  EXPECT_PROTO(events[2], R"(current_mode_update { mode_id: "ask" } seq: 9)");
  EXPECT_PROTO(events[4], "turn_started { start_seq: 4 } seq: 9");
}

TEST(StoredTimes, WholeSecondsFromRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Fractions are cut, not rounded, so .999 stays in second 30. The offset is subtracted:
  // 12:20:30+02:00 and 08:20:30-02:00 are both 10:20:30 UTC, 1714521600 for midnight plus 37230.
  // Refused are a missing zone, a space in place of T, 29 February in the non-leap year 2023, hour
  // 24, a dot without digits, and trailing characters.
  const Case cases[] = {
      {"2024-05-01T10:20:30.999Z", 1714558830},
      {"2024-05-01T12:20:30+02:00", 1714558830},
      {"2024-05-01T08:20:30-02:00", 1714558830},
      {"2024-05-01T10:20:30z", 1714558830},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2024-05-01 10:20:30", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:20:30.Z", std::nullopt},
      {"2024-05-01T10:20:30Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ts = stored_time_to_proto(c.text);
    // Once this passes, a present result implies a present expectation, so *c.seconds below is
    // valid.
    ASSERT_EQ(ts.has_value(), c.seconds.has_value()) << c.text;
    if (ts) {
      EXPECT_EQ(ts->seconds(), *c.seconds) << c.text;
      EXPECT_EQ(ts->nanos(), 0) << c.text;
    }
  }
}

TEST(TerminalExit, NumberOrSignal) {
  struct Case {
    const char* reason;
    const char* wire;
  };
  // A reason counts as an exit code only if the whole text is a decimal number that fits 32
  // unsigned bits, with one leading plus allowed. 4294967295 is the largest such value; one more,
  // a minus sign or a leading space makes the text a signal, passed on unchanged. The empty reason
  // is a signal too.
  const Case cases[] = {
      {"0", "exit_code: 0"},
      {"+7", "exit_code: 7"},
      {"4294967295", "exit_code: 4294967295"},
      {"-1", R"(signal: "-1")"},
      {"4294967296", R"(signal: "4294967296")"},
      {"", R"(signal: "")"},
      {"+", R"(signal: "+")"},
      {" 1", R"(signal: " 1")"},
      {"restart", R"(signal: "restart")"},
  };
  for (const auto& c : cases) {
    EXPECT_PROTO(terminal_exit_from_reason(c.reason), c.wire) << c.reason;
  }
}

TEST(Rows, SessionRow) {
  // updated_at has a space and no zone, a form the time reader refuses, and the expected message
  // has no time for it; created_at loses only its fraction.
  db::SessionRow row{.id = "s1",
                     .agent_id = "a",
                     .workspace_path = "/w",
                     .cwd = "/w/t",
                     .title = "T",
                     .config_options_json = R"([{"id":"m","name":"M","current_value":"x"}])",
                     .created_at = "2024-05-01T10:20:30.999Z",
                     .updated_at = "2024-05-01 10:20:30",
                     .kind = 3,
                     .command = "zsh"};
  // Kind 3 is sent as SESSION_KIND_ACP. The row's command does not appear in the message.
  EXPECT_PROTO(session_row_to_proto(row), R"(
      id: "s1" agent_id: "a" cwd: "/w/t" title: "T" created_at { seconds: 1714558830 }
      config_options { id: "m" name: "M" current_value: "x" } workspace_path: "/w"
      kind: SESSION_KIND_ACP)");
  row.kind = 2;
  row.title.reset();
  // An unreadable column costs only its own field: the options come out empty and the rest of the
  // row is still converted.
  row.config_options_json = "broken";
  row.exit_reason = "restart";
  EXPECT_PROTO(session_row_to_proto(row), R"(
      id: "s1" agent_id: "a" cwd: "/w/t" created_at { seconds: 1714558830 } workspace_path: "/w"
      kind: SESSION_KIND_TERMINAL terminal_exit { signal: "restart" })");
}

TEST(Rows, MessageRow) {
  // Four stored parts give three on the wire, because an unknown part is skipped, whereas unknown
  // content inside a tool call keeps an empty place. The stored call has no status, and its raw
  // output still becomes text content, so that rule does not wait for completion.
  db::MessageRow row{.id = "m1",
                     .session_id = "s1",
                     .role = 2,
                     .parts_json = R"([{"type":"thought","content":{"type":"text","text":"hm"}},
                       {"type":"hologram"},
                       {"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","rawOutput":"ok"}},
                       {"type":"plan","plan":{"entries":[]}}])",
                     .created_at = "2024-05-01T10:20:30Z"};
  EXPECT_PROTO(message_row_to_proto(row), R"(
      message_id: "m1" role: MESSAGE_ROLE_AGENT
      parts { thought { text { text: "hm" } } }
      parts { tool_call { tool_call_id: "c" title: "t" kind: TOOL_KIND_OTHER
              status: TOOL_CALL_STATUS_PENDING content { content_block { text { text: "ok" } } } } }
      parts { plan { } }
      created_at { seconds: 1714558830 })");
  // A role number without a wire value leaves the role unset, and the cut-off parts text reads as
  // no parts; the message keeps its id and time.
  row.role = 7;
  row.parts_json = "[{";
  EXPECT_PROTO(message_row_to_proto(row), R"(message_id: "m1" created_at { seconds: 1714558830 })");
}

TEST(Rows, StoredModesAndCommands) {
  EXPECT_FALSE(stored_modes_to_proto("").has_value());
  // The value before the '!' is complete, but a column must hold exactly one JSON value, so
  // trailing characters make all of it unreadable.
  EXPECT_FALSE(stored_modes_to_proto("{\"current_mode_id\":\"a\"}!").has_value());
  EXPECT_PROTO(
      *stored_modes_to_proto(
          R"({"current_mode_id":"a","available_modes":[{"id":"a","name":"A","description":"d"}]})"),
      R"(current_mode_id: "a" available_modes { id: "a" name: "A" description: "d" })");
  auto commands = stored_commands_to_proto(
      R"([{"name":"web","description":"S","input_hint":"q"},{"name":"init","description":""}])");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_PROTO(commands[0], R"(name: "web" description: "S" input_hint: "q")");
  EXPECT_PROTO(commands[1], R"(name: "init" description: "")");
  // Unreadable commands give an empty list, while unreadable modes give no value at all.
  EXPECT_TRUE(stored_commands_to_proto("nope").empty());
}

TEST(LiveRecords, ModesCommandsOptionsAndAuthMethods) {
  EXPECT_PROTO(session_mode_state_to_proto(acp<ap::SessionModeState>(
                   R"({"currentModeId":"a","availableModes":[{"id":"a","name":"A"},
                       {"id":"b","name":"B","description":"d"}]})")),
               R"(current_mode_id: "a" available_modes { id: "a" name: "A" }
                  available_modes { id: "b" name: "B" description: "d" })");
  EXPECT_PROTO(
      available_command_to_proto(acp<ap::AvailableCommand>(R"({"name":"n","description":"d"})")),
      R"(name: "n" description: "d")");
  // A boolean option has no selected entry, so current_value is empty and the value true is not
  // sent.
  EXPECT_PROTO(session_config_option_to_proto(acp<ap::SessionConfigOption>(
                   R"({"id":"b","name":"B","type":"boolean","currentValue":true})")),
               R"(id: "b" name: "B" current_value: "")");
  // The method's type is sent as kind, and varName is left out. The next case has no type and gets
  // the kind "agent".
  EXPECT_PROTO(
      auth_method_to_proto(acp<ap::AuthMethod>(
          R"({"id":"key","name":"API key","description":"d","type":"env_var","varName":"K"})")),
      R"(id: "key" name: "API key" description: "d" kind: "env_var")");
  EXPECT_PROTO(auth_method_to_proto(acp<ap::AuthMethod>(R"({"id":"login","name":"Log in"})")),
               R"(id: "login" name: "Log in" kind: "agent")");
}

TEST(LiveRecords, SessionInfo) {
  as::SessionInfo info{.session_id = "s", .agent_id = "a", .cwd = "/w", .title = "T"};
  info.available_commands = {acp<ap::AvailableCommand>(R"({"name":"n","description":"d"})")};
  google::protobuf::Timestamp t;
  t.set_seconds(5);
  // The creation time and workspace path come from the arguments, as the info record above sets
  // neither. The kind is SESSION_KIND_ACP although nothing in the input names one.
  EXPECT_PROTO(session_info_to_proto(info, t, std::nullopt, "/ws"), R"(
      id: "s" agent_id: "a" cwd: "/w" title: "T" created_at { seconds: 5 }
      available_commands { name: "n" description: "d" } workspace_path: "/ws"
      kind: SESSION_KIND_ACP)");
}

} // namespace
} // namespace server::convert
