/*
 * Drives the agent-facing terminal methods as JSON-RPC calls over a real socket pair, and the
 * mirroring of terminals the agent reports through tool call updates. The fixture runs a client
 * connection with the terminal handlers and a bare agent connection on one runtime; a test sends
 * requests from the agent side and compares the JSON answers. The mirror tests skip the wire: they
 * feed parsed updates straight into a TerminalManager and read its snapshots. Exit and output
 * arrive independently, so output is polled even after a wait for the exit has been answered.
 */
#include "acp/connection/agent_terminals.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace acp::connection {
namespace {

using namespace std::chrono_literals;
using protocol::Json;
using pty::TerminalExit;

// Upper bound for each blocking wait on the runtime. It is shorter than the 30 second sleeps the
// scripts use, so a wait answered in time cannot be due to the sleep running out.
constexpr auto kPatience = 20s;

using test_support::eventually;

// Our client side with the terminal handlers, and a bare peer playing the agent, over a socket.
class PtyAgentTerminals : public ::testing::Test {
protected:
  // The terminal handlers go in before the client connection is created, since creation takes the
  // handlers over. Each connection gets its socket end twice, the second time through dup, so its
  // two descriptors can be closed separately. Nothing is answered until both run() tasks are
  // spawned.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    protocol::Handlers handlers;
    register_terminal_handlers(handlers, terminals_);
    client_.emplace(protocol::Connection::create(runtime_.executor(), sv[0], ::dup(sv[0]),
                                                 std::move(handlers), {.name = "client"}));
    agent_.emplace(protocol::Connection::create(runtime_.executor(), sv[1], ::dup(sv[1]),
                                                protocol::Handlers{}, {.name = "agent"}));
    client_run_ = rt::spawn(runtime_.executor(), client_->run());
    agent_run_ = rt::spawn(runtime_.executor(), agent_->run());
  }
  // Both ends are closed before the joins, because the joins wait for the run() tasks to finish.
  // The timeouts keep a stuck task from hanging the whole test program.
  void TearDown() override {
    agent_->close();
    client_->close();
    runtime_.block_on(rt::timeout(kPatience, client_run_.join()));
    runtime_.block_on(rt::timeout(kPatience, agent_run_.join()));
  }

  // Sends a request from the agent side and blocks the test thread for the answer. Two layers of
  // failure are folded into one: a timeout becomes an internal error with its own text, while an
  // error sent by the client is passed through unchanged.
  protocol::Result<Json> call(std::string_view method, Json params) {
    auto answer = runtime_.block_on(rt::timeout(kPatience, agent_->request(method, params)));
    if (!answer) {
      return std::unexpected(protocol::RpcError::internal_error(Json("test timed out")));
    }
    return std::move(*answer);
  }

  Json id_params(const std::string& id) { return {{"sessionId", "s1"}, {"terminalId", id}}; }

  // Adds the session id to a copy of the parameters and returns the new terminal id. A refused
  // request is recorded as a test failure and gives an empty id, so the calling test runs on
  // instead of stopping here.
  std::string create(Json params) {
    params["sessionId"] = "s1";
    auto answer = call("terminal/create", params);
    if (!answer) {
      ADD_FAILURE() << answer.error().to_string();
      return "";
    }
    return (*answer)["terminalId"].get<std::string>();
  }

  static Json sh(std::string script) {
    return {{"command", "/bin/sh"}, {"args", {"-c", std::move(script)}}};
  }

  // Declared first so that it is destroyed last: the terminal manager, the connections and the
  // join handles below all work on its executor.
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2}};
  // The short grace keeps tests that kill a command quick.
  TerminalManagerPtr terminals_ = std::make_shared<pty::TerminalManager>(
      runtime_.executor(), pty::TerminalManager::Options{.kill_grace = 50ms});
  std::optional<protocol::Connection> client_;
  std::optional<protocol::Connection> agent_;
  rt::JoinHandle<protocol::Result<void>> client_run_;
  rt::JoinHandle<protocol::Result<void>> agent_run_;
};

TEST_F(PtyAgentTerminals, CommandLifecycleOverTheWire) {
  // The doubled backslashes leave the escapes for the shell's printf to turn into colour
  // sequences. The answer expected below is plain "red" and a newline, so the sequences must not
  // reach the agent.
  const std::string id = create(sh("printf '\\033[31mred\\033[0m\\n'; exit 3"));
  ASSERT_TRUE(id.starts_with("term_")) << id;

  auto waited = call("terminal/wait_for_exit", id_params(id));
  ASSERT_TRUE(waited) << waited.error().to_string();
  // The whole object is compared, so a command that exits by itself must report its code and no
  // signal entry.
  EXPECT_EQ(*waited, (Json{{"exitCode", 3}}));

  // The last bytes can still be on their way when the exit is known.
  Json output;
  ASSERT_TRUE(eventually([&] {
    auto answer = call("terminal/output", id_params(id));
    output = answer ? *answer : Json();
    return output.value("output", "") == "red\n";
  })) << output.dump();
  EXPECT_EQ(output,
            (Json{{"output", "red\n"}, {"truncated", false}, {"exitStatus", {{"exitCode", 3}}}}));

  // Killing a command that has already exited is no error, and the terminal stays known until it
  // is released.
  EXPECT_EQ(call("terminal/kill", id_params(id)), Json::object());
  EXPECT_EQ(call("terminal/release", id_params(id)), Json::object());
}

TEST_F(PtyAgentTerminals, ErrorsCarryTheDisplayText) {
  // Released right away, so the cases below can tell an id that never existed from one that was
  // valid once. The two get different texts.
  const std::string id = create(sh("exit 0"));
  ASSERT_EQ(call("terminal/release", id_params(id)), Json::object());

  struct Case {
    std::string name;
    std::string method;
    Json params;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"output of unknown", "terminal/output", id_params("nope"), "terminal not found: nope"},
      {"kill of unknown", "terminal/kill", id_params("nope"), "terminal not found: nope"},
      {"release of unknown", "terminal/release", id_params("nope"), "terminal not found: nope"},
      {"wait of unknown", "terminal/wait_for_exit", id_params("nope"), "terminal not found: nope"},
      {"second release", "terminal/release", id_params(id), "terminal was released: " + id},
      {"output after release", "terminal/output", id_params(id), "terminal was released: " + id},
      {"kill after release", "terminal/kill", id_params(id), "terminal was released: " + id},
      {"wait after release", "terminal/wait_for_exit", id_params(id),
       "terminal was released: " + id},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.params);
    ASSERT_FALSE(answer) << c.name;
    // Every case shares the generic JSON-RPC code and message; the text meant for display travels
    // only in the data field.
    EXPECT_EQ(answer.error().code, -32603) << c.name;
    EXPECT_EQ(answer.error().message, "Internal error") << c.name;
    EXPECT_EQ(answer.error().data, Json(c.data)) << c.name;
  }

  // A command that cannot be started fails the create call itself, so no terminal id is handed
  // out. Only the start of the text is compared, leaving the reason after it open.
  auto spawn =
      call("terminal/create", {{"sessionId", "s1"}, {"command", "/nonexistent/varo-agent-tool"}});
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().code, -32603);
  EXPECT_TRUE(spawn.error().data->get<std::string>().starts_with("failed to spawn command: "))
      << spawn.error().data->dump();
}

TEST_F(PtyAgentTerminals, RunningCommandOutputKillAndLimits) {
  const std::string running = create(sh("echo started; sleep 30"));
  Json output;
  // The first line has to be polled for, as create answers without waiting for output. Once it
  // shows, the shell is known to be running and the missing exitStatus below means something.
  ASSERT_TRUE(eventually([&] {
    output = *call("terminal/output", id_params(running));
    return output["output"] == "started\n";
  }));
  EXPECT_FALSE(output.contains("exitStatus"));
  EXPECT_EQ(call("terminal/kill", id_params(running)), Json::object());
  // A killed command is reported with exit code 1 and without a signal.
  EXPECT_EQ(call("terminal/wait_for_exit", id_params(running)), (Json{{"exitCode", 1}}));
  // Still readable after the kill.
  EXPECT_TRUE(call("terminal/output", id_params(running)));

  // A limit of zero is a real limit, not a request for the default: the three bytes of "abc" are
  // dropped, the output stays empty and truncated turns true.
  Json limited = sh("printf abc");
  limited["outputByteLimit"] = 0;
  const std::string silent = create(limited);
  ASSERT_TRUE(call("terminal/wait_for_exit", id_params(silent)));
  ASSERT_TRUE(eventually(
      [&] { return (*call("terminal/output", id_params(silent)))["truncated"] == true; }));
  EXPECT_EQ((*call("terminal/output", id_params(silent)))["output"], "");

  // The environment is a list of name and value objects rather than a map. The expected text
  // proves both settings at once: "1 2" comes from the variables and "/" from pwd.
  Json env_and_cwd = {{"command", "/bin/sh"},
                      {"args", {"-c", "echo \"$A $B\"; pwd"}},
                      {"env", {{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "2"}}}},
                      {"cwd", "/"}};
  const std::string env_id = create(env_and_cwd);
  ASSERT_TRUE(call("terminal/wait_for_exit", id_params(env_id)));
  ASSERT_TRUE(eventually(
      [&] { return (*call("terminal/output", id_params(env_id)))["output"] == "1 2\n/\n"; }));
}

TEST_F(PtyAgentTerminals, TerminalsEndWithTheConnection) {
  const std::string id = create(sh("sleep 30"));
  // The watcher holds on to the client's connection, yet the test closes the agent's end, so the
  // client must notice the peer going away by itself.
  auto watcher =
      rt::spawn(runtime_.executor(), release_terminals_when_closed(*client_, terminals_));
  agent_->close();
  ASSERT_TRUE(runtime_.block_on(rt::timeout(kPatience, watcher.join())));
  // After release, output() refuses the id while snapshot() still knows it. That is how the test
  // can see that the process really ended and was not merely forgotten.
  EXPECT_EQ(terminals_->output(id).error().kind(), pty::TerminalError::Kind::Released);
  EXPECT_TRUE(eventually([&] { return terminals_->snapshot(id)->exit.has_value(); }));
}

// Fills in "tc1" when no tool call id is given, then parses the JSON as a wire message would be.
// The formatted output test relies on that default, because there the tool call id also names the
// terminal.
protocol::ToolCallUpdate update(Json j) {
  j["toolCallId"] = j.value("toolCallId", "tc1");
  auto parsed = protocol::parse<protocol::ToolCallUpdate>(j);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return *parsed;
}

TEST(PtyMirror, OutputReportsBuildTheMirroredTerminal) {
  rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
  pty::TerminalManager m(runtime.executor());
  // Must be in place before the first update is fed, or the delta events counted at the end would
  // be missed.
  auto capture = logging::capture_for_tests();
  struct Step {
    std::string name;
    Json update;
    std::string output; // of terminal "t1" afterwards
    bool truncated;
  };
  // The steps run in order on one manager, so each expected output builds on the step before. Line
  // feeds are stored as carriage return plus line feed: "a\nb" becomes "a\r\nb", and appending
  // "\nc" gives "a\r\nb\r\nc".
  const std::vector<Step> steps = {
      {"delta creates the terminal",
       {{"_meta", {{"terminal_output_delta", {{"terminal_id", "t1"}, {"data", "a\nb"}}}}}},
       "a\r\nb",
       false},
      {"malformed delta skipped",
       {{"_meta", {{"terminal_output_delta", {{"terminal_id", 5}, {"data", "zzz"}}}}}},
       "a\r\nb",
       false},
      {"another delta appends",
       {{"_meta", {{"terminal_output_delta", {{"terminal_id", "t1"}, {"data", "\nc"}}}}}},
       "a\r\nb\r\nc",
       false},
      {"full output replaces",
       {{"_meta", {{"terminal_output", {{"terminal_id", "t1"}, {"data", "whole\n"}}}}}},
       "whole\r\n",
       false},
  };
  for (const auto& s : steps) {
    feed_terminal_update(m, "s1", update(s.update));
    const auto snap = m.snapshot("t1");
    ASSERT_TRUE(snap) << s.name;
    EXPECT_EQ(snap->output, s.output) << s.name;
    EXPECT_EQ(snap->truncated, s.truncated) << s.name;
  }
  EXPECT_EQ(m.entry("t1")->session_id(), "s1");
  // The malformed delta had the number 5 as its id; it must not have been turned into a terminal
  // named "5".
  EXPECT_FALSE(m.snapshot("5"));
  std::size_t deltas = 0;
  for (const auto& e : capture->events()) {
    if (e.message == "terminal output delta") {
      ++deltas;
      EXPECT_EQ(e.target, "acp::connection") << "events carry the target of the code logging them";
    }
  }
  // Two of the three delta steps are well formed. The skipped one and the full output leave no
  // such event.
  EXPECT_EQ(deltas, 2u);
}

TEST(PtyMirror, FormattedOutputReplacesOnlyAShorterLiveBuffer) {
  struct Case {
    std::string name;
    std::string buffered; // fed as a delta first; empty = no terminal for the tool call
    bool exited;
    std::string aggregate;
    std::optional<std::string> after;
  };
  // An aggregate wins only if it is strictly longer than a buffer that is still live: five
  // characters replace "ab", but "wxyz" does not replace "abcd". After an exit even a longer one
  // is ignored.
  const std::vector<Case> cases = {
      {"longer aggregate replaces", "ab", false, "ab\ncd", "ab\r\ncd"},
      {"equal length keeps", "abcd", false, "wxyz", "abcd"},
      {"shorter keeps", "abcdef", false, "xy", "abcdef"},
      {"exited keeps", "ab", true, "ab\ncd", "ab"},
      {"unknown tool call creates nothing", "", false, "text", std::nullopt},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
    pty::TerminalManager m(runtime.executor());
    if (!c.buffered.empty()) {
      m.feed_delta("s1", "tc1", c.buffered);
    }
    if (c.exited) {
      m.feed_exit("s1", "tc1", TerminalExit{.exit_code = 0});
    }
    feed_terminal_update(m, "s1", update({{"rawOutput", {{"formatted_output", c.aggregate}}}}));
    const auto snap = m.snapshot("tc1");
    ASSERT_EQ(snap.has_value(), c.after.has_value()) << c.name;
    if (snap) {
      EXPECT_EQ(snap->output, *c.after) << c.name;
    }
  }
}

TEST(PtyMirror, ExitReports) {
  struct Case {
    std::string name;
    Json exit;
    std::optional<TerminalExit> expected; // none: the report is skipped
  };
  // An unusable code or signal does not void the report: the terminal still counts as exited, with
  // a default TerminalExit. Only an unusable id drops it. The large code is 2^32 + 1, whose low 32
  // bits are 1.
  const std::vector<Case> cases = {
      {"code", {{"terminal_id", "t"}, {"exit_code", 7}}, TerminalExit{.exit_code = 7}},
      {"negative code", {{"terminal_id", "t"}, {"exit_code", -1}}, TerminalExit{}},
      {"fractional code", {{"terminal_id", "t"}, {"exit_code", 1.5}}, TerminalExit{}},
      {"code past 32 bits keeps the low bits",
       {{"terminal_id", "t"}, {"exit_code", 4294967297ULL}},
       TerminalExit{.exit_code = 1}},
      {"code as text", {{"terminal_id", "t"}, {"exit_code", "3"}}, TerminalExit{}},
      {"signal", {{"terminal_id", "t"}, {"signal", "SIGKILL"}}, TerminalExit{.signal = "SIGKILL"}},
      {"signal not text", {{"terminal_id", "t"}, {"signal", 9}}, TerminalExit{}},
      {"id not text", {{"terminal_id", 1}, {"exit_code", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
    pty::TerminalManager m(runtime.executor());
    feed_terminal_update(m, "s1", update({{"_meta", {{"terminal_exit", c.exit}}}}));
    const auto snap = m.snapshot("t");
    if (!c.expected) {
      EXPECT_FALSE(snap) << c.name;
      continue;
    }
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(snap->exit, c.expected) << c.name;
    // The first exit wins.
    feed_terminal_update(
        m, "s1",
        update({{"_meta", {{"terminal_exit", {{"terminal_id", "t"}, {"exit_code", 99}}}}}}));
    EXPECT_EQ(m.snapshot("t")->exit, c.expected) << c.name;
  }
}

TEST(PtyMirror, OneUpdateCarriesDeltaFullOutputAndExitInOrder) {
  rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
  pty::TerminalManager m(runtime.executor());
  // Subscribing does not create a terminal, so the first attempt gives nothing and ensure_virtual
  // has to come before the second.
  auto sub_target = m.subscribe("t");
  EXPECT_FALSE(sub_target);
  m.ensure_virtual("s1", "t");
  auto sub = m.subscribe("t");
  // The order of handling matters. The delta stores "partial", then the full output replaces it;
  // the other way round, "partial" would end up appended to the complete text.
  feed_terminal_update(
      m, "s1",
      update({{"_meta",
               {{"terminal_output_delta", {{"terminal_id", "t"}, {"data", "partial"}}},
                {"terminal_output", {{"terminal_id", "t"}, {"data", "complete\n"}}},
                {"terminal_exit", {{"terminal_id", "t"}, {"exit_code", 0}}}}}}));
  std::vector<std::size_t> kinds;
  // try_recv does not wait, so all events must already be queued when feed_terminal_update
  // returns.
  while (auto ev = sub->events.try_recv()) {
    kinds.push_back(ev->value.index());
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2})); // output, reset, exit
  EXPECT_EQ(m.snapshot("t")->output, "complete\r\n");
  EXPECT_EQ(m.snapshot("t")->exit, (TerminalExit{.exit_code = 0}));
}

TEST_F(PtyAgentTerminals, ContentTerminalsAndMirroredWaits) {
  const std::string real = create(sh("sleep 30"));
  std::vector<protocol::ToolCallContent> content = {
      protocol::ToolCallTerminal{.terminal_id = "mirror-1"},
      protocol::ToolCallTerminal{.terminal_id = real},
  };
  // The unknown id gets an empty mirrored terminal, while the id of the running command is left
  // alone.
  register_content_terminals(*terminals_, "s1", content);
  EXPECT_EQ(call("terminal/output", id_params("mirror-1")),
            (Json{{"output", ""}, {"truncated", false}}));
  EXPECT_FALSE(terminals_->snapshot(real)->exit); // the real terminal is untouched

  // A wait on a mirrored terminal is answered by a mirrored exit.
  auto waiting = rt::spawn(runtime_.executor(),
                           agent_->request("terminal/wait_for_exit", id_params("mirror-1")));
  // Gives the request time to reach the client and be pending before the exit is fed.
  std::this_thread::sleep_for(20ms);
  feed_terminal_update(
      *terminals_, "s1",
      update(
          {{"_meta", {{"terminal_exit", {{"terminal_id", "mirror-1"}, {"signal", "SIGINT"}}}}}}));
  auto waited = runtime_.block_on(rt::timeout(kPatience, waiting.join()));
  // Three layers are unwrapped: the timeout, the join of the spawned task and the answer to the
  // request.
  ASSERT_TRUE(waited && *waited && **waited);
  EXPECT_EQ(***waited, (Json{{"signal", "SIGINT"}}));
  EXPECT_EQ(call("terminal/kill", id_params("mirror-1")), Json::object());
  // Ends the sleeping command instead of leaving it for the teardown.
  EXPECT_EQ(call("terminal/kill", id_params(real)), Json::object());
}

} // namespace
} // namespace acp::connection
