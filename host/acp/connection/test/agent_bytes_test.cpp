// What an agent can make the server keep, against the scripted fake agent: every field of every
// message kind it sends held to the table of bounds, a load's replay dropped as it arrives however
// long it is, and an agent past its byte budget cut off while the others go on.
#include "acp/protocol/byte_budget.h"
#include "acp/session/sizes.h"
#include "acp/test/agent_harness.h"
#include "log/log.h"

namespace acp::test {
namespace {

using manager::ConnectionManager;

// Each field is sent this many times longer than its bound.
constexpr std::size_t kOver = 100;

session::FieldBounds small_bounds() {
  return {.identifier = 16,
          .session_id = 32,
          .name = 16,
          .title = 16,
          .line = 32,
          .content = 64,
          .opaque = 32,
          .tool_io = 64};
}

std::string over(std::size_t bound) {
  return std::string(bound * kOver, 'x');
}

Json over_json(std::size_t bound) {
  return {{"k", over(bound)}};
}

// The longest string (or key) anywhere in the value.
std::size_t longest_string(const Json& value) {
  std::size_t longest = 0;
  if (value.is_string())
    return value.get_ref<const std::string&>().size();
  if (value.is_object())
    for (const auto& [key, member] : value.items())
      longest = std::max({longest, key.size(), longest_string(member)});
  if (value.is_array())
    for (const auto& element : value)
      longest = std::max(longest, longest_string(element));
  return longest;
}

Json kept_form(const session::PromptEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, session::PermissionRequest>)
          return protocol::to_value(e.request);
        else if constexpr (std::is_same_v<E, session::Done>)
          return Json();
        else
          return protocol::to_value(protocol::SessionUpdate{e});
      },
      event);
}

Json kept_form(const session::SessionEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, session::SessionInfoUpdate> ||
                      std::is_same_v<E, session::ConfigOptionUpdate> ||
                      std::is_same_v<E, session::CurrentModeUpdate> ||
                      std::is_same_v<E, session::AvailableCommandsUpdate>)
          return protocol::to_value(protocol::SessionUpdate{e});
        else
          return Json();
      },
      event);
}

// Every update kind and every field of it, each far past its bound; plus the updates whose
// identifier does not fit, which are dropped whole.
Json oversized_updates(const session::FieldBounds& b) {
  const Json meta = over_json(b.opaque);
  auto chunk = [&](const std::string& kind) {
    return Json{{"sessionUpdate", kind},
                {"content",
                 {{"type", "text"},
                  {"text", over(b.content)},
                  {"annotations", over_json(b.opaque)},
                  {"_meta", meta}}},
                {"_meta", meta}};
  };
  const Json tool_content = Json::array(
      {{{"type", "content"}, {"content", {{"type", "text"}, {"text", over(b.content)}}}},
       {{"type", "diff"}, {"path", "a"}, {"newText", over(b.content)}},
       {{"type", "diff"}, {"path", over(b.line)}, {"newText", "n"}},
       {{"type", "terminal"}, {"terminalId", over(b.identifier)}},
       {{"type", "future_kind"}, {"blob", over(b.tool_io)}}});
  auto tool = [&](const std::string& kind, const std::string& id) {
    return Json{{"sessionUpdate", kind},
                {"toolCallId", id},
                {"title", over(b.line)},
                {"kind", over(b.identifier)},
                {"status", over(b.identifier)},
                {"content", tool_content},
                {"locations", {{{"path", over(b.line)}}, {{"path", "kept"}, {"_meta", meta}}}},
                {"rawInput", over_json(b.tool_io)},
                {"rawOutput", over_json(b.tool_io)},
                {"_meta", meta}};
  };
  Json options = Json::array({{{"id", "o"},
                               {"name", over(session::kMaxIdBytes)},
                               {"description", over(session::kMaxTextBytes)},
                               {"category", over(session::kMaxTextBytes)},
                               {"type", "select"},
                               {"currentValue", "v"},
                               {"options",
                                {{{"value", "v"},
                                  {"name", over(session::kMaxIdBytes)},
                                  {"description", over(session::kMaxTextBytes)},
                                  {"_meta", meta}}}},
                               {"_meta", meta}}});
  Json updates = Json::array();
  for (const char* kind : {"user_message_chunk", "agent_message_chunk", "agent_thought_chunk"})
    updates.push_back(chunk(kind));
  Json id_chunk = text_chunk("agent_message_chunk", "t");
  id_chunk["messageId"] = over(b.identifier);
  updates.push_back(id_chunk);
  Json image = {{"sessionUpdate", "agent_message_chunk"}};
  image["content"] = {{"type", "image"}, {"data", over(b.content)}, {"mimeType", "image/png"}};
  updates.push_back(image);
  Json resource = {{"sessionUpdate", "agent_message_chunk"}};
  resource["content"] = {{"type", "resource"}};
  resource["content"]["resource"] = {{"uri", "a"}, {"text", over(b.content)}};
  updates.push_back(resource);
  updates.push_back(tool("tool_call", "t1"));
  updates.push_back(tool("tool_call_update", "t1"));
  updates.push_back(tool("tool_call", over(b.identifier)));
  updates.push_back(tool("tool_call_update", over(b.identifier)));
  Json plan = {{"sessionUpdate", "plan"}, {"_meta", meta}};
  plan["entries"] = Json::array();
  plan["entries"].push_back(
      {{"content", over(b.line)}, {"priority", "high"}, {"status", "pending"}, {"_meta", meta}});
  plan["entries"].push_back({{"content", "c"}, {"priority", over(b.identifier)}, {"status", "p"}});
  updates.push_back(plan);
  Json commands = {{"sessionUpdate", "available_commands_update"}, {"_meta", meta}};
  commands["availableCommands"] = Json::array();
  Json command = {{"name", "c"}, {"description", over(session::kMaxTextBytes)}, {"_meta", meta}};
  command["input"] = {{"hint", over(session::kMaxTextBytes)}, {"extra", over(b.opaque)}};
  commands["availableCommands"].push_back(command);
  commands["availableCommands"].push_back(
      {{"name", over(session::kMaxIdBytes)}, {"description", "dropped"}});
  updates.push_back(commands);
  updates.push_back(
      {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "m2"}, {"_meta", meta}});
  updates.push_back(
      {{"sessionUpdate", "current_mode_update"}, {"currentModeId", over(b.identifier)}});
  updates.push_back(
      {{"sessionUpdate", "config_option_update"}, {"configOptions", options}, {"_meta", meta}});
  updates.push_back({{"sessionUpdate", "session_info_update"},
                     {"title", over(b.title)},
                     {"updatedAt", over(b.identifier)},
                     {"_meta", meta}});
  updates.push_back(
      {{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}, {"extra", over(b.opaque)}});
  updates.push_back({{"sessionUpdate", "future_update"}, {"extra", over(b.opaque)}});
  return updates;
}

using AgentBytes = AgentHarness;

// Every message kind the server takes from an agent (each update kind, the answers to
// session/new and session/prompt, the permission request) with each field far past its bound:
// nothing kept (the session's info and lists, its events, its turn) holds a value past the
// table, and what the agent costs stays within its budget.
TEST_F(AgentBytes, EveryFieldOfEveryMessageKindIsHeldToTheTable) {
  const auto b = small_bounds();
  const Json meta = over_json(b.opaque);
  const Json new_session = {{"sessionId", "s1"},
                            {"modes",
                             {{"currentModeId", "m1"},
                              {"availableModes",
                               {{{"id", "m1"},
                                 {"name", over(session::kMaxIdBytes)},
                                 {"description", over(session::kMaxTextBytes)},
                                 {"_meta", meta}},
                                {{"id", "m2"}, {"name", "two"}}}},
                              {"_meta", meta}}},
                            {"configOptions",
                             {{{"id", "o0"},
                               {"name", "n"},
                               {"type", "select"},
                               {"currentValue", "v"},
                               {"options", {{{"value", "v"}, {"name", "n"}, {"_meta", meta}}}},
                               {"_meta", meta}}}},
                            {"_meta", meta}};
  const Json permission = {
      {"toolCall",
       {{"toolCallId", "t2"}, {"title", over(b.line)}, {"rawInput", over_json(b.tool_io)}}},
      {"options",
       {{{"optionId", "allow"}, {"name", over(b.name)}, {"kind", "allow_once"}, {"_meta", meta}},
        {{"optionId", over(b.identifier)}, {"name", "n"}, {"kind", "allow_once"}}}},
      {"_meta", meta}};
  auto agent =
      fake({{"session/new", {{"result", new_session}}},
            {"session/prompt",
             {{"updates", oversized_updates(b)},
              {"permissions", {permission}},
              {"result", {{"stopReason", "end_turn"}, {"usage", meta}, {"_meta", meta}}}}}});
  constexpr std::size_t kBudget = 8 << 20;
  auto options = fast_options();
  options.spawn.field_bounds = b;
  options.spawn.max_agent_bytes = kBudget;
  options.spawn.total_budget = protocol::ByteBudget::create(2 * kBudget);

  struct Kept {
    std::vector<Json> values;
    std::size_t budget_held = 0;
    std::optional<std::string> mode;
    std::vector<std::string> tool_ids;
    std::size_t permission_options = 0;
  };
  auto kept = run([](registry::install::InstalledAgent agent,
                     manager::ManagerOptions options) -> rt::Task<Kept> {
    Kept out;
    auto manager = ConnectionManager::create(options);
    (void)co_await manager->ensure_connected("fake", resolver_for(agent));
    auto session = co_await manager->create_session("fake", "/tmp", {});
    if (!session) {
      ADD_FAILURE() << session.error().to_string();
      co_return out;
    }
    auto connection = manager->live_connection("fake");
    std::vector<protocol::ContentBlock> prompt_u_1{text_block("hi")};
    auto cursor =
        co_await manager->send_prompt(session->session_id(), std::move(prompt_u_1), "u-1", "a-1");
    if (!cursor) {
      ADD_FAILURE() << cursor.error().to_string();
      co_return out;
    }
    while (auto event = co_await cursor->next()) {
      if (auto* asked = std::get_if<session::PermissionRequest>(&event->second)) {
        out.permission_options = asked->request.options.size();
        (void)session->respond_permission(
            asked->permission_id,
            {.outcome = protocol::PermissionSelected{.option_id = "allow"}, .meta = {}});
      }
      if (auto* call = std::get_if<session::ToolCall>(&event->second))
        out.tool_ids.push_back(call->tool_call_id);
      if (auto* call = std::get_if<session::ToolCallUpdate>(&event->second))
        out.tool_ids.push_back(call->tool_call_id);
      out.values.push_back(kept_form(event->second));
      if (std::holds_alternative<session::Done>(event->second))
        break;
    }
    // The turn as the session holds it, read again from its start.
    auto again = session->prompt_cursor(0);
    while (auto event = again.try_next())
      out.values.push_back(kept_form(event->second));
    auto backlog = session->session_event_backlog(1);
    if (auto* events = std::get_if<connection::SessionEventBacklog::Events>(&backlog.answer))
      for (const auto& entry : events->events)
        out.values.push_back(kept_form(entry.second));
    auto info = session->info();
    if (info.modes) {
      out.values.push_back(protocol::to_value(*info.modes));
      out.mode = info.modes->current_mode_id;
    }
    for (const auto& option : info.config_options)
      out.values.push_back(protocol::to_value(option));
    for (const auto& command : info.available_commands)
      out.values.push_back(protocol::to_value(command));
    out.values.push_back(Json(info.title.value_or("")));
    if (connection)
      out.budget_held = (*connection)->budget->held();
    co_await manager->disconnect_all();
    co_return out;
  }(agent, options));

  // The longest value any kind may keep: a description (1 KiB); every field was sent at least
  // 1,600 bytes long.
  std::size_t longest = 0;
  for (const auto& value : kept.values)
    longest = std::max(longest, longest_string(value));
  EXPECT_LE(longest, session::kMaxTextBytes);
  EXPECT_GT(kept.values.size(), 20u);
  EXPECT_LE(kept.budget_held, kBudget);
  EXPECT_GT(kept.budget_held, 0u);
  // Updates whose identifier did not fit never arrived; the others did.
  EXPECT_EQ(kept.mode, "m2");
  EXPECT_EQ(kept.tool_ids, (std::vector<std::string>{"t1", "t1"}));
  EXPECT_EQ(kept.permission_options, 1u);
}

// A load whose agent replays its history before answering: the replay is dropped as it arrives,
// so however far it goes past what the server keeps for an agent (here 10 times its budget and
// 20 times what may wait for a session), the agent is not cut off and nothing of it is held.
TEST_F(AgentBytes, ALoadReplayingFarMoreThanTheBudgetIsDroppedAsItArrives) {
  auto capture = logging::capture_for_tests("debug");
  constexpr std::size_t kBudget = 2 << 20;
  constexpr std::uint64_t kUpdates = 320;
  auto agent = fake(
      {{"initialize",
        {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
       {"session/load",
        {{"flood",
          {{"update", text_chunk("agent_message_chunk", std::string(64 * 1024, 'r'))},
           {"times", kUpdates}}}}}});
  auto options = fast_options();
  options.restore.restore_timeout = 60s;
  options.spawn.max_agent_bytes = kBudget;
  options.spawn.max_session_queue_bytes = kBudget / 2;
  auto total = protocol::ByteBudget::create(2 * kBudget);
  options.spawn.total_budget = total;
  struct Outcome {
    std::string load = "not run";
    bool connected = false;
    std::uint64_t turn_events = ~0ull;
  };
  auto outcome = run([](registry::install::InstalledAgent agent,
                        manager::ManagerOptions options) -> rt::Task<Outcome> {
    Outcome out;
    auto manager = ConnectionManager::create(options);
    (void)co_await manager->ensure_connected("fake", resolver_for(agent));
    auto session = co_await manager->load_session("fake", "stored-1", "/tmp");
    out.load = session ? "ok" : session.error().to_string();
    out.connected = manager->is_connected("fake");
    if (session)
      out.turn_events = session->turn_status().event_count;
    co_await manager->disconnect_all();
    co_return out;
  }(agent, options));
  EXPECT_EQ(outcome.load, "ok");
  EXPECT_TRUE(outcome.connected);
  EXPECT_EQ(outcome.turn_events, 0u);
  EXPECT_FALSE(total->exceeded());
  EXPECT_EQ(total->held(), 0u);
  bool logged = false;
  for (const auto& e : capture->events())
    if (e.message == "drained replayed session/load updates") {
      logged = true;
      EXPECT_EQ(e.field("replay_updates"), std::to_string(kUpdates));
    }
  EXPECT_TRUE(logged);
}

// The reader that stores a reply keeps the turn: however far a flooding agent gets ahead of it,
// it reads every event; another reader of the same turn still falls behind the turn's bound and
// is told so, and what the turn held past its bound for the keeper is given back.
TEST_F(AgentBytes, TheTurnsKeeperReadsEveryEventWhileOtherReadersFallBehind) {
  constexpr std::size_t kChunk = 40 * 1024; // two do not make one run: each is an entry
  constexpr std::size_t kChunks = 200;      // 8 MiB, 64 times the turn's bound
  auto agent = fake({{"session/prompt",
                      {{"flood",
                        {{"update", text_chunk("agent_message_chunk", std::string(kChunk, 'k'))},
                         {"times", kChunks}}}}}});
  auto options = fast_options();
  options.spawn.max_turn_bytes = 128 * 1024;
  auto total = protocol::ByteBudget::create(std::size_t{1} << 30);
  options.spawn.total_budget = total;
  struct Outcome {
    std::size_t held_at_end = 0;
    std::size_t kept_bytes = 0;
    bool keeper_fell_behind = false;
    std::optional<protocol::StopReason> stop;
    bool other_fell_behind = false;
    bool connected = false;
  };
  auto outcome = run([](registry::install::InstalledAgent agent, manager::ManagerOptions options,
                        std::shared_ptr<protocol::ByteBudget> total) -> rt::Task<Outcome> {
    Outcome out;
    auto manager = ConnectionManager::create(options);
    (void)co_await manager->ensure_connected("fake", resolver_for(agent));
    auto session = co_await manager->create_session("fake", "/tmp", {});
    if (!session) {
      ADD_FAILURE() << "no session";
      co_return out;
    }
    std::vector<protocol::ContentBlock> prompt{text_block("go")};
    auto keeper =
        co_await manager->send_prompt(session->session_id(), std::move(prompt), "u-1", "a-1");
    if (!keeper) {
      ADD_FAILURE() << "no turn";
      co_return out;
    }
    keeper->keep_unread();
    auto other = *keeper; // reads nothing until the turn is over
    // The keeper reads nothing until the agent has sent it all.
    (void)co_await eventually([&] { return !session->turn_status().active; });
    for (;;) {
      auto event = co_await keeper->next();
      if (!event) {
        out.keeper_fell_behind = keeper->fell_behind();
        break;
      }
      if (auto* chunk = std::get_if<session::AgentMessageChunk>(&event->second))
        if (auto* text = std::get_if<protocol::TextContent>(&chunk->chunk.content))
          out.kept_bytes += text->text.size();
      if (auto* done = std::get_if<session::Done>(&event->second)) {
        out.stop = done->stop_reason;
        break;
      }
    }
    out.held_at_end = total->held();
    while (other.try_next()) {
    }
    out.other_fell_behind = other.fell_behind();
    out.connected = manager->is_connected("fake");
    co_await manager->disconnect_all();
    co_return out;
  }(agent, options, total));
  EXPECT_FALSE(outcome.keeper_fell_behind);
  EXPECT_EQ(outcome.kept_bytes, kChunk * kChunks);
  EXPECT_EQ(outcome.stop, protocol::StopReason::EndTurn);
  EXPECT_TRUE(outcome.other_fell_behind);
  EXPECT_TRUE(outcome.connected);
  EXPECT_LT(outcome.held_at_end, std::size_t{1} << 20) << "the turn is back within its bound";
}

// An agent whose reply goes past what the server keeps for one agent is cut off as an agent that
// never reads is: its turn ends cancelled with a note a person understands, everything it held is
// given back, and another agent on the same server goes on.
TEST_F(AgentBytes, AnAgentPastItsBudgetIsCutOffAndTheOthersGoOn) {
  constexpr std::size_t kBudget = 4 << 20;
  auto greedy =
      fake({{"session/new", {{"result", {{"sessionId", "g1"}}}}},
            {"session/prompt",
             {{"flood",
               {{"update", text_chunk("agent_message_chunk", std::string(64 * 1024, 'g'))},
                {"times", 1000}}}}}},
           "greedy");
  auto calm = fake({{"session/new", {{"result", {{"sessionId", "c1"}}}}},
                    {"session/prompt", {{"updates", {text_chunk("agent_message_chunk", "fine")}}}}},
                   "calm");
  auto options = fast_options();
  options.spawn.max_agent_bytes = kBudget;
  auto total = protocol::ByteBudget::create(16 * kBudget);
  options.spawn.total_budget = total;
  struct Outcome {
    std::string last_text;
    std::optional<protocol::StopReason> stop;
    bool greedy_connected = true;
    std::string calm_text;
  };
  auto outcome =
      run([](registry::install::InstalledAgent greedy, registry::install::InstalledAgent calm,
             manager::ManagerOptions options) -> rt::Task<Outcome> {
        Outcome out;
        auto manager = ConnectionManager::create(options);
        (void)co_await manager->ensure_connected("greedy", resolver_for(greedy));
        (void)co_await manager->ensure_connected("calm", resolver_for(calm));
        auto session = co_await manager->create_session("greedy", "/tmp", {});
        auto other = co_await manager->create_session("calm", "/tmp", {});
        if (!session || !other) {
          ADD_FAILURE() << "no sessions";
          co_return out;
        }
        std::vector<protocol::ContentBlock> prompt_u_1{text_block("go")};
        auto cursor = co_await manager->send_prompt(session->session_id(), std::move(prompt_u_1),
                                                    "u-1", "a-1");
        while (cursor) {
          auto event = co_await cursor->next();
          if (!event)
            break;
          if (auto* chunk = std::get_if<session::AgentMessageChunk>(&event->second))
            if (auto* text = std::get_if<protocol::TextContent>(&chunk->chunk.content))
              out.last_text = text->text.substr(0, 200);
          if (auto* done = std::get_if<session::Done>(&event->second)) {
            out.stop = done->stop_reason;
            break;
          }
        }
        (void)co_await eventually([&] { return !manager->is_connected("greedy"); });
        out.greedy_connected = manager->is_connected("greedy");
        std::vector<protocol::ContentBlock> prompt_u_2{text_block("hi")};
        auto calm_turn =
            co_await manager->send_prompt(other->session_id(), std::move(prompt_u_2), "u-2", "a-2");
        while (calm_turn) {
          auto event = co_await calm_turn->next();
          if (!event || std::holds_alternative<session::Done>(event->second))
            break;
          if (auto* chunk = std::get_if<session::AgentMessageChunk>(&event->second))
            if (auto* text = std::get_if<protocol::TextContent>(&chunk->chunk.content))
              out.calm_text += text->text;
        }
        co_await manager->disconnect_all();
        co_return out;
      }(greedy, calm, options));
  EXPECT_EQ(outcome.last_text, "\n\n[The agent was disconnected: the agent sent more than the "
                               "server keeps for one agent (4 MiB).]");
  EXPECT_EQ(outcome.stop, protocol::StopReason::Cancelled);
  EXPECT_FALSE(outcome.greedy_connected);
  EXPECT_EQ(outcome.calm_text, "fine");
  EXPECT_TRUE(run(eventually([&] { return total->held() == 0; })));
}

// An agent cut off and started again answers for what its closed sessions still hold: however
// often it is started and given a session to flood, everything its sessions keep stays within one
// agent's budget; once those sessions are let go, a new start has the whole budget again.
TEST_F(AgentBytes, AnAgentStartedAgainAnswersForWhatItsClosedSessionsStillHold) {
  constexpr std::size_t kBudget = 4 << 20;
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr int kStarts = 4; // and one more after the sessions are let go
  auto agent = fake({{"ids_per_process", true},
                     {"session/prompt",
                      {{"flood",
                        {{"update", text_chunk("agent_message_chunk", std::string(kChunk, 'g'))},
                         {"times", 1000}}}}}});
  auto options = fast_options();
  options.spawn.max_agent_bytes = kBudget;
  auto total = protocol::ByteBudget::create(64 * kBudget);
  options.spawn.total_budget = total;
  struct Start {
    std::size_t read = 0; // what its turn's reader got before the cut
    std::size_t held = 0; // what all the agent's sessions hold after it
    bool cut_off = false;
  };
  auto starts = run([](registry::install::InstalledAgent agent, manager::ManagerOptions options,
                       std::shared_ptr<protocol::ByteBudget> total)
                        -> rt::Task<std::vector<Start>> {
    std::vector<Start> out;
    auto manager = ConnectionManager::create(options);
    std::vector<connection::Session> closed; // each start's session, kept as the server keeps it
    for (int start = 0; start <= kStarts; ++start) {
      if (start == kStarts) {
        closed.clear();
        if (!co_await eventually([&] { return total->held() == 0; }))
          ADD_FAILURE() << "closed sessions still hold " << total->held() << " bytes";
      }
      if (auto connected = co_await manager->ensure_connected("fake", resolver_for(agent));
          !connected) {
        ADD_FAILURE() << connected.error().to_string();
        co_return out;
      }
      auto session = co_await manager->create_session("fake", "/tmp", {});
      if (!session) {
        ADD_FAILURE() << session.error().to_string();
        co_return out;
      }
      Start now;
      std::vector<protocol::ContentBlock> prompt{text_block("go")};
      auto cursor =
          co_await manager->send_prompt(session->session_id(), std::move(prompt), "u", "a");
      while (cursor) {
        auto event = co_await cursor->next();
        if (!event || std::holds_alternative<session::Done>(event->second))
          break;
        if (auto* chunk = std::get_if<session::AgentMessageChunk>(&event->second))
          if (auto* text = std::get_if<protocol::TextContent>(&chunk->chunk.content))
            now.read += text->text.size();
      }
      now.cut_off = co_await eventually([&] { return !manager->is_connected("fake"); });
      now.held = total->held();
      out.push_back(now);
      closed.push_back(std::move(*session));
    }
    co_await manager->disconnect_all();
    co_return out;
  }(agent, options, total));
  ASSERT_EQ(starts.size(), std::size_t{kStarts + 1});
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "start " << i);
    EXPECT_TRUE(starts[i].cut_off);
    // Past the budget by at most what was on its way when the cut came.
    EXPECT_LE(starts[i].held, kBudget + kBudget / 16) << "the closed sessions' holdings add up";
  }
  // The first start and the one after the release each had a whole budget to flood.
  EXPECT_GE(starts.front().read, kBudget / 2);
  EXPECT_GE(starts.back().read, kBudget / 2);
}

} // namespace
} // namespace acp::test
