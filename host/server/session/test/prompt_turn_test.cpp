/*
 * Turns streams of agent events into stored message parts and checks the result as JSON. Events
 * come either from ACP update text, parsed by event(), or from small builders that fill the typed
 * structs directly. A test feeds them in order to a PromptTurnAccumulator, whose parts list and
 * indexes carry the state from one event to the next, then serializes acc.parts and compares or
 * measures the outcome. Where a size limit matters, max_bytes is set before the first event. The
 * last test starts from finished parts instead and lets fold_terminal_output replace terminal
 * references with what those terminals printed.
 */
#include "server/session/prompt_turn.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pty/terminal_manager.h"
#include "rt/runtime.h"

namespace server::session {
namespace {

namespace ap = acp::protocol;
namespace as = acp::session;
using convert::StoredMessagePart;

// One prompt event from an ACP session/update payload.
as::PromptEvent event(std::string_view update_json) {
  auto update = ap::parse<ap::SessionUpdate>(ap::Json::parse(update_json));
  if (!update) {
    // ADD_FAILURE marks the test as failed but does not leave the function, so a harmless Done
    // goes back to the caller and the remaining events still run.
    ADD_FAILURE() << "not a session update: " << update_json;
    return as::Done{};
  }
  return std::visit(
      [](auto&& u) -> as::PromptEvent {
        // The visitor is instantiated for each alternative of the update variant. Without if
        // constexpr, an alternative that cannot become a PromptEvent would make the return in the
        // first branch fail to compile; here it becomes a failure at run time instead.
        if constexpr (std::is_constructible_v<as::PromptEvent, decltype(u)>) {
          return u;
        } else {
          ADD_FAILURE() << "not a prompt event";
          return as::Done{};
        }
      },
      std::move(*update));
}

// The text is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
// control characters. Use reply_chunk for such text.
std::string text_chunk(const char* kind, const char* text) {
  return std::string(R"({"sessionUpdate":")") + kind + R"(","content":{"type":"text","text":")" +
         text + R"("}})";
}

// One row of the table below: the updates are fed in vector order to a fresh accumulator, and the
// name labels a failure.
struct Scenario {
  const char* name;
  std::vector<std::string> updates;
  const char* stored; // the parts as the message writer stores them (compared as JSON)
};

TEST(PromptTurnAccumulator, Scenarios) {
  const std::string png1 =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}})";
  // Same mime type as png1 but different data, so a merge by mime type would show up as a lost or
  // altered image.
  const std::string png2 =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})";
  const std::string jpeg =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"/9j/","mimeType":"image/jpeg"}})";
  const std::string link =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","name":"a","uri":"file:///a"}})";
  // The pending status given here is absent from the expected stored call, while in_progress or
  // completed from a later update would be written. Plan entries, in contrast, keep their pending
  // status.
  const std::string call =
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute","status":"pending","rawInput":{"command":"ls"}})";
  const std::string plan1 =
      R"({"sessionUpdate":"plan","entries":[{"content":"one","priority":"high","status":"pending"}]})";
  // Changes the status of the first entry and adds a second one, so the expected result can come
  // only from taking the new list whole, not from keeping or appending to the old one.
  const std::string plan2 =
      R"({"sessionUpdate":"plan","entries":[{"content":"one","priority":"high","status":"completed"},{"content":"two","priority":"low","status":"pending"}]})";
  // Expected arrays list parts in the order they were first created. In the plan case, plan1 takes
  // slot 0 and the text slot 1; plan2 then overwrites slot 0, so the text still comes second. In
  // the case of the empty content list, the replaced content is left out of the stored call
  // altogether instead of being written as [].
  const Scenario scenarios[] = {
      {"text chunks merge",
       {text_chunk("agent_message_chunk", "Hel"), text_chunk("agent_message_chunk", "lo")},
       R"([{"type":"content","content":{"type":"text","text":"Hello"}}])"},
      {"a thought in between splits them",
       {text_chunk("agent_message_chunk", "Hel"), text_chunk("agent_thought_chunk", "hm"),
        text_chunk("agent_message_chunk", "lo")},
       R"([{"type":"content","content":{"type":"text","text":"Hel"}},
           {"type":"thought","content":{"type":"text","text":"hm"}},
           {"type":"content","content":{"type":"text","text":"lo"}}])"},
      {"thoughts merge among themselves",
       {text_chunk("agent_thought_chunk", "a"), text_chunk("agent_thought_chunk", "b")},
       R"([{"type":"thought","content":{"type":"text","text":"ab"}}])"},
      {"annotated text joins plain text and loses its annotations",
       {text_chunk("agent_message_chunk", "a"),
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b","annotations":{"priority":1}}})"},
       R"([{"type":"content","content":{"type":"text","text":"ab"}}])"},
      {"image then text",
       {png1, text_chunk("agent_message_chunk", "x")},
       R"([{"type":"content","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}},
           {"type":"content","content":{"type":"text","text":"x"}}])"},
      {"two images of one mime type stay two",
       {png1, png2},
       R"([{"type":"content","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}},
           {"type":"content","content":{"type":"image","data":"AAAA","mimeType":"image/png"}}])"},
      {"different mime types",
       {png1, jpeg},
       R"([{"type":"content","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}},
           {"type":"content","content":{"type":"image","data":"/9j/","mimeType":"image/jpeg"}}])"},
      {"resource links never merge",
       {link, link},
       R"([{"type":"content","content":{"type":"resource_link","name":"a","uri":"file:///a"}},
           {"type":"content","content":{"type":"resource_link","name":"a","uri":"file:///a"}}])"},
      {"user chunks add nothing", {text_chunk("user_message_chunk", "prompt")}, "[]"},
      {"tool call then its updates",
       {call, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",
            "content":[{"type":"terminal","terminalId":"term_1"}],"rawOutput":{"output":"a\n"},
            "_meta":{"ignored":true}})"},
       R"([{"type":"tool_call","tool_call":{"toolCallId":"c1","title":"Run ls","kind":"execute",
           "status":"completed","content":[{"type":"terminal","terminalId":"term_1"}],
           "rawInput":{"command":"ls"},"rawOutput":{"output":"a\n"}}}])"},
      {"an update before its call changes nothing",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed"})", call},
       R"([{"type":"tool_call","tool_call":{"toolCallId":"c1","title":"Run ls","kind":"execute",
           "rawInput":{"command":"ls"}}}])"},
      {"content update replaces even with an empty list",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"t","content":[{"type":"content","content":{"type":"text","text":"x"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","content":[]})"},
       R"([{"type":"tool_call","tool_call":{"toolCallId":"c","title":"t"}}])"},
      {"one id announced twice: updates change the second",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"first"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"second"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":"renamed"})"},
       R"([{"type":"tool_call","tool_call":{"toolCallId":"c","title":"first"}},
           {"type":"tool_call","tool_call":{"toolCallId":"c","title":"renamed"}}])"},
      {"text does not merge across a tool call",
       {text_chunk("agent_message_chunk", "a"),
        R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"t"})",
        text_chunk("agent_message_chunk", "b")},
       R"([{"type":"content","content":{"type":"text","text":"a"}},
           {"type":"tool_call","tool_call":{"toolCallId":"c","title":"t"}},
           {"type":"content","content":{"type":"text","text":"b"}}])"},
      {"a second plan replaces the first in place",
       {plan1, text_chunk("agent_message_chunk", "after"), plan2},
       R"([{"type":"plan","plan":{"entries":[{"content":"one","priority":"high","status":"completed"},
                                              {"content":"two","priority":"low","status":"pending"}]}},
           {"type":"content","content":{"type":"text","text":"after"}}])"},
  };
  for (const auto& s : scenarios) {
    // A new accumulator for each row, because several rows reuse the ids c and c1 and an index
    // left from an earlier row would direct updates to the wrong part.
    PromptTurnAccumulator acc;
    for (const auto& u : s.updates) {
      acc.observe_event(event(u));
    }
    // Ends the turn as a real stream does. Done itself must add no part, since no expected array
    // has one for it.
    acc.observe_event(as::Done{});
    auto text = convert::serialize_message_parts(acc.parts);
    // Must be an ASSERT because the next check dereferences text; a failure here also ends the
    // test before the remaining rows.
    ASSERT_TRUE(text.has_value()) << s.name;
    // Parsing both sides makes key order and spacing irrelevant, while the order of parts still
    // counts.
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(s.stored))
        << s.name << "\n  stored: " << *text;
  }
}

// Three events of different kinds cannot merge, so they take slots 0, 1 and 2: the text, the call
// and the plan. A plan without entries still takes its slot.
TEST(PromptTurnAccumulator, IndexesPointAtTheirParts) {
  PromptTurnAccumulator acc;
  acc.observe_event(event(text_chunk("agent_message_chunk", "a")));
  acc.observe_event(event(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"t"})"));
  acc.observe_event(event(R"({"sessionUpdate":"plan","entries":[]})"));
  EXPECT_EQ(acc.tool_call_index.at("c"), 1u);
  EXPECT_EQ(acc.plan_index, 2u);
}

// Builds the chunk without going through JSON text, so it can carry raw control characters such as
// the \x01 used below.
as::PromptEvent reply_chunk(std::string text) {
  return as::AgentMessageChunk{
      ap::ContentChunk{.content = ap::TextContent{.text = std::move(text)}}};
}

as::PromptEvent tool_call_event(const std::string& id, std::string output) {
  as::ToolCall call;
  call.tool_call_id = id;
  call.title = "t";
  call.raw_output = ap::Json{{"output", std::move(output)}};
  return call;
}

// Sets nothing but the id and the raw output, so applying it replaces the output and leaves the
// title of the call alone.
as::PromptEvent tool_call_update_event(const std::string& id, std::string output) {
  as::ToolCallUpdate u;
  u.tool_call_id = id;
  u.raw_output = ap::Json{{"output", std::move(output)}};
  return u;
}

// A reply longer than what is stored of it: the accumulator keeps it only until its parts pass
// the stored reply's limit, so the store cuts it there with its mark, and drops what follows.
// Text that stores longer than it is (escapes) passes the limit later, never earlier; a text cut
// never splits a character; updates that replace what a tool call holds add nothing.
TEST(PromptTurnAccumulator, KeepsNoMoreOfAReplyThanIsStored) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::vector<as::PromptEvent> events;
    // Counts the parts a case may add, without the tool call that each run starts with. For the
    // tool calls it is 66, because 65 outputs of 1000 bytes make 65000, still under 65536, and the
    // 66th makes 66000.
    std::size_t most_parts;
    bool closes = true;
  };
  const std::string plain(1000, 'a');
  const std::string escaped(1000, '\x01');                         // six bytes each when stored
  // 3 + 997 bytes, so a chunk is as long as a plain one while a multi-byte character recurs at
  // each chunk start.
  const std::string wide = "\xe2\x82\xac" + std::string(997, 'e'); // a 3-byte character first
  // Repeats one event n times and then appends the tail. The tail holds an event that arrives
  // after the limit and must leave no part behind.
  auto times = [](const as::PromptEvent& e, int n, std::vector<as::PromptEvent> then = {}) {
    std::vector<as::PromptEvent> out(static_cast<std::size_t>(n), e);
    out.insert(out.end(), then.begin(), then.end());
    return out;
  };
  // 200 chunks of 1000 bytes make 200000, about three times the limit, so the cases that close do
  // so well before their events run out.
  const Case cases[] = {
      {"plain text", times(reply_chunk(plain), 200, {tool_call_event("late", "x")}), 1},
      {"text stored six times its length", times(reply_chunk(escaped), 200), 1},
      {"a cut between the bytes of a character", times(reply_chunk(wide), 200), 1},
      {"tool calls", times(tool_call_event("c", plain), 200, {reply_chunk("late")}), 66},
      {"a tool call's updates", times(tool_call_update_event("c", plain), 200, {}), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptTurnAccumulator acc;
    acc.max_bytes = kLimit;
    // Gives the update case a call to act on, since an update without its call changes nothing. It
    // also takes slot 0 in each case.
    acc.observe_event(tool_call_event("c", ""));
    for (const auto& e : c.events)
      acc.observe_event(e);
    EXPECT_EQ(acc.closed(), c.closes);
    // The extra one is the opening tool call. For plain text that allows two parts, so a stored
    // "late" call would be a third and fail here.
    EXPECT_LE(acc.parts.size(), c.most_parts + 1);
    const auto stored = convert::serialize_message_parts(acc.parts);
    ASSERT_TRUE(stored);
    // Each of the 200 updates replaces the previous output, so about 1000 bytes remain plus the
    // JSON around them, under 2000. Adding them up would have closed the accumulator. Nothing
    // exceeds the limit, so the checks on the cut do not apply.
    if (!c.closes) {
      EXPECT_LT(stored->size(), 2 * plain.size());
      continue;
    }
    // The kept parts must exceed the limit, otherwise cut_reply would have nothing to cut and its
    // mark would be missing.
    EXPECT_GT(stored->size(), kLimit);
    // Leaves room for escaped text: 65536 bytes at six stored bytes each are 393216, below the
    // bound of 524288.
    EXPECT_LT(stored->size(), 8 * kLimit);
    const auto cut = convert::serialize_message_parts(cut_reply(acc.parts, kLimit));
    ASSERT_TRUE(cut);
    // The limit covers the serialized form with the mark and the JSON syntax included, not just
    // the text.
    EXPECT_LE(cut->size(), kLimit);
    EXPECT_NE(cut->find("The reply is cut here"), std::string::npos);
  }
}

// A turn whose reader missed events: the reply ends where the gap begins, with a note saying
// so, and nothing after it is kept; a reply already at its limit is left to the store's cut.
TEST(PromptTurnAccumulator, AReplyWithAGapEndsThereWithANote) {
  PromptTurnAccumulator acc;
  acc.observe_event(reply_chunk("before"));
  acc.lose_rest();
  acc.observe_event(reply_chunk("after"));
  acc.observe_event(tool_call_event("c", "x"));
  const auto stored = convert::serialize_message_parts(acc.parts);
  ASSERT_TRUE(stored);
  // The parentheses keep the commas inside the braces from being read as macro arguments. The
  // outer braces build an array of one object, so the note has to join the text part instead of
  // forming its own.
  EXPECT_EQ(
      nlohmann::json::parse(*stored),
      (nlohmann::json{
          {{"type", "content"},
           {"content", {{"type", "text"}, {"text", "before" + std::string(kReplyGapMark)}}}}}));

  PromptTurnAccumulator full;
  // A single chunk of 20 characters already passes 10, so the reply is closed before lose_rest is
  // called.
  full.max_bytes = 10;
  full.observe_event(reply_chunk(std::string(20, 'a')));
  full.lose_rest();
  ASSERT_EQ(full.parts.size(), 1u);
  EXPECT_EQ(convert::serialize_message_parts(full.parts)->find("[The reply"), std::string::npos);
}

TEST(FoldTerminalOutput, ReplacesTerminalsThatPrintedSomething) {
  // Declared before the terminal manager, which uses its executor, so that it is destroyed after
  // it.
  rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
  pty::TerminalManager terminals(runtime.executor());
  // The bold codes and the \r\n line ends must be gone after folding: the expected text is
  // "done\nok\n".
  terminals.feed_snapshot("s", "printed", "\x1b[1mdone\x1b[0m\r\nok\r\n");
  // A terminal that is known but printed nothing. Together with "gone", which is not fed at all,
  // it covers the two cases in which the terminal reference stays as it was.
  terminals.feed_snapshot("s", "silent", "");
  std::vector<StoredMessagePart> parts = {
      StoredMessagePart::content(ap::TextContent{.text = "intro"}),
      StoredMessagePart::tool_call(ap::parse<ap::ToolCall>(ap::Json::parse(R"({
          "toolCallId":"c","title":"t","content":[
            {"type":"terminal","terminalId":"printed"},
            {"type":"terminal","terminalId":"silent"},
            {"type":"terminal","terminalId":"gone"},
            {"type":"diff","path":"/a","newText":"n"}]})"))
                                       .value()),
  };
  // Works in place on parts. The intro text and the diff must come through unchanged, and the four
  // content entries must keep their order.
  fold_terminal_output(terminals, parts);
  EXPECT_EQ(nlohmann::json::parse(convert::serialize_message_parts(parts).value()),
            nlohmann::json::parse(R"([{"type":"content","content":{"type":"text","text":"intro"}},
              {"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","content":[
                {"type":"content","content":{"type":"text","text":"done\nok\n"}},
                {"type":"terminal","terminalId":"silent"},
                {"type":"terminal","terminalId":"gone"},
                {"type":"diff","path":"/a","newText":"n"}]}}])"));
}

} // namespace
} // namespace server::session
