// Framing, message classification, error texts and the schema records' JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/protocol/json_rpc.h"
#include "acp/protocol/schema.h"

namespace acp::protocol {
namespace {

// Feeds every chunk to one splitter, so a line may span several of them, and copies each view into
// a string of its own. What finish() still holds is appended with a "<rest>" prefix, which lets a
// case tell an unterminated tail from a complete line.
std::vector<std::string> split(std::vector<std::string> chunks, std::size_t cap, bool* ok = nullptr) {
  LineSplitter s(cap);
  std::vector<std::string> lines;
  bool good = true;
  // After the first failed feed the && stops further calls, and finish() is skipped as well. Lines
  // delivered before the failure stay in the result.
  for (const auto& c : chunks)
    good = good && s.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
  if (good)
    if (auto rest = s.finish())
      lines.push_back("<rest>" + *rest);
  if (ok)
    *ok = good;
  return lines;
}

// Chunk borders carry no meaning: "ab", "c", "d\ne" gives the line "abcd" and the tail "e". A
// carriage return may arrive one chunk before its newline, as in "b\r" then "\n", and must still
// be stripped from the line.
TEST(AcpProtocolFraming, SplitsLinesAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one line", {"{}\n"}, {"{}"}},
      {"two in one chunk", {"a\nb\n"}, {"a", "b"}},
      {"line split over chunks", {"ab", "c", "d\ne"}, {"abcd", "<rest>e"}},
      {"crlf endings", {"a\r\n", "b\r", "\n"}, {"a", "b"}},
      {"empty lines kept for the caller", {"\n\n"}, {"", ""}},
      {"unterminated tail", {"x"}, {"<rest>x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split(c.chunks, 1024), c.lines) << c.name;
}

// The cap applies to one line without its newline, not to a chunk or the whole stream. With a cap
// of 8, eight characters pass and nine fail, while three lines of four pass although the chunk is
// 15 bytes long.
TEST(AcpProtocolFraming, LineOverTheCapIsAHardError) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool ok;
  };
  // "12345" then "6789" has to fail at the ninth byte without waiting for a newline; otherwise a
  // peer that never sends one could make the buffer grow without limit.
  const std::vector<Case> cases = {
      {"exactly the cap", {"12345678\n"}, true},
      {"one over in one chunk", {"123456789\n"}, false},
      {"over across chunks without newline", {"12345", "6789"}, false},
      {"over across chunks with newline", {"12345", "6789\n"}, false},
      {"many short lines", {"1234\n1234\n1234\n"}, true},
  };
  for (const auto& c : cases) {
    bool ok = false;
    split(c.chunks, 8, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
  }
  // 64 << 20 is 67,108,864 bytes, so the default cap is 64 MiB.
  EXPECT_EQ(LineSplitter().max_line(), std::size_t{64} << 20);
}

TEST(AcpProtocolMessages, ClassifiesEveryShape) {
  // The order must follow the alternatives of Message, because the loop compares these values with
  // m.index(). Reordering either one alone breaks the test.
  enum Kind { Req, Note, Resp, Bad };
  struct Case {
    const char* json;
    Kind kind;
    bool replies = false; // a Malformed that deserves an answer
  };
  // A method with an id is a request, without an id a notification; a result or an error without a
  // method is a response, and "result":null counts as a result. Among the malformed rows, an
  // object without a method gets no reply, since it may be a broken response and JSON-RPC does not
  // answer responses. Non-objects and objects with a method do get one.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", Req},
      {R"({"jsonrpc":"2.0","id":"x","method":"m"})", Req},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1}})", Note},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", Resp},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"x"}})", Resp},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", Bad, true},
      {R"("text")", Bad, true},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", Bad, true},
      {R"({"id":1,"method":"m"})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":3})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})", Bad, false},
      {R"({"jsonrpc":"2.0","id":1})", Bad, false},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", Bad, false},
      {R"({"jsonrpc":"2.0"})", Bad, false},
  };
  for (const auto& c : cases) {
    Message m = classify(Json::parse(c.json));
    EXPECT_EQ(static_cast<int>(m.index()), static_cast<int>(c.kind)) << c.json;
    // The optional tells whether to answer at all; the Json inside it is the id to answer with.
    if (auto* bad = std::get_if<Malformed>(&m)) {
      EXPECT_EQ(bad->reply_id.has_value(), c.replies) << c.json;
    }
  }
  // The id of a request with a wrong version is kept for the answer; an unreadable id is null.
  auto wrong_version = classify(Json::parse(R"({"jsonrpc":"1.0","id":7,"method":"m"})"));
  EXPECT_EQ(*std::get<Malformed>(wrong_version).reply_id, Json(7));
  auto bad_id = classify(Json::parse(R"({"jsonrpc":"2.0","id":{},"method":"m"})"));
  // The arrow looks through the optional at the Json inside. A JSON null there means "answer with
  // a null id", which differs from an empty optional, meaning "do not answer".
  EXPECT_TRUE(std::get<Malformed>(bad_id).reply_id->is_null());
  auto err = classify(Json::parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"Resource not found"}})"));
  // The error member becomes the error side of outcome, with its numeric code kept: -32002
  // compares equal to the named constant.
  EXPECT_EQ(std::get<Response>(err).outcome.error().code, codes::kResourceNotFound);
}

TEST(AcpProtocolMessages, EncodesOneCompactLine) {
  // Both sides are parsed before comparing, so spacing does not matter. The C++ literal holds a
  // real newline and the raw string a JSON escape; they meet as the same cwd only if the encoder
  // escapes correctly.
  EXPECT_EQ(Json::parse(encode_request(5, "session/new", Json{{"cwd", "/x\ny"}})),
            Json::parse(R"({"jsonrpc":"2.0","id":5,"method":"session/new","params":{"cwd":"/x\ny"}})"));
  // A raw newline inside the text would make the receiving LineSplitter see two lines. There is
  // none at the end either, so the terminator is not part of what the encoder returns.
  EXPECT_EQ(encode_notification("a", Json{{"k", 1}}).find('\n'), std::string::npos);
  // The expected passed as the second argument decides the member written: its error side gives
  // "error", its value side "result". The string id comes back as a string.
  EXPECT_EQ(Json::parse(encode_response(Json("id"), std::unexpected(RpcError::method_not_found("x")))),
            Json::parse(R"({"jsonrpc":"2.0","id":"id","error":{"code":-32601,"message":"Method not found","data":{"method":"x"}}})"));
  // A null id must be written out rather than left off, as it is the answer to a request whose id
  // could not be read.
  EXPECT_EQ(Json::parse(encode_response(Json(nullptr), Json::object())),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  // Text that is not UTF-8 must not make encoding throw.
  EXPECT_NO_THROW((void)encode_notification("m", Json{{"t", std::string("\xff\xfe")}}));
}

// The text is the message followed by the data, if there is some. String data appears without
// quotes, an object as compact JSON, and null data adds nothing, not even the colon. The code is
// not shown: code 5 with "odd" prints just "odd".
TEST(AcpProtocolMessages, ErrorTexts) {
  struct Case {
    RpcError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RpcError::internal_error(Json("unhandled message")), "Internal error: unhandled message"},
      {RpcError::internal_error(), "Internal error"},
      {RpcError::method_not_found("x/y"), R"(Method not found: {"method":"x/y"})"},
      {RpcError::from_json(Json{{"code", 5}, {"message", "odd"}, {"data", nullptr}}), "odd"},
      {RpcError::connection_closed(), "Internal error: connection closed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.to_string(), c.text);
  // Reading an error object does not fail on a wrong shape; it falls back to the internal error
  // code, so the caller still has an error to report.
  EXPECT_EQ(RpcError::from_json(Json("nonsense")).code, codes::kInternalError);
}

// Wire forms as agents send them must survive a read and a write unchanged.
TEST(AcpProtocolSchema, RecordsRoundTrip) {
  struct Case {
    const char* name;
    const char* json;
    // A plain function pointer hides the record type, which lets rows for different records share
    // one table.
    Json (*round)(const Json&);
  };
  // The tag's value is unused; only its type selects the record to parse.
  auto rt = [](auto tag) {
    using T = decltype(tag);
    // The unary plus turns the lambda into a function pointer, which works only while it captures
    // nothing. value() throws when parsing fails, and the loop below relies on that.
    return +[](const Json& j) { return to_value(parse<T>(j).value()); };
  };
  // A member the writer adds on its own would show up as a difference, so rows spell out defaults
  // such as "audio":false. The "notice" row and the _meta members check that data without a typed
  // field survives too.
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
      {"info update without title", R"({"sessionUpdate":"session_info_update"})", rt(SessionUpdate{})},
      {"config options",
       R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"m","name":"Model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}],"category":"model"},{"id":"g","name":"G","type":"select","currentValue":"x","options":[{"group":"g1","name":"G1","options":[{"value":"x","name":"X"}]}]},{"id":"b","name":"B","type":"boolean","currentValue":true}]})",
       rt(SessionUpdate{})},
      {"plan", R"({"sessionUpdate":"plan","entries":[{"content":"c","priority":"high","status":"pending"}]})",
       rt(SessionUpdate{})},
      {"unknown update kind kept whole", R"({"sessionUpdate":"notice","severity":"info","text":"x"})",
       rt(SessionUpdate{})},
      {"usage update", R"({"sessionUpdate":"usage_update","used":1,"size":2})", rt(SessionUpdate{})},
      {"permission request",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o","name":"Allow","kind":"allow_once"}]})",
       rt(RequestPermissionRequest{})},
      {"permission selected", R"({"outcome":{"outcome":"selected","optionId":"o"}})",
       rt(RequestPermissionResponse{})},
      {"permission cancelled", R"({"outcome":{"outcome":"cancelled"}})", rt(RequestPermissionResponse{})},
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
    // A failed parse arrives here as an exception from value(). ASSERT ends the whole test at that
    // row, because back would hold nothing worth comparing.
    ASSERT_NO_THROW(back = c.round(wire)) << c.name;
    // A null that only says "absent" may be dropped; everything else must come back.
    Json expected = wire;
    // Only this row loses a null: {"exitCode":0,"signal":null} comes back as {"exitCode":0}. The
    // null oldText of a diff and the null title of an info update must return as nulls.
    if (std::string(c.name) == "terminal output")
      expected["exitStatus"].erase("signal");
    EXPECT_EQ(back, expected) << c.name << "\n" << back.dump();
  }
}

// The title has three states: missing, null and a string. Folding the first two together would
// also break the round trip of the two info update rows above. std::get throws if parsing chose
// another kind of update.
TEST(AcpProtocolSchema, AbsentNullAndValueStayApart) {
  auto read = [](const char* j) { return std::get<SessionInfoUpdate>(parse<SessionUpdate>(Json::parse(j)).value()); };
  EXPECT_TRUE(read(R"({"sessionUpdate":"session_info_update"})").title.is_undefined());
  EXPECT_TRUE(read(R"({"sessionUpdate":"session_info_update","title":null})").title.is_null());
  EXPECT_EQ(read(R"({"sessionUpdate":"session_info_update","title":"T"})").title.value(), "T");
}

TEST(AcpProtocolSchema, ShapeMismatchesAreInvalidParams) {
  const std::vector<const char*> bad = {
      R"({"sessionId":"s"})",                                   // no prompt
      R"({"sessionId":"s","prompt":[{"type":"video"}]})",       // unknown block
      R"({"sessionId":"s","prompt":[{"type":"text"}]})",        // text without text
      R"({"sessionId":1,"prompt":[]})",                         // wrong type
      R"([])",
  };
  for (const char* j : bad) {
    auto r = parse<PromptRequest>(Json::parse(j));
    // ASSERT rather than EXPECT, because calling error() on an expected that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(r) << j;
    EXPECT_EQ(r.error().code, codes::kInvalidParams) << j;
  }
  // An unknown stop reason is refused, whereas an unknown sessionUpdate kind is kept whole.
  EXPECT_FALSE(parse<PromptResponse>(Json::parse(R"({"stopReason":"bored"})")));
}

TEST(AcpProtocolSchema, DefaultsFillMissingCapabilities) {
  auto r = parse<InitializeResponse>(Json::parse(R"({"protocolVersion":1})")).value();
  EXPECT_FALSE(r.agent_capabilities.load_session);
  // On the wire resume is an empty object, so its presence alone is the signal and a missing
  // member has to read as false.
  EXPECT_FALSE(r.agent_capabilities.session_capabilities.resume);
  EXPECT_TRUE(r.auth_methods.empty());
  // Writing does the opposite of leaving defaults out: both fs flags are sent as explicit false
  // although the caller set neither.
  Json request = to_value(InitializeRequest{
      .client_capabilities = {.fs = {}, .terminal = true},
      .client_info = Implementation{.name = "varo", .version = "0.1.3"}});
  EXPECT_EQ(request, Json::parse(R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":true},"clientInfo":{"name":"varo","version":"0.1.3"}})"));
}

} // namespace
} // namespace acp::protocol
