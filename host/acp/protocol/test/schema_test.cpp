// The protocol records' JSON forms: round trips, absent/null/value, shape mismatches, defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/protocol/schema.h"

namespace acp::protocol {
namespace {

// Wire forms as agents send them must survive a read and a write unchanged.
TEST(AcpProtocolSchema, RecordsRoundTrip) {
  // The reader is a plain function pointer, so records of different types fit in one table.
  struct Case {
    const char* name;
    const char* json;
    Json (*round)(const Json&);
  };
  // The argument only carries a type: rt(PromptRequest{}) yields a function that parses and writes
  // back a PromptRequest. The unary plus turns the captureless lambda into a function pointer. A
  // refused record makes value() throw, which the loop below reports under the case's name.
  auto rt = [](auto tag) {
    using T = decltype(tag);
    return +[](const Json& j) { return to_value(parse<T>(j).value()); };
  };
  // The two title cases differ only in a null, which has to survive, and an update of an unknown
  // kind must come back with all its members. Comparing whole JSON values also catches defaults
  // that the writer adds on its own.
  const std::vector<Case> cases = {
      {"initialize response",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false},"sessionCapabilities":{"resume":{},"close":{}},"auth":{}},"authMethods":[{"id":"a","name":"A","type":"terminal","args":["login"]}],"agentInfo":{"name":"x","version":"1"}})",
       rt(InitializeResponse{})},
      {"text and link prompt",
       R"({"sessionId":"s","prompt":[{"type":"text","text":"hi","annotations":{"priority":1}},{"type":"resource_link","name":"n","uri":"file:///n","size":3},{"type":"image","data":"AA==","mimeType":"image/png"},{"type":"resource","resource":{"uri":"u","text":"t"}},{"type":"audio","data":"AA==","mimeType":"audio/wav"}]})",
       rt(PromptRequest{})},
      {"tool call",
       R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","kind":"execute","status":"pending","content":[{"type":"terminal","terminalId":"term_1"},{"type":"diff","path":"/a","oldText":null,"newText":"x"},{"type":"content","content":{"type":"text","text":"c"}}],"rawInput":{"cmd":"ls"},"_meta":{"k":1}})",
       rt(SessionUpdate{})},
      {"tool call update",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"formatted_output":"ok"},"_meta":{"terminal_exit":{"terminal_id":"t","exit_code":0}}})",
       rt(SessionUpdate{})},
      {"info update with null title",
       R"({"sessionUpdate":"session_info_update","title":null,"updatedAt":"2025-01-01T00:00:00Z"})",
       rt(SessionUpdate{})},
      {"info update without title", R"({"sessionUpdate":"session_info_update"})",
       rt(SessionUpdate{})},
      {"config options",
       R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"m","name":"Model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}],"category":"model"},{"id":"g","name":"G","type":"select","currentValue":"x","options":[{"group":"g1","name":"G1","options":[{"value":"x","name":"X"}]}]},{"id":"b","name":"B","type":"boolean","currentValue":true}]})",
       rt(SessionUpdate{})},
      {"plan",
       R"({"sessionUpdate":"plan","entries":[{"content":"c","priority":"high","status":"pending"}]})",
       rt(SessionUpdate{})},
      {"unknown update kind kept whole",
       R"({"sessionUpdate":"notice","severity":"info","text":"x"})", rt(SessionUpdate{})},
      {"usage update", R"({"sessionUpdate":"usage_update","used":1,"size":2})",
       rt(SessionUpdate{})},
      {"permission request",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o","name":"Allow","kind":"allow_once"}]})",
       rt(RequestPermissionRequest{})},
      {"permission selected", R"({"outcome":{"outcome":"selected","optionId":"o"}})",
       rt(RequestPermissionResponse{})},
      {"permission cancelled", R"({"outcome":{"outcome":"cancelled"}})",
       rt(RequestPermissionResponse{})},
      {"terminal create",
       R"({"sessionId":"s","command":"ls","args":["-l"],"env":[{"name":"A","value":"1"}],"cwd":"/","outputByteLimit":10})",
       rt(CreateTerminalRequest{})},
      {"terminal output",
       R"({"output":"x","truncated":false,"exitStatus":{"exitCode":0,"signal":null}})",
       rt(TerminalOutputResponse{})},
      {"boolean config value", R"({"sessionId":"s","configId":"b","type":"boolean","value":true})",
       rt(SetSessionConfigOptionRequest{})},
      {"new session answer",
       R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[{"id":"a","name":"A"}]},"configOptions":[]})",
       rt(NewSessionResponse{})},
  };
  for (const auto& c : cases) {
    Json wire = Json::parse(c.json);
    Json back;
    ASSERT_NO_THROW(back = c.round(wire)) << c.name;
    // A null that only says "absent" may be dropped; everything else must come back.
    Json expected = wire;
    // The one exception: an exit status with a null signal is written back as {"exitCode":0}. The
    // null oldText of the diff and the null title get no such allowance and must come back.
    if (std::string(c.name) == "terminal output")
      expected["exitStatus"].erase("signal");
    EXPECT_EQ(back, expected) << c.name << "\n" << back.dump();
  }
}

// An update that leaves out the title and one that sets it to null mean different things, so the
// field keeps three states apart rather than the two of a plain optional.
TEST(AcpProtocolSchema, AbsentNullAndValueStayApart) {
  // std::get throws if the text was read as another kind of update, so a wrong choice of
  // alternative fails the test as well.
  auto read = [](const char* j) {
    return std::get<SessionInfoUpdate>(parse<SessionUpdate>(Json::parse(j)).value());
  };
  EXPECT_TRUE(read(R"({"sessionUpdate":"session_info_update"})").title.is_undefined());
  EXPECT_TRUE(read(R"({"sessionUpdate":"session_info_update","title":null})").title.is_null());
  EXPECT_EQ(read(R"({"sessionUpdate":"session_info_update","title":"T"})").title.value(), "T");
}

TEST(AcpProtocolSchema, ShapeMismatchesAreInvalidParams) {
  // Each entry breaks one thing: a missing member, an unknown tag, an incomplete block, a wrong
  // type and, last, an array where an object is needed.
  const std::vector<const char*> bad = {
      R"({"sessionId":"s"})",                             // no prompt
      R"({"sessionId":"s","prompt":[{"type":"video"}]})", // unknown block
      R"({"sessionId":"s","prompt":[{"type":"text"}]})",  // text without text
      R"({"sessionId":1,"prompt":[]})",                   // wrong type
      R"([])",
  };
  for (const char* j : bad) {
    auto r = parse<PromptRequest>(Json::parse(j));
    ASSERT_FALSE(r) << j;
    EXPECT_EQ(r.error().code, codes::kInvalidParams) << j;
  }
  // An unknown stop reason is refused, unlike an unknown kind of session update, which the round
  // trip above keeps whole.
  EXPECT_FALSE(parse<PromptResponse>(Json::parse(R"({"stopReason":"bored"})")));
}

// A peer that sends only its protocol version is read as offering nothing: flags are false,
// optional capabilities are absent and lists are empty.
TEST(AcpProtocolSchema, DefaultsFillMissingCapabilities) {
  auto r = parse<InitializeResponse>(Json::parse(R"({"protocolVersion":1})")).value();
  EXPECT_FALSE(r.agent_capabilities.load_session);
  EXPECT_FALSE(r.agent_capabilities.session_capabilities.resume);
  EXPECT_TRUE(r.auth_methods.empty());
  // In the other direction the defaults are written out. The empty fs value becomes two explicit
  // false members, and protocolVersion appears as 1 though it is not set here.
  Json request = to_value(
      InitializeRequest{.client_capabilities = {.fs = {}, .terminal = true},
                        .client_info = Implementation{.name = "varo", .version = "0.1.3"}});
  EXPECT_EQ(
      request,
      Json::parse(
          R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":true},"clientInfo":{"name":"varo","version":"0.1.3"}})"));
}

// Every integer of a record is read exactly: what does not fit its field is invalid params, never
// wrapped, truncated or read from a boolean.
TEST(AcpProtocolSchema, IntegersAreReadExactlyOrRefused) {
  struct Case {
    const char* name;
    std::string json;
    Result<Json> (*read)(const Json&);
    bool accepted;
  };
  // Like the round-trip helper above, but a refusal is passed on as an error instead of thrown,
  // because here the error code is part of what is checked.
  auto reader = [](auto tag) {
    using T = decltype(tag);
    return +[](const Json& j) -> Result<Json> {
      auto r = parse<T>(j);
      if (!r)
        return std::unexpected(r.error());
      return to_value(*r);
    };
  };
  // Takes the number as text so that forms such as 1.0 and 1e107 reach the JSON parser as written,
  // without a C++ conversion first.
  auto init = [](std::string version) { return R"({"protocolVersion":)" + version + "}"; };
  // The refused values are ones that a careless conversion would make plausible. Cut to 16 bits,
  // 65537 and -65535 both become 1; cut to 32 bits, 4294967296 becomes 0; 1.9 truncates to 1, and
  // true converts to 1. By contrast 1.0 is a whole number and is accepted, as is
  // 18446744073709551615, the largest unsigned 64-bit value.
  const std::vector<Case> cases = {
      {"version 1", init("1"), reader(InitializeResponse{}), true},
      {"version 1.0", init("1.0"), reader(InitializeResponse{}), true},
      {"version 65537", init("65537"), reader(InitializeResponse{}), false},
      {"version -65535", init("-65535"), reader(InitializeResponse{}), false},
      {"version 1.9", init("1.9"), reader(InitializeResponse{}), false},
      {"version true", init("true"), reader(InitializeResponse{}), false},
      {"version 1e107", init("1e107"), reader(InitializeResponse{}), false},
      {"request version 65537", init("65537"), reader(InitializeRequest{}), false},
      {"line 7", R"({"path":"a","line":7})", reader(ToolCallLocation{}), true},
      {"line -1.5", R"({"path":"a","line":-1.5})", reader(ToolCallLocation{}), false},
      {"line -1", R"({"path":"a","line":-1})", reader(ToolCallLocation{}), false},
      {"exit code 0", R"({"exitCode":0})", reader(TerminalExitStatus{}), true},
      {"exit code -1", R"({"exitCode":-1})", reader(TerminalExitStatus{}), false},
      {"exit code 4294967296", R"({"exitCode":4294967296})", reader(TerminalExitStatus{}), false},
      {"byte limit 18446744073709551615",
       R"({"sessionId":"s","command":"c","outputByteLimit":18446744073709551615})",
       reader(CreateTerminalRequest{}), true},
      {"byte limit -1", R"({"sessionId":"s","command":"c","outputByteLimit":-1})",
       reader(CreateTerminalRequest{}), false},
      {"size 1e300", R"({"type":"resource_link","name":"n","uri":"u","size":1e300})",
       +[](const Json& j) -> Result<Json> {
         // The link is wrapped as the content of a chunk, so its size is checked through the
         // record that holds it.
         auto r = parse<ContentChunk>(Json{{"content", j}});
         if (!r)
           return std::unexpected(r.error());
         return to_value(*r);
       },
       false},
  };
  for (const auto& c : cases) {
    auto r = c.read(Json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code, codes::kInvalidParams) << c.name;
    }
  }
  // Acceptance alone would not show which number was stored, so the value read from 1.0 is checked
  // too.
  EXPECT_EQ(parse<InitializeResponse>(Json::parse(init("1.0"))).value().protocol_version, 1);
  // An error object is read without a way to refuse it, so a code that does not fit is replaced by
  // the internal error code. Wrapped to 32 bits, it would have become 0.
  EXPECT_EQ(RpcError::from_json(Json{{"code", 4294967296}, {"message", "m"}}).code,
            codes::kInternalError);
}

// A value nested deeper than any message may be is refused before the record reader copies it,
// whichever parser made it.
TEST(AcpProtocolSchema, RecordsNestedTooDeeplyAreRefused) {
  // Builds the value in memory, so no text parser gets to check the depth first and the record
  // reader has to do it.
  auto with_meta = [](std::size_t levels) {
    Json meta = Json::object();
    // Starts at 1 because the innermost empty object is already a level: for levels = 3 the result
    // is {"a":{"a":{}}}.
    for (std::size_t i = 1; i < levels; ++i)
      meta = Json{{"a", std::move(meta)}};
    return Json{{"sessionId", "s"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", "hi"}}}}},
                {"_meta", std::move(meta)}};
  };
  // The record itself is the first level.
  EXPECT_TRUE(parse<SessionNotification>(with_meta(kMaxNesting - 1)));
  // One level more than the accepted case: kMaxNesting levels of _meta inside the record make
  // kMaxNesting + 1. The pair pins the limit from both sides.
  auto deep = parse<SessionNotification>(with_meta(kMaxNesting));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, codes::kInvalidParams);
  EXPECT_EQ(deep.error().data, Json("value nested too deeply"));
}

} // namespace
} // namespace acp::protocol
