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
    ADD_FAILURE() << "not a session update: " << update_json;
    return as::Done{};
  }
  return std::visit(
      [](auto&& u) -> as::PromptEvent {
        if constexpr (std::is_constructible_v<as::PromptEvent, decltype(u)>) {
          return u;
        } else {
          ADD_FAILURE() << "not a prompt event";
          return as::Done{};
        }
      },
      std::move(*update));
}

std::string text_chunk(const char* kind, const char* text) {
  return std::string(R"({"sessionUpdate":")") + kind + R"(","content":{"type":"text","text":")" +
         text + R"("}})";
}

struct Scenario {
  const char* name;
  std::vector<std::string> updates;
  const char* stored; // the parts as the message writer stores them (compared as JSON)
};

TEST(PromptTurnAccumulator, Scenarios) {
  const std::string png1 =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}})";
  const std::string png2 =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})";
  const std::string jpeg =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"/9j/","mimeType":"image/jpeg"}})";
  const std::string link =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","name":"a","uri":"file:///a"}})";
  const std::string call =
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute","status":"pending","rawInput":{"command":"ls"}})";
  const std::string plan1 =
      R"({"sessionUpdate":"plan","entries":[{"content":"one","priority":"high","status":"pending"}]})";
  const std::string plan2 =
      R"({"sessionUpdate":"plan","entries":[{"content":"one","priority":"high","status":"completed"},{"content":"two","priority":"low","status":"pending"}]})";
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
    PromptTurnAccumulator acc;
    for (const auto& u : s.updates) {
      acc.observe_event(event(u));
    }
    acc.observe_event(as::Done{});
    auto text = convert::serialize_message_parts(acc.parts);
    ASSERT_TRUE(text.has_value()) << s.name;
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(s.stored))
        << s.name << "\n  stored: " << *text;
  }
}

TEST(PromptTurnAccumulator, IndexesPointAtTheirParts) {
  PromptTurnAccumulator acc;
  acc.observe_event(event(text_chunk("agent_message_chunk", "a")));
  acc.observe_event(event(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"t"})"));
  acc.observe_event(event(R"({"sessionUpdate":"plan","entries":[]})"));
  EXPECT_EQ(acc.tool_call_index.at("c"), 1u);
  EXPECT_EQ(acc.plan_index, 2u);
}

TEST(FoldTerminalOutput, ReplacesTerminalsThatPrintedSomething) {
  rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
  pty::TerminalManager terminals(runtime.executor());
  terminals.feed_snapshot("s", "printed", "\x1b[1mdone\x1b[0m\r\nok\r\n");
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
