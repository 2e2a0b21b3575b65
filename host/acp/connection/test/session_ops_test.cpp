// Session operations, prompt turns and permission requests against real agent processes: the
// scripted fake agent where behaviour must be chosen, the demo agent where it is enough.
#include "acp/test/agent_harness.h"
#include "log/log.h"

#include <map>

namespace acp::test {
namespace {

using manager::ConnectionManager;
using ManagerPtr = std::shared_ptr<ConnectionManager>;
using Events = std::vector<std::pair<std::uint64_t, session::PromptEvent>>;

rt::Task<Events> read_turn(connection::PromptEventCursor cursor) {
  Events out;
  while (auto e = co_await cursor.next()) {
    bool done = std::holds_alternative<session::Done>(e->second);
    out.push_back(std::move(*e));
    if (done)
      break;
  }
  co_return out;
}

std::string text_of(const session::PromptEvent& e) {
  const protocol::ContentChunk* chunk = nullptr;
  if (auto* a = std::get_if<session::AgentMessageChunk>(&e))
    chunk = &a->chunk;
  else if (auto* u = std::get_if<session::UserMessageChunk>(&e))
    chunk = &u->chunk;
  if (!chunk)
    return {};
  auto* t = std::get_if<protocol::TextContent>(&chunk->content);
  return t ? t->text : std::string();
}

std::optional<protocol::StopReason> stop_of(const Events& events) {
  if (events.empty())
    return std::nullopt;
  if (auto* d = std::get_if<session::Done>(&events.back().second))
    return d->stop_reason;
  return std::nullopt;
}

std::string error_text(const auto& result) {
  return result ? std::string("ok") : result.error().to_string();
}

// A connected manager with one live session on the given agent.
struct Live {
  ManagerPtr manager;
  connection::Session session;
};

rt::Task<Live>
connect_with_session(registry::install::InstalledAgent agent,
                     manager::ManagerOptions options = AgentHarness::fast_options()) {
  auto manager = ConnectionManager::create(options);
  const std::string id = agent.agent_id;
  auto ok = co_await manager->ensure_connected(id, AgentHarness::resolver_for(std::move(agent)));
  EXPECT_TRUE(ok) << error_text(ok);
  auto session = co_await manager->create_session(id, "/tmp", {});
  EXPECT_TRUE(session) << error_text(session);
  co_return Live{manager, *session};
}

using AcpSessionOps = AgentHarness;

TEST_F(AcpSessionOps, DemoAgentTurnNumbersEventsAndPublishesStartAndEnd) {
  auto [events, published, second_start] =
      run([]() -> rt::Task<std::tuple<Events, std::vector<session::SessionEvent>, std::uint64_t>> {
        auto live = co_await connect_with_session(AgentHarness::demo());
        auto rx = live.session.subscribe_session_events();
        std::vector<protocol::ContentBlock> prompt{text_block("first"), text_block("second")};
        auto cursor = co_await live.manager->send_prompt(live.session.session_id(),
                                                         std::move(prompt), "u-1", "a-1");
        auto events = co_await read_turn(std::move(*cursor));
        std::vector<session::SessionEvent> published;
        while (auto r = rx.try_recv())
          published.push_back(r->second);
        auto again =
            co_await live.manager->send_prompt(live.session.session_id(), {}, "u-2", "a-2");
        (void)co_await read_turn(std::move(*again));
        auto status = live.session.turn_status();
        co_await live.manager->disconnect_all();
        co_return std::tuple{events, published, status.start_seq};
      }());
  ASSERT_GE(events.size(), 4u);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].first, i + 1);
  EXPECT_EQ(text_of(events[0].second), "first");
  EXPECT_EQ(text_of(events[1].second), "second");
  EXPECT_NE(text_of(events[2].second).find("first"), std::string::npos);
  EXPECT_EQ(stop_of(events), protocol::StopReason::EndTurn);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], session::SessionEvent(session::TurnStarted{1}));
  EXPECT_EQ(published[1],
            session::SessionEvent(session::TurnDone{events.size(), protocol::StopReason::EndTurn}));
  EXPECT_EQ(second_start, events.size() + 1);
}

TEST_F(AcpSessionOps, LongReplyEndsWithDoneAfterEveryUpdate) {
  // The answer follows a burst of updates; the closing event must still come last.
  Json updates = Json::array();
  for (int i = 0; i < 300; ++i)
    updates.push_back(text_chunk("agent_message_chunk", "w" + std::to_string(i)));
  auto agent = fake({{"session/prompt", {{"updates", updates}}}});
  auto events = run([](registry::install::InstalledAgent agent) -> rt::Task<Events> {
    auto live = co_await connect_with_session(agent);
    auto cursor = co_await live.manager->send_prompt(live.session.session_id(), {}, "u", "a");
    auto events = co_await read_turn(std::move(*cursor));
    co_await live.manager->disconnect_all();
    co_return events;
  }(agent));
  // Chunks the reader had not taken yet come together; every one is there, in order.
  std::string text;
  std::string expected;
  for (int i = 0; i < 300; ++i)
    expected += "w" + std::to_string(i);
  for (const auto& [n, e] : events)
    text += text_of(e);
  EXPECT_EQ(text, expected);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, 301u);
  EXPECT_EQ(stop_of(events), protocol::StopReason::EndTurn);
}

TEST_F(AcpSessionOps, ErrorAnswerToPromptEndsTheTurnCancelled) {
  auto capture = logging::capture_for_tests("warn");
  auto agent = fake({{"session/prompt",
                      {{"updates", {text_chunk("agent_message_chunk", "x")}},
                       {"error", {{"code", -32603}, {"message", "Internal error"}}}}}});
  std::string sid;
  auto events =
      run([](registry::install::InstalledAgent agent, std::string* sid) -> rt::Task<Events> {
        auto live = co_await connect_with_session(agent);
        *sid = live.session.session_id();
        auto cursor = co_await live.manager->send_prompt(live.session.session_id(), {}, "u", "a");
        auto events = co_await read_turn(std::move(*cursor));
        co_await live.manager->disconnect_all();
        co_return events;
      }(agent, &sid));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(stop_of(events), protocol::StopReason::Cancelled);
  bool logged = false;
  for (const auto& e : capture->events())
    if (e.message == "prompt request failed; ending turn") {
      logged = true;
      EXPECT_NE(e.field("session_id").find(sid), std::string::npos);
      EXPECT_NE(e.field("error").find("Internal error"), std::string::npos);
    }
  EXPECT_TRUE(logged);
}

TEST_F(AcpSessionOps, ResumeAndLoadTable) {
  struct Case {
    const char* name;
    Json script;
    bool load; // else resume
    const char* expected;
    std::size_t requests_sent;
  };
  const Json none = Json::object();
  const Json resume_caps = {
      {"result",
       {{"protocolVersion", 1},
        {"agentCapabilities",
         {{"loadSession", true}, {"sessionCapabilities", {{"resume", Json::object()}}}}}}}};
  auto with = [&](const char* method, Json reply) {
    return Json{{"initialize", resume_caps}, {method, std::move(reply)}};
  };
  const Case cases[] = {
      {"resume unsupported",
       {{"initialize", {{"result", {{"protocolVersion", 1}}}}}},
       false,
       "agent does not support capability: session/resume",
       0},
      {"load unsupported",
       {{"initialize", {{"result", {{"protocolVersion", 1}}}}}},
       true,
       "agent does not support capability: session/load",
       0},
      {"resume ok", with("session/resume", none), false, "ok", 1},
      {"load ok", with("session/load", none), true, "ok", 1},
      {"resume gone", with("session/resume", {{"error", {{"code", -32002}, {"message", "gone"}}}}),
       false, "session not found: stored-1", 1},
      {"load gone", with("session/load", {{"error", {{"code", -32002}, {"message", "gone"}}}}),
       true, "session not found: stored-1", 1},
      {"load internal error",
       with("session/load", {{"error", {{"code", -32603}, {"message", "Internal error"}}}}), true,
       "ACP protocol error: Internal error", 1},
      {"resume silent", with("session/resume", {{"silent", true}}), false,
       "agent request timed out: session/resume", 1},
      {"load silent", with("session/load", {{"silent", true}}), true,
       "agent request timed out: session/load", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_path());
    auto agent = fake(c.script);
    auto [outcome, indexed] = run([](registry::install::InstalledAgent agent,
                                     bool load) -> rt::Task<std::pair<std::string, bool>> {
      auto manager = ConnectionManager::create(AgentHarness::fast_options());
      (void)co_await manager->ensure_connected("fake", resolver_for(agent));
      // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
      connection::AcpResult<connection::Session> r =
          std::unexpected(error::AcpError::prompt_cancelled());
      if (load)
        r = co_await manager->load_session("fake", "stored-1", "/tmp");
      else
        r = co_await manager->resume_session("fake", "stored-1", "/tmp");
      auto entry = co_await manager->session_entry("stored-1");
      co_await manager->disconnect_all();
      co_return std::pair{error_text(r), entry.has_value()};
    }(agent, c.load));
    EXPECT_EQ(outcome.substr(0, std::string(c.expected).size()), c.expected);
    EXPECT_EQ(indexed, std::string(c.expected) == "ok");
    EXPECT_EQ(received(c.load ? "session/load" : "session/resume").size(), c.requests_sent);
  }
  // What a resume and a load carry.
  EXPECT_FALSE(received("session/load").empty() && received("session/resume").empty());
}

TEST_F(AcpSessionOps, RestoringALiveSessionSendsNothingAndReturnsIt) {
  auto agent = fake(
      {{"initialize",
        {{"result",
          {{"protocolVersion", 1},
           {"agentCapabilities",
            {{"loadSession", true}, {"sessionCapabilities", {{"resume", Json::object()}}}}}}}}}});
  auto same = run([](registry::install::InstalledAgent agent) -> rt::Task<std::pair<bool, bool>> {
    auto live = co_await connect_with_session(agent);
    auto resumed = co_await live.manager->resume_session("fake", live.session.session_id(), "/x");
    auto loaded = co_await live.manager->load_session("fake", live.session.session_id(), "/x");
    co_await live.manager->disconnect_all();
    co_return std::pair{resumed && resumed->same_as(live.session),
                        loaded && loaded->same_as(live.session)};
  }(agent));
  EXPECT_TRUE(same.first);
  EXPECT_TRUE(same.second);
  EXPECT_TRUE(received("session/resume").empty());
  EXPECT_TRUE(received("session/load").empty());
}

TEST_F(AcpSessionOps, LoadDrainsReplayedUpdatesWithoutPublishingThem) {
  auto capture = logging::capture_for_tests("debug");
  Json replay = Json::array();
  for (int i = 0; i < 30; ++i)
    replay.push_back(i % 2 ? text_chunk("user_message_chunk", "old")
                           : Json{{"sessionUpdate", "session_info_update"}, {"title", "old"}});
  auto agent = fake(
      {{"initialize",
        {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
       {"session/load", {{"updates", replay}, {"update_delay_ms", 2}}}});
  auto [latest, buffered, title] =
      run([](registry::install::InstalledAgent agent)
              -> rt::Task<std::tuple<std::uint64_t, std::uint64_t, std::optional<std::string>>> {
        // The replay takes its time on a loaded machine: the restore's usual test limit (300 ms)
        // would end it early.
        auto options = AgentHarness::fast_options();
        options.restore.restore_timeout = 30s;
        auto manager = ConnectionManager::create(options);
        (void)co_await manager->ensure_connected("fake", resolver_for(agent));
        auto session = co_await manager->load_session("fake", "stored-2", "/tmp");
        if (!session) {
          ADD_FAILURE() << session.error().to_string();
          co_await manager->disconnect_all();
          co_return std::tuple{~0ull, ~0ull, std::optional<std::string>{}};
        }
        co_await rt::sleep(50ms);
        auto backlog = session->session_event_backlog(0);
        auto status = session->turn_status();
        auto info = session->info();
        co_await manager->disconnect_all();
        co_return std::tuple{
            std::get<connection::SessionEventBacklog::Unavailable>(backlog.answer).latest_seq,
            status.event_count, info.title};
      }(agent));
  EXPECT_EQ(latest, 0u);
  EXPECT_EQ(buffered, 0u);
  EXPECT_FALSE(title);
  bool logged = false;
  for (const auto& e : capture->events())
    if (e.message == "drained replayed session/load updates") {
      logged = true;
      EXPECT_EQ(e.field("replay_updates"), "30");
    }
  EXPECT_TRUE(logged);
}

TEST_F(AcpSessionOps, NewSessionSendsOnlyWhatItShould) {
  auto agent = fake(Json::object());
  run([](registry::install::InstalledAgent agent) -> rt::Task<int> {
    auto manager = ConnectionManager::create(AgentHarness::fast_options());
    (void)co_await manager->ensure_connected("fake", resolver_for(agent));
    std::vector<std::string> none;
    std::vector<std::string> extra{"/c", "/d"};
    (void)co_await manager->create_session("fake", "/a", std::move(none));
    (void)co_await manager->create_session("fake", "/b", std::move(extra));
    co_await manager->disconnect_all();
    co_return 0;
  }(agent));
  auto sent = received("session/new");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"cwd", "/a"}, {"mcpServers", Json::array()}}));
  EXPECT_EQ(sent[1], (Json{{"cwd", "/b"},
                           {"mcpServers", Json::array()},
                           {"additionalDirectories", {"/c", "/d"}}}));
}

Json option_list() {
  return Json::array(
      {{{"id", "model"},
        {"name", "Model"},
        {"type", "select"},
        {"currentValue", "fast"},
        {"options",
         {{{"group", "g"},
           {"name", "G"},
           {"options",
            {{{"value", "fast"}, {"name", "Fast"}}, {{"value", "deep"}, {"name", "Deep"}}}}}}}},
       {{"id", "flag"}, {"name", "Flag"}, {"type", "boolean"}, {"currentValue", false}}});
}

TEST_F(AcpSessionOps, ModesOptionsAuthAndCloseTable) {
  Json script = {
      {"initialize",
       {{"result",
         {{"protocolVersion", 1},
          {"agentCapabilities", Json::object()},
          {"authMethods", {{{"id", "login"}, {"name", "Log in"}}}}}}}},
      {"session/new",
       {{"result",
         {{"sessionId", "s-opts"},
          {"modes",
           {{"currentModeId", "ask"},
            {"availableModes",
             {{{"id", "ask"}, {"name", "Ask"}}, {{"id", "code"}, {"name", "Code"}}}}}},
          {"configOptions", option_list()}}}}},
      {"session/set_config_option", {{"result", {{"configOptions", Json::array()}}}}},
  };
  auto agent = fake(script);
  struct Step {
    const char* name;
    std::function<rt::Task<std::string>(const ManagerPtr&)> action;
    const char* expected;
    const char* method; // what must (or must not) reach the agent
    std::size_t sent;
  };
  const std::vector<Step> steps = {
      {"mode not offered",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->set_mode("s-opts", "plan"));
       },
       "agent does not support capability: session/set_mode", "session/set_mode", 0},
      {"mode offered",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->set_mode("s-opts", "code"));
       },
       "ok", "session/set_mode", 1},
      {"value not offered",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->set_config_option("s-opts", "model", "huge"));
       },
       "agent does not support capability: session/set_config_option", "session/set_config_option",
       0},
      {"boolean option",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->set_config_option("s-opts", "flag", "true"));
       },
       "agent does not support capability: session/set_config_option", "session/set_config_option",
       0},
      {"value inside a group",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->set_config_option("s-opts", "model", "deep"));
       },
       "ok", "session/set_config_option", 1},
      {"auth method not advertised",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->authenticate("fake", "token"));
       },
       "agent does not support capability: authenticate", "authenticate", 0},
      {"auth method advertised",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->authenticate("fake", "login"));
       },
       "ok", "authenticate", 1},
      {"close without the capability removes locally",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         auto r = co_await m->delete_session("s-opts");
         auto again = co_await m->get_session("s-opts");
         co_return error_text(r) + (again ? " still live" : "");
       },
       "ok", "session/close", 0},
      {"unknown session",
       [](const ManagerPtr& m) -> rt::Task<std::string> {
         co_return error_text(co_await m->set_mode("s-opts", "code"));
       },
       "session not found: s-opts", "session/set_mode", 1},
  };
  auto [outcomes, info, option_event] = run(
      [](registry::install::InstalledAgent agent, const std::vector<Step>* steps, AgentHarness* h)
          -> rt::Task<std::tuple<std::vector<std::pair<std::string, std::vector<std::size_t>>>,
                                 session::SessionInfo, std::optional<session::SessionEvent>>> {
        auto live = co_await connect_with_session(agent);
        auto rx = live.session.subscribe_session_events();
        std::vector<std::pair<std::string, std::vector<std::size_t>>> outcomes;
        session::SessionInfo info;
        for (const auto& step : *steps) {
          if (std::string(step.name) == "close without the capability removes locally")
            info = live.session.info();
          auto text = co_await step.action(live.manager);
          outcomes.push_back({text, {h->received(step.method).size()}});
        }
        std::optional<session::SessionEvent> event;
        if (auto r = rx.try_recv())
          event = r->second;
        co_await live.manager->disconnect_all();
        co_return std::tuple{outcomes, info, event};
      }(agent, &steps, this));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(outcomes[i].first, steps[i].expected);
    EXPECT_EQ(outcomes[i].second[0], steps[i].sent);
  }
  ASSERT_TRUE(info.modes);
  EXPECT_EQ(info.modes->current_mode_id, "code");
  ASSERT_EQ(info.config_options.size(), 2u);
  EXPECT_EQ(std::get<protocol::SessionConfigSelect>(info.config_options[0].kind).current_value,
            "deep");
  ASSERT_TRUE(option_event);
  EXPECT_EQ(std::get<session::ConfigOptionUpdate>(*option_event).config_options,
            info.config_options);
  EXPECT_EQ(received("session/set_config_option")[0],
            (Json{{"sessionId", "s-opts"}, {"configId", "model"}, {"value", "deep"}}));
}

TEST_F(AcpSessionOps, CloseAnsweredWithAnErrorKeepsTheSessionRegistered) {
  auto agent =
      fake({{"initialize",
             {{"result",
               {{"protocolVersion", 1},
                {"agentCapabilities", {{"sessionCapabilities", {{"close", Json::object()}}}}}}}}},
            {"session/close", {{"error", {{"code", -32603}, {"message", "Internal error"}}}}}});
  auto [result, indexed, on_connection] = run(
      [](registry::install::InstalledAgent agent) -> rt::Task<std::tuple<std::string, bool, bool>> {
        auto live = co_await connect_with_session(agent);
        const auto sid = live.session.session_id();
        auto r = co_await live.manager->delete_session(sid);
        auto entry = co_await live.manager->session_entry(sid);
        auto conn = live.manager->live_connection("fake");
        bool still = conn && (*conn)->get_session(sid).has_value();
        co_await live.manager->disconnect_all();
        co_return std::tuple{error_text(r), entry.has_value(), still};
      }(agent));
  EXPECT_EQ(result, "ACP protocol error: Internal error");
  EXPECT_FALSE(indexed);
  EXPECT_TRUE(on_connection);
  EXPECT_EQ(received("session/close").size(), 1u);
}

TEST_F(AcpSessionOps, ReaderOfAReplacedSessionLeavesTheNewOneAlone) {
  auto agent = fake(Json::object());
  bool kept = run([](registry::install::InstalledAgent agent) -> rt::Task<bool> {
    auto live = co_await connect_with_session(agent);
    auto conn = *live.manager->live_connection("fake");
    const auto sid = live.session.session_id();
    // Registering the id again replaces the routing of the agent's messages: the old reader's
    // stream ends and it finishes, while the new session must stay.
    auto stream = conn->connection.open_session(sid);
    auto fresh = conn->register_active_session(sid, "/tmp", {}, std::move(*stream), std::nullopt);
    co_await rt::sleep(30ms);
    auto now = conn->get_session(sid);
    auto fresh_cursor = fresh.prompt_cursor(0);
    bool ok = now && now->same_as(fresh) && !fresh_cursor.try_next();
    co_await live.manager->disconnect_all();
    co_return ok;
  }(agent));
  EXPECT_TRUE(kept);
}

// ---- permission requests ------------------------------------------------------------------------

Json permission(const std::string& tool) {
  return {{"toolCall", {{"toolCallId", tool}}},
          {"options",
           {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
            {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}}}};
}

protocol::RequestPermissionResponse pick(std::string option) {
  return {.outcome = protocol::PermissionSelected{.option_id = std::move(option)}};
}

struct PermissionOutcome {
  Events events;
  std::vector<std::uint64_t> resolved;
  std::map<std::string, std::uint64_t> ids; // tool call -> permission id
};

using AcpSessionPermissionFlow = AgentHarness;

TEST_F(AcpSessionPermissionFlow, TwoPendingAnsweredInReverseOrder) {
  auto agent = fake({{"session/prompt", {{"permissions", {permission("t0"), permission("t1")}}}}});
  auto out = run([](registry::install::InstalledAgent agent) -> rt::Task<PermissionOutcome> {
    PermissionOutcome o;
    auto live = co_await connect_with_session(agent);
    auto rx = live.session.subscribe_session_events();
    auto cursor = co_await live.manager->send_prompt(live.session.session_id(), {}, "u", "a");
    while (o.ids.size() < 2) {
      auto e = co_await cursor->next();
      if (auto* p = std::get_if<session::PermissionRequest>(&e->second))
        o.ids[p->request.tool_call.tool_call_id] = p->permission_id;
      o.events.push_back(std::move(*e));
    }
    // The later request is answered first; each answer reaches its own request.
    EXPECT_TRUE(live.session.respond_permission(o.ids["t1"], pick("deny")));
    EXPECT_TRUE(live.session.respond_permission(o.ids["t0"], pick("allow")));
    auto rest = co_await read_turn(std::move(*cursor));
    o.events.insert(o.events.end(), rest.begin(), rest.end());
    while (auto r = rx.try_recv())
      if (auto* p = std::get_if<session::PermissionResolved>(&r->second))
        o.resolved.push_back(p->permission_id);
    co_await live.manager->disconnect_all();
    co_return o;
  }(agent));
  const auto& events = out.events;
  ASSERT_EQ(out.ids.size(), 2u);
  EXPECT_NE(out.ids["t0"], out.ids["t1"]);
  EXPECT_EQ(out.resolved, (std::vector<std::uint64_t>{out.ids["t1"], out.ids["t0"]}));
  std::string texts; // the two reports may come as one chunk
  for (const auto& [n, e] : events)
    texts += text_of(e);
  EXPECT_EQ(texts, "permission 0: allowpermission 1: deny");
}

TEST_F(AcpSessionPermissionFlow, AnswerVersusDeadlineTable) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds answer_after; // negative: never
    const char* agent_sees;
    const char* respond_result;
  };
  const Case cases[] = {
      {"answer well before the deadline", 2000ms, 0ms, "permission 0: allow", "ok"},
      {"no answer", 40ms, -1ms, "permission 0: cancelled", ""},
      // (Each case's session is "fake-1" again, so its permission ids keep counting.)
      {"answer after the deadline", 40ms, 150ms, "permission 0: cancelled",
       "session not found: permission responder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::capture_for_tests("warn");
    auto agent = fake({{"session/prompt", {{"permissions", {permission("t")}}}}});
    auto options = fast_options();
    options.spawn.permission_timeout = c.limit;
    auto [texts, respond, resolved] =
        run([](registry::install::InstalledAgent agent, manager::ManagerOptions options,
               std::chrono::milliseconds answer_after)
                -> rt::Task<std::tuple<std::vector<std::string>, std::string, std::size_t>> {
          auto live = co_await connect_with_session(agent, options);
          auto rx = live.session.subscribe_session_events();
          auto cursor = co_await live.manager->send_prompt(live.session.session_id(), {}, "u", "a");
          std::string respond;
          std::vector<std::string> texts;
          while (auto e = co_await cursor->next()) {
            if (auto* p = std::get_if<session::PermissionRequest>(&e->second)) {
              if (answer_after.count() >= 0) {
                co_await rt::sleep(answer_after);
                respond =
                    error_text(live.session.respond_permission(p->permission_id, pick("allow")));
              }
            }
            if (auto t = text_of(e->second); !t.empty())
              texts.push_back(t);
            if (std::holds_alternative<session::Done>(e->second))
              break;
          }
          std::size_t resolved = 0;
          while (auto r = rx.try_recv())
            resolved += std::holds_alternative<session::PermissionResolved>(r->second);
          co_await live.manager->disconnect_all();
          co_return std::tuple{texts, respond, resolved};
        }(agent, options, c.answer_after));
    EXPECT_EQ(texts, (std::vector<std::string>{c.agent_sees}));
    EXPECT_EQ(respond.substr(0, std::string(c.respond_result).size()), c.respond_result) << respond;
    EXPECT_EQ(resolved, 1u); // exactly one resolution, whoever wins
    bool warned = std::string(c.agent_sees).ends_with("cancelled");
    EXPECT_EQ(capture->contains("permission request timed out; cancelling"), warned);
    std::filesystem::remove(record_path());
  }
}

TEST_F(AcpSessionPermissionFlow, CancellingTheTurnLeavesTheRequestPending) {
  auto agent = fake({{"session/prompt", {{"permissions", {permission("t")}}}}});
  auto [texts, pending_after_cancel] =
      run([](registry::install::InstalledAgent agent)
              -> rt::Task<std::pair<std::vector<std::string>, std::size_t>> {
        auto live = co_await connect_with_session(agent);
        auto cursor = co_await live.manager->send_prompt(live.session.session_id(), {}, "u", "a");
        std::vector<std::string> texts;
        std::size_t pending = 0;
        while (auto e = co_await cursor->next()) {
          if (auto* p = std::get_if<session::PermissionRequest>(&e->second)) {
            auto conn = *live.manager->live_connection("fake");
            EXPECT_TRUE(conn->cancel_prompt(live.session.session_id()));
            co_await rt::sleep(20ms);
            pending = live.session.pending_permission_count();
            EXPECT_TRUE(live.session.respond_permission(p->permission_id, pick("allow")));
          }
          if (auto t = text_of(e->second); !t.empty())
            texts.push_back(t);
          if (std::holds_alternative<session::Done>(e->second))
            break;
        }
        co_await live.manager->disconnect_all();
        co_return std::pair{texts, pending};
      }(agent));
  EXPECT_EQ(pending_after_cancel, 1u);
  EXPECT_EQ(texts, (std::vector<std::string>{"permission 0: allow"}));
  ASSERT_EQ(received("session/cancel").size(), 1u);
  EXPECT_EQ(received("session/cancel")[0], (Json{{"sessionId", "fake-1"}}));
}

TEST_F(AcpSessionPermissionFlow, DeletingDuringATurnCancelsItAndEndsTheSessionsEvents) {
  auto agent = fake({{"session/prompt", {{"permissions", {permission("t")}}}}});
  auto [events, closed, pending, registered] =
      run([](registry::install::InstalledAgent agent)
              -> rt::Task<std::tuple<Events, bool, std::size_t, bool>> {
        auto live = co_await connect_with_session(agent);
        const auto sid = live.session.session_id();
        auto rx = live.session.subscribe_session_events();
        auto cursor = co_await live.manager->send_prompt(sid, {}, "u", "a");
        Events events;
        while (auto e = co_await cursor->next()) {
          const bool asked = std::holds_alternative<session::PermissionRequest>(e->second);
          events.push_back(std::move(*e));
          if (asked)
            break;
        }
        auto deleted = co_await live.manager->delete_session(sid);
        EXPECT_TRUE(deleted) << error_text(deleted);
        // The rest of the turn, then the cursor's end (bounded: before the fix it waits on).
        for (;;) {
          auto e = co_await rt::timeout(5s, cursor->next());
          if (!e || !*e)
            break;
          events.push_back(std::move(**e));
        }
        // The session's events close although this test still holds the session.
        bool closed = false;
        for (;;) {
          auto r = co_await rt::timeout(5s, rx.recv());
          if (!r)
            break;
          if (!*r) {
            closed = r->error().kind == rt::RecvErrorKind::Closed;
            break;
          }
        }
        auto conn = *live.manager->live_connection("fake");
        const bool registered = conn->get_session(sid).has_value();
        const std::size_t pending = live.session.pending_permission_count();
        co_await live.manager->disconnect_all();
        co_return std::tuple{std::move(events), closed, pending, registered};
      }(agent));
  EXPECT_EQ(stop_of(events), protocol::StopReason::Cancelled);
  EXPECT_TRUE(closed);
  EXPECT_EQ(pending, 0u);
  EXPECT_FALSE(registered);
  ASSERT_EQ(received("session/cancel").size(), 1u);
  EXPECT_EQ(received("session/cancel")[0], (Json{{"sessionId", "fake-1"}}));
}

TEST_F(AcpSessionPermissionFlow, RequestForAnUnknownSessionIsCancelledAtOnce) {
  Json p = permission("t");
  p["sessionId"] = "never-registered";
  auto agent = fake({{"session/prompt", {{"permissions", {p}}}}});
  auto events = run([](registry::install::InstalledAgent agent) -> rt::Task<Events> {
    auto live = co_await connect_with_session(agent);
    auto cursor = co_await live.manager->send_prompt(live.session.session_id(), {}, "u", "a");
    auto events = co_await read_turn(std::move(*cursor));
    co_await live.manager->disconnect_all();
    co_return events;
  }(agent));
  ASSERT_EQ(events.size(), 2u); // no permission event, just the report and the end
  EXPECT_EQ(text_of(events[0].second), "permission 0: cancelled");
}

} // namespace
} // namespace acp::test
