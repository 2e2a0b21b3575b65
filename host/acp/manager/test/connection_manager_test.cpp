// The connection manager against real agent processes: one process per agent id, eviction when
// an agent dies, disconnecting, and the bounded shutdown of every agent.
#include <signal.h>

#include <cerrno>
#include <thread>

#include "acp/test/agent_harness.h"
#include "log/log.h"

namespace acp::test {
namespace {

using manager::ConnectionManager;

// Drains the cursor it takes over and returns the events in order, the Done that stops it
// included. A turn cut off by the agent's death has no Done, so the loop then ends when next()
// yields nothing. Passing false for stop_at_done reads on past Done until the cursor itself ends.
rt::Task<std::vector<std::pair<std::uint64_t, session::PromptEvent>>>
read_until_end(connection::PromptEventCursor cursor, bool stop_at_done = true) {
  std::vector<std::pair<std::uint64_t, session::PromptEvent>> out;
  while (auto e = co_await cursor.next()) {
    // Looked up before the push_back below, which moves the event out of e.
    bool done = std::holds_alternative<session::Done>(e->second);
    out.push_back(std::move(*e));
    if (done && stop_at_done)
      break;
  }
  co_return out;
}

// Counts captured log events whose message equals the text exactly; a message that merely contains
// it does not count.
std::size_t count_lines(const logging::Capture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.message == message)
      ++n;
  return n;
}

// Carries what the coroutine saw back to the test body, where the checks run: gtest's ASSERT
// macros expand to a plain return, which a coroutine may not contain. Both flags start out true so
// that a value never filled in fails its EXPECT_FALSE.
struct DeathOutcome {
  std::vector<std::pair<std::uint64_t, session::PromptEvent>> events;
  std::string entry_error;
  bool connected = true;
  bool running_after = true;
};

using AcpManager = AgentHarness;

// Four callers race for one agent id. The agent's lock lets one of them resolve and launch while
// the others wait and then find the connection live, so all four succeed on one resolver call and
// one process.
TEST_F(AcpManager, ConcurrentEnsureConnectedStartsOneProcess) {
  auto agent = fake(Json::object());
  int resolver_calls = 0;
  // The agent and the counter go in as parameters because a coroutine copies its parameters into
  // its own frame, while captures would stay behind in the lambda object.
  auto results = run([](AgentHarness* h, registry::install::InstalledAgent agent,
                        int* calls) -> rt::Task<std::vector<bool>> {
    auto ex = co_await rt::this_executor;
    auto manager = ConnectionManager::create(AgentHarness::fast_options());
    std::vector<rt::JoinHandle<connection::AcpResult<void>>> callers;
    for (int i = 0; i < 4; ++i)
      callers.push_back(
          rt::spawn(ex, manager->ensure_connected("fake", resolver_for(agent, calls))));
    std::vector<bool> ok;
    for (auto& c : callers)
      ok.push_back((co_await c.join()).value().has_value());
    // The fifth flag, read before disconnect_all takes the connection away; the expected vector is
    // the four callers' results followed by this one.
    ok.push_back(manager->is_connected("fake"));
    co_await manager->disconnect_all();
    (void)h;
    co_return ok;
  }(this, agent, &resolver_calls));
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_EQ(resolver_calls, 1);
  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_EQ(received("_pid").size(), 1u);
}

// Fails at three successive stages: in the resolver, at starting the program, and in the handshake
// of a process that did start. The resolver's own error reaches the caller unchanged, while the
// two later stages share one general message.
TEST_F(AcpManager, ResolverAndLaunchFailuresLeaveNothingRegistered) {
  struct Case {
    const char* name;
    manager::Resolver resolver;
    const char* error;
  };
  auto bad_version = fake({{"initialize", {{"result", {{"protocolVersion", 2}}}}}});
  const Case cases[] = {
      {"resolver error",
       []() -> rt::Task<std::expected<registry::install::InstalledAgent, error::AcpError>> {
         co_return std::unexpected(
             error::AcpError::connection_failed("failed to install agent: x"));
       },
       "connection failed: failed to install agent: x"},
      {"missing program", resolver_for({.agent_id = "fake", .command = (dir_ / "nope").string()}),
       "connection failed: failed to establish connection"},
      {"unsupported protocol version", resolver_for(bad_version),
       "connection failed: failed to establish connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a manager of its own, so nothing registered or locked by one case can affect
    // the next.
    auto [error, connected] =
        run([](manager::Resolver r) -> rt::Task<std::pair<std::string, bool>> {
          auto manager = ConnectionManager::create(AgentHarness::fast_options());
          auto result = co_await manager->ensure_connected("fake", r);
          // Success becomes an empty string, which matches none of the expected errors, so a
          // connection that wrongly succeeds fails the comparison.
          co_return std::pair{result ? std::string() : result.error().to_string(),
                              manager->is_connected("fake")};
        }(c.resolver));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(connected);
  }
}

// The agent sends one chunk and then exits with status 3 in the middle of the turn. The reader
// must still come to an end, the agent's sessions must no longer be found, and the log must hold
// exactly one eviction warning.
TEST_F(AcpManager, AgentDeathMidTurnEndsCursorsEvictsSessionsAndWarnsOnce) {
  auto capture = logging::capture_for_tests("info");
  auto agent = fake({{"session/prompt",
                      {{"updates", {text_chunk("agent_message_chunk", "partial")}}, {"exit", 3}}}});
  auto out = run([](registry::install::InstalledAgent agent) -> rt::Task<DeathOutcome> {
    DeathOutcome o;
    auto manager = ConnectionManager::create(AgentHarness::fast_options());
    (void)co_await manager->ensure_connected("fake", resolver_for(agent));
    auto session = co_await manager->create_session("fake", "/tmp", {});
    // This session never gets a prompt; its failed lookup later shows that the agent's death also
    // takes down sessions that had no turn running.
    auto other = co_await manager->create_session("fake", "/tmp", {});
    std::vector<protocol::ContentBlock> prompt{text_block("hello")};
    auto cursor =
        co_await manager->send_prompt(session->session_id(), std::move(prompt), "u-1", "a-1");
    o.events = co_await read_until_end(std::move(*cursor));
    auto gone = [&manager] { return !manager->is_connected("fake"); };
    co_await eventually(gone);
    co_await rt::sleep(20ms); // the watcher runs on its own
    auto entry = co_await manager->session_entry(other->session_id());
    o.entry_error = entry ? std::string() : entry.error().to_string();
    o.connected = manager->is_connected("fake");
    // Asked through the handle obtained before the death: the turn must have ended there too, not
    // just vanished from the manager.
    o.running_after = session->is_turn_running();
    co_return o;
  }(agent));
  // Two events and neither a Done: the user's own message, then the agent's partial reply. This is
  // an ASSERT because the next lines index both elements.
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<session::UserMessageChunk>(out.events[0].second));
  EXPECT_TRUE(std::holds_alternative<session::AgentMessageChunk>(out.events[1].second));
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test; the rest of the session id is left open.
  EXPECT_EQ(out.entry_error.rfind("session not found: fake-", 0), 0u) << out.entry_error;
  EXPECT_FALSE(out.connected);
  EXPECT_FALSE(out.running_after);
  // The watcher runs on its own task: wait for its warning, then make sure it stays the only one.
  for (int i = 0;
       i < 2000 && count_lines(*capture, "agent connection closed; evicted from manager") == 0; ++i)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(30ms);
  // The polling loop gives up after 2000 rounds of 1 ms, so a missing warning shows up here as a
  // count of 0 instead of a hang.
  EXPECT_EQ(count_lines(*capture, "agent connection closed; evicted from manager"), 1u);
}

// A requested disconnect is told apart from a death: the process stop is logged once and the
// eviction warning not at all.
TEST_F(AcpManager, DisconnectRemovesAndStopsQuietlyAndUnknownIsNotConnected) {
  auto capture = logging::capture_for_tests("info");
  auto agent = fake(Json::object());
  auto [first, second, connected] =
      run([](registry::install::InstalledAgent agent)
              -> rt::Task<std::tuple<std::string, std::string, bool>> {
        auto manager = ConnectionManager::create(AgentHarness::fast_options());
        (void)co_await manager->ensure_connected("fake", resolver_for(agent));
        auto session = co_await manager->create_session("fake", "/tmp", {});
        auto a = co_await manager->disconnect("fake");
        // Follows with no pause, so the first call must have unregistered the agent by the time it
        // returned.
        auto b = co_await manager->disconnect("fake");
        co_await rt::sleep(30ms); // the old watcher runs, finds nothing of its own
        auto entry = co_await manager->session_entry(session->session_id());
        co_return std::tuple{a ? std::string("ok") : a.error().to_string(),
                             b ? std::string("ok") : b.error().to_string(), entry.has_value()};
      }(agent));
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "agent not connected: fake");
  EXPECT_FALSE(connected);
  EXPECT_EQ(count_lines(*capture, "agent connection closed; evicted from manager"), 0u);
  EXPECT_EQ(count_lines(*capture, "agent process stopped"), 1u);
}

TEST_F(AcpManager, SessionLookupsAndWaitingForTheConnectionToClose) {
  auto agent = fake({{"session/prompt", {{"exit", 0}}}});
  auto [unknown_session, unknown_wait, unknown_prompt,
        waited] = run([](registry::install::InstalledAgent agent)
                          -> rt::Task<std::tuple<bool, std::string, std::string, bool>> {
    auto ex = co_await rt::this_executor;
    auto manager = ConnectionManager::create(AgentHarness::fast_options());
    (void)co_await manager->ensure_connected("fake", resolver_for(agent));
    auto session = co_await manager->create_session("fake", "/tmp", {});
    auto none = co_await manager->get_session("nope");
    auto wait_unknown = co_await manager->wait_session_connection_closed("nope");
    auto prompt_unknown = co_await manager->send_prompt("nope", {}, "u", "a");
    // The agent exits on its first prompt; the wait then resolves.
    auto waiter = rt::spawn(ex, manager->wait_session_connection_closed(session->session_id()));
    // The waiter is spawned before this prompt because, once the agent has exited, looking the
    // session up would fail with "session not found" instead of waiting.
    auto cursor = co_await manager->send_prompt(session->session_id(), {}, "u", "a");
    // The result has three layers, all checked below: the timeout did not expire, the task was
    // joined, and the wait itself succeeded.
    auto closed = co_await rt::timeout(5s, waiter.join());
    co_return std::tuple{none.has_value(),
                         wait_unknown ? std::string("ok") : wait_unknown.error().to_string(),
                         prompt_unknown ? std::string("ok") : prompt_unknown.error().to_string(),
                         closed.has_value() && closed->has_value() && (*closed)->has_value()};
  }(agent));
  EXPECT_FALSE(unknown_session);
  EXPECT_EQ(unknown_wait, "session not found: nope");
  EXPECT_EQ(unknown_prompt, "session not found: nope");
  EXPECT_TRUE(waited);
}

TEST_F(AcpManager, DisconnectAllKillsAgentsThatDoNotStopInTime) {
  auto stubborn = fake({{"linger", true}}, "stubborn");
  auto polite = fake(Json::object(), "polite");
  auto options = fast_options();
  // The orderly path would take seconds; the bound is far shorter.
  options.spawn.process = {.after_close = 5s, .after_term = 5s};
  // Longer than the two 5 s grace periods together, so this timeout cannot be what ends the
  // shutdown early.
  options.spawn.shutdown_timeout = 20s;
  options.disconnect_all_bound = 200ms;
  auto elapsed = run([](registry::install::InstalledAgent a, registry::install::InstalledAgent b,
                        manager::ManagerOptions options) -> rt::Task<std::chrono::milliseconds> {
    auto manager = ConnectionManager::create(options);
    (void)co_await manager->ensure_connected("stubborn", resolver_for(a));
    (void)co_await manager->ensure_connected("polite", resolver_for(b));
    // Started after both launches, so only the shutdown is measured.
    auto start = std::chrono::steady_clock::now();
    co_await manager->disconnect_all();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }(stubborn, polite, options));
  // Leaves ample slack over the 200 ms bound yet stays below the first 5 s grace period, so
  // sitting out even that one period would fail.
  EXPECT_LT(elapsed, 3s);
  for (const char* id : {"stubborn", "polite"}) {
    auto pids = received("_pid", id);
    ASSERT_EQ(pids.size(), 1u) << id;
    pid_t pid = pids[0].get<pid_t>();
    // Signal 0 delivers nothing and only checks that the process exists; ESRCH means it is gone,
    // whereas another error such as EPERM would not. It polls for up to 3 s because a killed
    // process keeps its pid until it is reaped.
    bool gone = run(eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 3s));
    EXPECT_TRUE(gone) << id << " still running";
  }
}

TEST_F(AcpManager, ReplacingAClosedConnectionLaunchesANewProcess) {
  auto agent = fake({{"session/prompt", {{"exit", 0}}}});
  auto [launched_again, connected] =
      run([](registry::install::InstalledAgent agent) -> rt::Task<std::pair<bool, bool>> {
        auto manager = ConnectionManager::create(AgentHarness::fast_options());
        (void)co_await manager->ensure_connected("fake", resolver_for(agent));
        auto session = co_await manager->create_session("fake", "/tmp", {});
        auto cursor = co_await manager->send_prompt(session->session_id(), {}, "u", "a");
        (void)co_await read_until_end(std::move(*cursor));
        // Without this wait the next ensure_connected could still find the old connection live and
        // return without launching anything.
        co_await eventually([&] { return !manager->is_connected("fake"); });
        auto again = co_await manager->ensure_connected("fake", resolver_for(agent));
        bool ok = again.has_value();
        bool live = manager->is_connected("fake");
        co_await manager->disconnect_all();
        co_return std::pair{ok, live};
      }(agent));
  EXPECT_TRUE(launched_again);
  EXPECT_TRUE(connected);
  // One pid from the first launch and one from the replacement; a count of 1 would mean no new
  // process was started.
  EXPECT_EQ(received("_pid").size(), 2u);
}

} // namespace
} // namespace acp::test
