// The demo agent: its text rules, and its answers over a real connection.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "acp/protocol/rpc_peer.h"
#include "demo_agent/demo_agent.h"
#include "rt/runtime.h"

namespace demo_agent {
namespace {

namespace protocol = acp::protocol;
using protocol::Json;

protocol::ContentBlock text(std::string t) {
  return protocol::TextContent{.text = std::move(t)};
}
protocol::ContentBlock link(std::string name) {
  return protocol::ResourceLink{.name = std::move(name), .uri = "file:///x"};
}
protocol::ContentBlock image() {
  return protocol::ImageContent{.data = "AA==", .mime_type = "image/png"};
}

TEST(DemoAgentText, PromptText) {
  struct Case {
    const char* name;
    std::vector<protocol::ContentBlock> prompt;
    std::string expected;
  };
  // The expected texts show both steps of the rule: each block is trimmed at its ends only, then
  // blocks that are empty or of another kind vanish without leaving a newline. The fallback text
  // appears only when no block is left.
  const std::vector<Case> cases = {
      {"only an image", {image()}, "your prompt"},
      {"nothing at all", {}, "your prompt"},
      {"blank then padded", {text(" \t\n "), text("  second  ")}, "second"},
      {"text and link", {text(" look "), link("notes.md")}, "look\nnotes.md"},
      {"unicode spaces trimmed", {text("\u3000hi\u00a0")}, "hi"},
      {"embedded resource and audio ignored",
       {protocol::EmbeddedResource{.resource = Json{{"uri", "u"}, {"text", "t"}}},
        protocol::AudioContent{.data = "AA==", .mime_type = "audio/wav"}, text("a")},
       "a"},
      {"inner newlines kept", {text("a\nb")}, "a\nb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prompt_text(c.prompt), c.expected) << c.name;
}

TEST(DemoAgentText, ReplyQuotesThePromptUnchanged) {
  EXPECT_EQ(demo_reply("say \"hi\"\nthere"),
            "Varo Demo Agent received: \"say \"hi\"\nthere\"\n\nThis is a deterministic ACP "
            "response for app review and onboarding. No LLM or external AI provider was called.");
}

TEST(DemoAgentText, ChunkDelayReadsTheEnvironment) {
  struct Case {
    const char* value; // nullptr: unset
    std::uint64_t ms;
  };
  // The last three numbers sit around the 64-bit limit: 2^64-1 is kept as it is, one more turns
  // into zero rather than wrapping or stopping at the maximum. Trimming comes before the sign, and
  // one plus at most is taken off, so "++25" leaves a plus that is not a digit.
  const std::vector<Case> cases = {
      {nullptr, 0},
      {"", 0},
      {"abc", 0},
      {"-5", 0},
      {"0", 0},
      {"+25", 25},
      {"  25  ", 25},
      {"25ms", 0},
      {"++25", 0},
      {"+", 0},
      {"2 5", 0},
      {"\u300025\u00a0", 25},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each case sets or removes the variable
    // itself and none sees the value of the case before.
    if (c.value)
      ::setenv("VARO_DEMO_CHUNK_DELAY_MS", c.value, 1);
    else
      ::unsetenv("VARO_DEMO_CHUNK_DELAY_MS");
    EXPECT_EQ(chunk_delay().count(), c.ms) << (c.value ? c.value : "<unset>");
  }
  ::setenv("VARO_DEMO_CHUNK_DELAY_MS", "\xff", 1); // not valid Unicode
  // Zero comes out whether the variable is treated as unreadable or its byte reaches the digit
  // check.
  EXPECT_EQ(chunk_delay().count(), 0u);
  ::unsetenv("VARO_DEMO_CHUNK_DELAY_MS");
}

TEST(DemoAgentText, ReplyChunks) {
  const std::string reply = demo_reply("a  b");
  EXPECT_EQ(reply_chunks(reply, Delay::zero()), std::vector<std::string>{reply});

  // Only whether the delay is zero matters to the cutting; nothing is waited for here.
  auto chunks = reply_chunks(reply, Delay(25));
  std::string joined;
  for (const auto& c : chunks)
    joined += c;
  // No byte may be lost or doubled at a cut, since a client rebuilds the reply by joining the
  // chunks.
  EXPECT_EQ(joined, reply);
  ASSERT_GE(chunks.size(), 6u);
  EXPECT_EQ(chunks[0], "Varo ");
  EXPECT_EQ(chunks[3], "received: ");
  EXPECT_EQ(chunks[4], "\"a "); // the doubled space gives a chunk of one space
  EXPECT_EQ(chunks[5], " ");
  EXPECT_EQ(chunks[6], "b\"\n"); // first newline ends the quote's chunk...
  EXPECT_EQ(chunks[7], "\n");    // ...the second is a chunk of its own
  EXPECT_EQ(chunks.back(), "called.");

  struct Case {
    const char* text;
    std::vector<std::string> chunks;
  };
  // A multi-byte space is kept whole at the end of its chunk, trailing white space gives no empty
  // chunk after it, and an empty text gives no chunk at all once the delay is not zero.
  const std::vector<Case> cases = {
      {"x\u3000y", {"x\u3000", "y"}},
      {"tail ", {"tail "}},
      {"\t\t", {"\t", "\t"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_chunks(c.text, Delay(1)), c.chunks) << c.text;
}

// A client connection to a demo agent served in this process.
struct Fixture {
  // Joins two connections by a socket pair, with both loops running on the given runtime. The
  // update handler holds a pointer to this fixture, so the fixture must stay in place while the
  // client loop can still call it.
  explicit Fixture(rt::Runtime& runtime, Options options = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    protocol::Handlers h;
    h.on_notification("session/update",
                      [this](Json params, protocol::Connection) -> rt::Task<void> {
                        // The handler runs on a runtime worker while the test thread may be
                        // reading the list.
                        std::lock_guard lk(mu);
                        updates.push_back(std::move(params));
                        co_return;
                      });
    // Each end of the pair serves for both reading and writing. The duplicate gives the connection
    // two separate descriptors, so that closing both does not close one number twice.
    client = protocol::Connection::create(runtime.executor(), fds[0], ::dup(fds[0]), std::move(h));
    // The loop has to be running before a request is made, since it is what reads the answers and
    // updates.
    client_loop = rt::spawn(runtime.executor(), client->run());
    agent_loop = rt::spawn(runtime.executor(), run(fds[1], ::dup(fds[1]), std::move(options)));
  }
  // Hands over what has arrived and leaves the list empty, so a later call returns only newer
  // updates.
  std::vector<Json> take_updates() {
    std::lock_guard lk(mu);
    return std::exchange(updates, {});
  }
  // Optional because the connection can only be created once its handlers are filled in, in the
  // constructor's body.
  std::optional<protocol::Connection> client;
  rt::JoinHandle<protocol::Result<void>> client_loop;
  rt::JoinHandle<protocol::Result<void>> agent_loop;
  std::mutex mu;
  std::vector<Json> updates;
};

TEST(DemoAgentProtocol, AnswersTheSessionLifecycle) {
  rt::Runtime runtime({.workers = 2});
  // A fixed delay source keeps the test independent of VARO_DEMO_CHUNK_DELAY_MS in the
  // environment.
  Fixture f(runtime, {.delay = [] { return Delay::zero(); }});
  auto& c = *f.client;

  struct Case {
    const char* method;
    Json params;
    Json result; // null: checked below
  };
  // The whole initialize answer is compared once; the second version number shows that the agent
  // echoes what it is sent instead of choosing its own. Loading an id that was never created
  // succeeds, as the agent keeps no sessions.
  const std::vector<Case> cases = {
      {"initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}},
       Json::parse(
           R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false},"sessionCapabilities":{},"auth":{}},"authMethods":[]})")},
      {"initialize", Json{{"protocolVersion", 7}}, nullptr},
      {"session/load",
       Json{{"sessionId", "never-created"}, {"cwd", "/"}, {"mcpServers", Json::array()}},
       Json::object()},
  };
  for (const auto& cs : cases) {
    auto r = runtime.block_on(c.request(cs.method, cs.params));
    ASSERT_TRUE(r) << cs.method << " " << r.error().to_string();
    if (!cs.result.is_null())
      EXPECT_EQ(*r, cs.result) << cs.method;
    else
      EXPECT_EQ((*r)["protocolVersion"], 7); // echoed unchanged
  }

  auto created = runtime.block_on(
      c.request("session/new", Json{{"cwd", "/tmp"}, {"mcpServers", Json::array()}}));
  ASSERT_TRUE(created);
  const std::string id = (*created)["sessionId"].get<std::string>();
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("demo-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(created->size(), 1u) << created->dump(); // no modes, options or _meta
  auto again = runtime.block_on(
      c.request("session/new", Json{{"cwd", "/tmp"}, {"mcpServers", Json::array()}}));
  // Equal parameters must still give a new id.
  EXPECT_NE((*again)["sessionId"], id);

  // With no delay the whole reply is one chunk, and it precedes the answer.
  auto done = runtime.block_on(c.request(
      "session/prompt", Json{{"sessionId", id},
                             {"prompt", Json::array({Json{{"type", "text"}, {"text", " hi "}}})}}));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Json::parse(R"({"stopReason":"end_turn"})"));
  // Taken without any wait after the answer, so this also checks that the update was handled
  // before the request completed.
  auto updates = f.take_updates();
  ASSERT_EQ(updates.size(), 1u);
  // The prompt " hi " was sent with spaces around it, and the reply quotes it trimmed.
  EXPECT_EQ(updates[0], (Json{{"sessionId", id},
                              {"update",
                               {{"sessionUpdate", "agent_message_chunk"},
                                {"content", {{"type", "text"}, {"text", demo_reply("hi")}}}}}}));

  // Anything else: internal error with "unhandled message"; notifications are just dropped.
  for (const char* method : {"session/set_mode", "authenticate", "fs/whatever"}) {
    auto r = runtime.block_on(c.request(method, Json{{"sessionId", id}, {"modeId", "x"}}));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error(), protocol::RpcError::internal_error(Json("unhandled message"))) << method;
  }
  // Success here only says that the notification was sent. That the agent goes on serving
  // afterwards is shown by the next request being answered.
  EXPECT_TRUE(c.notify("session/cancel", Json{{"sessionId", id}}));
  EXPECT_TRUE(c.notify("something/else", Json::object()));
  // The prompt field is left out, so parsing fails before any chunk is sent.
  auto bad = runtime.block_on(c.request("session/prompt", Json{{"sessionId", id}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, protocol::codes::kInvalidParams);

  // Closing the client's end is what ends the agent's input; without it the join below would not
  // return.
  c.close();
  EXPECT_TRUE(runtime.block_on(f.agent_loop.join()).value()); // input ended: success
}

TEST(DemoAgentProtocol, ChunkedReplyArrivesInOrderBeforeTheAnswer) {
  rt::Runtime runtime({.workers = 2});
  // The shortest delay that is not zero: it turns on the cutting while keeping the pauses short.
  Fixture f(runtime, {.delay = [] { return Delay(1); }});
  auto& c = *f.client;
  const std::string prompt = "one two\u3000three";
  // Started in the background, so that the cancel can be sent without first waiting for the
  // answer.
  auto pending = rt::spawn(
      runtime.executor(),
      c.request("session/prompt",
                Json{{"sessionId", "s"},
                     {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt}}})}}));
  // A cancel notification does not interrupt the turn.
  EXPECT_TRUE(c.notify("session/cancel", Json{{"sessionId", "s"}}));
  auto done = runtime.block_on(pending.join()).value();
  ASSERT_TRUE(done);
  auto updates = f.take_updates();
  // The cutting itself is tested above, so here it serves as the reference for order and
  // completeness. This prompt gives 27 chunks, eight up to the blank line and nineteen words after
  // it, hence at least 27 ms of pauses.
  const auto expected = reply_chunks(demo_reply(prompt), Delay(1));
  // Stops the test on a wrong count, since the loop below indexes both lists together.
  ASSERT_EQ(updates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(updates[i]["update"]["content"]["text"], expected[i]) << i;
  c.close();
  (void)runtime.block_on(f.agent_loop.join());
}

} // namespace
} // namespace demo_agent
