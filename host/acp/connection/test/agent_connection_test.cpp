// Launching agents: the process description, the initialize handshake, failures and shutdown,
// and that no agent process outlives its connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acp/connection/agent_connection.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "test_support/eventually.h"
#include "util/error.h"

namespace acp::connection {
namespace {

using namespace std::chrono_literals;
using protocol::Json;
using registry::install::InstalledAgent;

// Quick process steps so that ending an agent takes milliseconds. The initialize limit stays
// generous: launches must not fail because the machine is busy.
SpawnOptions quick() {
  return {.shutdown_timeout = 2000ms,
          .process = {.after_close = 50ms, .after_term = 50ms},
          .exit_output_grace = 50ms};
}

// For launches whose initialize limit is what is under test.
SpawnOptions initialize_within(std::chrono::milliseconds limit) {
  SpawnOptions options = quick();
  options.initialize_timeout = limit;
  return options;
}

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/acp-agent-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// An agent written as a shell script; "$1" is a file it writes its pid to.
InstalledAgent script_agent(const std::string& script, const std::filesystem::path& pid_file) {
  return InstalledAgent{.agent_id = "script",
                        .command = "/bin/sh",
                        .args = {"-c", "echo $$ > \"$1\"; " + script, "sh", pid_file.string()},
                        .env = {},
                        .install_dir = {}};
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  for (auto f : {file, std::filesystem::path(file.string() + ".child")}) {
    std::ifstream in(f);
    pid_t p = 0;
    if (in >> p)
      pids.push_back(p);
  }
  return pids;
}

// Dead counts as gone even before it is collected: an orphaned grandchild's zombie waits for
// init, which is outside our control.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH)
    return true;
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return true; // reaped between the probe and the read: the read fails with ESRCH
  }
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits a little for processes to disappear (an aborted task kills and reaps on its own thread).
bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds wait = 2000ms) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool all = true;
    for (pid_t p : pids)
      all = all && gone(p);
    if (all)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The pids of the agent and of the child it started, once it has written both.
std::vector<pid_t> agent_and_child(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  EXPECT_TRUE(test_support::eventually([&] {
    pids = read_pids(file);
    return pids.size() == 2;
  }));
  return pids;
}

constexpr const char* kInitOk =
    R"(printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":false},"authMethods":[]}}')";

TEST(AcpAgentDescription, NameComesFromTheCommandsLastComponent) {
  struct Case {
    std::string command;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/node", "node"},
      {"uvx", "uvx"},
      {"/opt/agent/..", "agent"},
      {"/", "agent"},
      {"", "agent"},
      {"bin/tool/.", "tool"},
      {"./run", "run"},
      {"/x/\xff\xfe", "agent"},
  };
  ::unsetenv("VARO_AGENT_DEBUG");
  for (const auto& c : cases) {
    auto d =
        installed_agent_to_sdk_agent({.agent_id = "a", .command = c.command, .args = {"x", "y"}});
    EXPECT_EQ(d.name, c.name) << c.command;
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.args, (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(d.observer);
  }
}

TEST(AcpAgentDescription, DebugSwitch) {
  struct Case {
    const char* value; // nullptr: unset
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"1", true},  {"on", true},       {" TRUE  ", true}, {"Yes", true},    {"\tyes\n", true},
      {"2", false}, {"enabled", false}, {"", false},       {nullptr, false}, {"\xff", false},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("VARO_AGENT_DEBUG", c.value, 1);
    else
      ::unsetenv("VARO_AGENT_DEBUG");
    EXPECT_EQ(agent_debug_enabled(), c.enabled) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("VARO_AGENT_DEBUG");
}

TEST(AcpAgentDescription, DebugModeHandsTheAgentALogFilter) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::map<std::string, std::string> agent_env;
    const char* varo_filter; // VARO_AGENT_RUST_LOG
    const char* own_filter;  // RUST_LOG of this process
    Env expected;
  };
  const std::vector<Case> cases = {
      {"agent already has one",
       {{"A", "1"}, {"RUST_LOG", "mine"}},
       "x",
       "y",
       {{"A", "1"}, {"RUST_LOG", "mine"}}},
      {"empty override counts", {{"A", "1"}}, "", "y", {{"A", "1"}, {"RUST_LOG", ""}}},
      {"server's own filter", {}, nullptr, "debug", {{"RUST_LOG", "debug"}}},
      {"default", {}, nullptr, nullptr, {{"RUST_LOG", "codex_acp=info,codex_core=info,info"}}},
  };
  ::setenv("VARO_AGENT_DEBUG", "true", 1);
  for (const auto& c : cases) {
    c.varo_filter ? ::setenv("VARO_AGENT_RUST_LOG", c.varo_filter, 1)
                  : ::unsetenv("VARO_AGENT_RUST_LOG");
    c.own_filter ? ::setenv("RUST_LOG", c.own_filter, 1) : ::unsetenv("RUST_LOG");
    auto d = installed_agent_to_sdk_agent({.agent_id = "a", .command = "x", .env = c.agent_env});
    EXPECT_EQ(d.env, c.expected) << c.name;
    EXPECT_TRUE(d.observer) << c.name;
  }
  ::unsetenv("VARO_AGENT_DEBUG");
  auto plain = installed_agent_to_sdk_agent({.agent_id = "a", .command = "x", .env = {{"B", "2"}}});
  EXPECT_EQ(plain.env, (Env{{"B", "2"}}));
}

TEST(AcpAgentLaunch, InitializesTheDemoAgentAndShutsItDownOnce) {
  rt::Runtime runtime({.workers = 4});
  auto capture = logging::capture_for_tests();
  auto conn = runtime.block_on(
      spawn_agent({.agent_id = "varo-demo-agent", .command = ACP_DEMO_AGENT_PATH}));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto& c = **conn;
  EXPECT_EQ(c.agent_id, "varo-demo-agent");
  EXPECT_TRUE(c.agent_capabilities.load_session);
  EXPECT_TRUE(c.auth_methods.empty());
  EXPECT_FALSE(c.is_closed());
  ASSERT_TRUE(c.terminals);
  ASSERT_TRUE(c.sessions);

  auto created = runtime.block_on(
      c.connection.request("session/new", Json{{"cwd", "/tmp"}, {"mcpServers", Json::array()}}));
  ASSERT_TRUE(created);
  auto stream = c.connection.open_session((*created)["sessionId"].get<std::string>()).value();
  auto done = runtime.block_on(c.connection.request(
      "session/prompt", Json{{"sessionId", (*created)["sessionId"]},
                             {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}}));
  ASSERT_TRUE(done);
  auto update = runtime.block_on(stream.next());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->params["update"]["sessionUpdate"], "agent_message_chunk");

  // Two concurrent shutdowns and a late one: the process is stopped once.
  runtime.block_on([&]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto a = rt::spawn(ex, c.shutdown());
    auto b = rt::spawn(ex, c.shutdown());
    (void)co_await a.join();
    (void)co_await b.join();
    co_await c.shutdown();
    co_await c.wait_closed();
  }());
  EXPECT_TRUE(c.is_closed());
  EXPECT_FALSE(runtime.block_on(stream.next())); // the session's stream ended with the connection
  int stopped = 0;
  for (const auto& e : capture->events())
    stopped += e.message == "agent process stopped";
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(capture->contains("spawning agent process"));
}

TEST(AcpAgentLaunch, FailuresEndTheLaunchAndLeaveNoProcess) {
  struct Case {
    const char* name;
    std::string script;
    bool timeout; // else ConnectionFailed
    bool logs_terminated;
    std::vector<std::string> causes; // of a ConnectionFailed: any one of them
  };
  const std::vector<Case> cases = {
      // Gone before the first request reaches it, or after: the write or the read finds it gone.
      {"exits at once",
       "exit 3",
       false,
       true,
       {"Internal error: connection closed",
        "Internal error: writing to the peer failed: Broken pipe"}},
      {"answers protocol version 2",
       R"(read l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":2}}'; cat >/dev/null)",
       false,
       true,
       {"Internal error: agent selected an unsupported ACP protocol version"}},
      {"answers with an error",
       R"(read l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"nope"}}'; cat >/dev/null)",
       false,
       true,
       {"nope"}},
      {"never answers", "cat >/dev/null", true, false, {}},
      // Keeps its input open without reading it (closing it early would fail our first write).
      {"never answers, ignores TERM and input end, has a child",
       "sleep 1000 & echo $! > \"$1.child\"; trap '' TERM; while :; do sleep 0.02; done",
       true,
       false,
       {}},
  };
  rt::Runtime runtime({.workers = 4});
  for (const auto& c : cases) {
    TempDir dir;
    auto capture = logging::capture_for_tests();
    auto r = runtime.block_on(spawn_agent(script_agent(c.script, dir / "pid"),
                                          c.timeout ? initialize_within(300ms) : quick()));
    ASSERT_FALSE(r) << c.name;
    if (c.timeout) {
      EXPECT_EQ(r.error(), error::AcpError::timeout("agent initialize")) << c.name;
      EXPECT_EQ(r.error().to_string(), "agent request timed out: agent initialize");
      EXPECT_TRUE(capture->contains("timed out waiting for agent initialize")) << c.name;
    } else {
      EXPECT_TRUE(r.error().is<error::AcpError::ConnectionFailed>()) << c.name;
      EXPECT_EQ(r.error().to_string(), "connection failed: failed to establish connection");
      const auto causes = r.error().causes();
      ASSERT_EQ(causes.size(), 1u) << c.name;
      EXPECT_TRUE(std::ranges::find(c.causes, causes[0]) != c.causes.end())
          << c.name << ": " << causes[0];
    }
    EXPECT_EQ(capture->contains("agent connection terminated"), c.logs_terminated) << c.name;
    auto pids = read_pids(dir / "pid");
    EXPECT_FALSE(pids.empty()) << c.name;
    EXPECT_TRUE(all_gone(pids)) << c.name;
  }
}

TEST(AcpAgentLaunch, MissingProgramFailsTheLaunch) {
  rt::Runtime runtime({.workers = 2});
  auto capture = logging::capture_for_tests();
  auto r = runtime.block_on(
      spawn_agent({.agent_id = "x", .command = "/nonexistent/agent-binary"}, quick()));
  ASSERT_FALSE(r);
  EXPECT_EQ(util::chain_of(r.error()).report(),
            "connection failed: failed to establish connection\n\nCaused by:\n    Internal error: "
            "failed to spawn agent process `/nonexistent/agent-binary`: No such file or directory");
  EXPECT_TRUE(capture->contains("failed to spawn agent process"));
}

TEST(AcpAgentLaunch, AgentExitingMidRequestClosesTheConnection) {
  rt::Runtime runtime({.workers = 4});
  TempDir dir;
  auto conn = runtime.block_on(spawn_agent(
      script_agent(std::string("read l; ") + kInitOk + "; read l; exit 0", dir / "pid"), quick()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto r = runtime.block_on((*conn)->connection.request(
      "session/new", Json{{"cwd", "/"}, {"mcpServers", Json::array()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(error::AcpError(r.error()).to_string(),
            "ACP protocol error: Internal error: connection closed");
  runtime.block_on((*conn)->wait_closed());
  EXPECT_TRUE((*conn)->is_closed());
  EXPECT_TRUE(all_gone(read_pids(dir / "pid")));
  runtime.block_on((*conn)->shutdown()); // still fine after the agent is gone
}

// The answer to session/new and the updates right behind it arrive in one write: the updates
// must reach the new session, not be dropped as notifications for an unknown session.
TEST(AcpAgentLaunch, UpdatesRightAfterTheNewSessionAnswerReachTheSession) {
  rt::Runtime runtime({.workers = 4});
  TempDir dir;
  const std::string lines =
      R"('{"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1"}}' )"
      R"('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"go","description":"d"}]}}}' )"
      R"('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"session_info_update","title":"T"}}}')";
  auto conn = runtime.block_on(
      spawn_agent(script_agent(std::string("read l; ") + kInitOk +
                                   "; read l; printf '%s\n%s\n%s\n' " + lines + "; cat >/dev/null",
                               dir / "pid"),
                  quick()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto session = runtime.block_on((*conn)->create_session("/tmp", {}));
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_TRUE(test_support::eventually(
      [&] {
        auto info = session->info();
        return info.title == "T" && info.available_commands.size() == 1;
      },
      2s));
  runtime.block_on((*conn)->shutdown());
}

// An agent whose process has exited is gone, even while a descendant that left its process group
// still holds its output open.
TEST(AcpAgentLaunch, AgentExitingWhileADescendantHoldsItsOutputEndsTheConnection) {
  rt::Runtime runtime({.workers = 4});
  TempDir dir;
  auto conn = runtime.block_on(
      spawn_agent(script_agent(std::string("read l; ") + kInitOk +
                                   "; setsid sleep 1000 & echo $! > \"$1.child\"; read l; exit 0",
                               dir / "pid"),
                  quick()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto pids = agent_and_child(dir / "pid");
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_TRUE((*conn)->connection.notify("bye", Json::object())); // the agent exits on it
  EXPECT_TRUE(test_support::eventually([&] { return (*conn)->is_closed(); }, 5s));
  ::kill(pids[1], SIGKILL);
  runtime.block_on((*conn)->shutdown());
}

// A tool call and the permission request for it, in one write: the turn shows them in that
// order, every time.
TEST(AcpAgentLaunch, PermissionRequestFollowsTheUpdatesSentBeforeIt) {
  rt::Runtime runtime({.workers = 4});
  const std::string lines =
      R"('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"edit"}}}' )"
      R"('{"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"sessionId":"s1","toolCall":{"toolCallId":"t1"},"options":[]}}')";
  const std::string script = std::string("read l; ") + kInitOk +
                             R"(; read l; printf '%s
' '{"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1"}}')" +
                             "; read l; printf '%s\n%s\n' " + lines + "; cat >/dev/null";
  for (int run = 0; run < 10; ++run) {
    TempDir dir;
    auto conn = runtime.block_on(spawn_agent(script_agent(script, dir / "pid"), quick()));
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto order = runtime.block_on(
        [](std::shared_ptr<AgentConnection> c) -> rt::Task<std::vector<std::string>> {
          std::vector<std::string> order;
          auto session = co_await c->create_session("/tmp", {});
          if (!session)
            co_return order;
          auto cursor = co_await c->send_prompt("s1", {}, "u", "a");
          if (!cursor)
            co_return order;
          while (order.size() < 2) {
            auto event = co_await rt::timeout(5s, cursor->next());
            if (!event || !*event)
              break;
            if (std::holds_alternative<session::ToolCall>((*event)->second))
              order.push_back("tool call");
            else if (std::holds_alternative<session::PermissionRequest>((*event)->second))
              order.push_back("permission");
          }
          co_await c->shutdown();
          co_return order;
        }(*conn));
    ASSERT_EQ(order, (std::vector<std::string>{"tool call", "permission"})) << "run " << run;
  }
}

// An agent that reads nothing once initialized and sends request after request for methods we do
// not answer: what waits for it stays within the bound, then its connection ends, logged, and the
// agent is stopped.
TEST(AcpAgentLaunch, AnAgentThatReadsNothingIsCutOffAtTheQueueBound) {
  rt::Runtime runtime({.workers = 4});
  TempDir dir;
  auto capture = logging::capture_for_tests();
  const auto script = dir / "deaf.json";
  const auto record = dir / "record.jsonl";
  std::ofstream(script) << Json{{"record", record.string()},
                                {"deaf", {{"requests", 3000}, {"method_bytes", 16 * 1024}}}}
                               .dump();
  SpawnOptions options = quick();
  options.max_queued_bytes = 256 * 1024;
  auto conn = runtime.block_on(spawn_agent(
      {.agent_id = "deaf", .command = ACP_FAKE_AGENT_PATH, .args = {script.string()}}, options));
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_TRUE(test_support::eventually([&] { return (*conn)->is_closed(); }, 20s))
      << "every answer stays queued for an agent that reads nothing";
  EXPECT_TRUE(capture->contains("the peer is not reading its input; closing the connection"));
  EXPECT_TRUE(capture->contains("agent connection terminated"));
  std::ifstream in(record);
  std::string line; // the first one names the agent's process
  std::getline(in, line);
  const Json first = Json::parse(line, nullptr, false);
  runtime.block_on((*conn)->shutdown());
  ASSERT_TRUE(first.is_object() && first["params"].is_number_integer());
  EXPECT_TRUE(all_gone({first["params"].get<pid_t>()}));
}

TEST(AcpAgentLaunch, DroppingTheLastReferenceKillsTheAgent) {
  rt::Runtime runtime({.workers = 4});
  TempDir dir;
  auto conn = runtime.block_on(spawn_agent(
      script_agent(
          std::string("read l; ") + kInitOk +
              "; sleep 1000 & echo $! > \"$1.child\"; trap '' TERM; while :; do sleep 0.02; done",
          dir / "pid"),
      quick()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto pids = agent_and_child(dir / "pid");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(gone(pids[0]));
  conn->reset(); // never shut down
  EXPECT_TRUE(all_gone(pids));
}

TEST(AcpAgentLaunch, ShutdownThatOverrunsItsLimitAbortsTheTaskAndStillKillsTheAgent) {
  rt::Runtime runtime({.workers = 4});
  TempDir dir;
  auto capture = logging::capture_for_tests();
  // The agent ignores the end of its input and SIGTERM, and the process steps are slower than
  // the shutdown limit: the connection task is aborted, which must still kill the group.
  SpawnOptions slow{.initialize_timeout = 2000ms,
                    .shutdown_timeout = 30ms,
                    .process = {.after_close = 5000ms, .after_term = 5000ms}};
  auto conn = runtime.block_on(
      spawn_agent(script_agent(std::string("read l; ") + kInitOk +
                                   "; trap '' TERM; exec 0</dev/null; while :; do sleep 0.02; done",
                               dir / "pid"),
                  slow));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto started = std::chrono::steady_clock::now();
  runtime.block_on((*conn)->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_TRUE(capture->contains("timed out waiting for agent shutdown; aborting connection task"));
  EXPECT_TRUE(all_gone(read_pids(dir / "pid")));
  runtime.block_on((*conn)->wait_closed()); // the flag's sender is gone with the aborted task
}

TEST(AcpAgentLaunch, DebugModeLogsEveryLineAtDebugLevel) {
  ::setenv("VARO_AGENT_DEBUG", "1", 1);
  rt::Runtime runtime({.workers = 2});
  auto capture = logging::capture_for_tests();
  auto conn =
      runtime.block_on(spawn_agent({.agent_id = "demo", .command = ACP_DEMO_AGENT_PATH}, quick()));
  ::unsetenv("VARO_AGENT_DEBUG");
  ASSERT_TRUE(conn);
  runtime.block_on((*conn)->shutdown());
  std::set<std::string> directions;
  for (const auto& e : capture->events()) {
    if (e.message != "agent stdio")
      continue;
    EXPECT_EQ(e.level, logging::Level::Debug);
    EXPECT_EQ(e.field("agent_id"), "demo");
    directions.insert(e.field("direction"));
    if (e.field("direction") == "stdin") {
      // The line is agent text: quoted, with its own quotes escaped.
      EXPECT_NE(e.field("line").find("\\\"initialize\\\""), std::string::npos) << e.field("line");
    }
  }
  EXPECT_EQ(directions, (std::set<std::string>{"stdin", "stdout"}));
}

} // namespace
} // namespace acp::connection
