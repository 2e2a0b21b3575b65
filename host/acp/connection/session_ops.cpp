// The session operations of AgentConnection, and the two waiting helpers they share.
#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acp/connection/agent_connection.h"
#include "acp/connection/config_options.h"
#include "acp/connection/log_target.h"
#include "acp/connection/session_reader.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "util/try.h"

namespace acp::connection {

namespace {

using protocol::Json;

std::string join_dirs(const std::vector<std::string>& dirs) {
  return fmt::format("{}", fmt::join(dirs, ","));
}

// The prompt's answer, fed into the session reader so that the closing event comes after every
// update sent before it.
rt::Task<void> await_prompt_answer(protocol::Connection connection, Session session, Json params) {
  // No time limit applies to this wait, since a turn lasts as long as the agent works. The session
  // handle held by this task keeps the session's state alive until the answer or an error arrives.
  auto answer = co_await connection.request("session/prompt", std::move(params));
  if (answer) {
    auto response = protocol::parse<protocol::PromptResponse>(*answer);
    if (response) {
      session.deliver_stop_reason(response->stop_reason);
      co_return;
    }
    // An answer that does not parse becomes an error here, so it takes the same path below as a
    // failed request and the turn still ends.
    answer = std::unexpected(response.error());
  }
  // An agent cut off for what it sent: its session reader ends the turn once it has taken in
  // what arrived before, saying why.
  if (connection.cut_off_reason())
    co_return;
  LOG_WARN(kTarget, "prompt request failed; ending turn",
           {{"session_id", logging::display(session.session_id())},
            {"error", logging::outside(answer.error().to_string())}});
  // Readers of the turn wait for a closing event, so a failed request has to end it too; the error
  // itself goes to the log and the readers see a cancelled turn.
  session.deliver_stop_reason(protocol::StopReason::Cancelled);
}

// Both kinds share restore_session. They differ in the method and the capability asked for, in
// which updates are discarded, in the mcpServers parameter, and in the wait for the replay to
// stop, which a load alone needs.
enum class Restore { Resume, Load };

// Whether an update is part of a conversation's history (what a load replays): messages,
// thoughts, tool calls and plans. The session's own state (modes, options, commands, title) is
// taken in on a resume.
bool is_history(const Json& params) {
  static constexpr std::array<std::string_view, 6> kHistory = {
      "user_message_chunk", "agent_message_chunk", "agent_thought_chunk",
      "tool_call",          "tool_call_update",    "plan"};
  // A missing or oddly typed field gives false, as does a kind not in the list, so on a resume
  // such an update is kept for the session reader rather than dropped.
  const auto update = params.find("update");
  if (update == params.end() || !update->is_object())
    return false;
  const auto kind = update->find("sessionUpdate");
  return kind != update->end() && kind->is_string() &&
         std::ranges::find(kHistory, kind->get_ref<const std::string&>()) != kHistory.end();
}

// Brings a session the agent knows back into the table: checks the capability, opens the stream
// with a discard filter, asks the agent, then lifts the filter and registers the session. A
// failure at any step returns before registration, so the table is left as it was.
rt::Task<AcpResult<Session>> restore_session(const AgentConnection& conn, std::string session_id,
                                             std::string cwd, RestoreLimits limits, Restore kind) {
  const std::string_view method = kind == Restore::Resume ? "session/resume" : "session/load";
  const bool supported = kind == Restore::Resume
                             ? conn.agent_capabilities.session_capabilities.resume.has_value()
                             : conn.agent_capabilities.load_session;
  if (!supported)
    co_return std::unexpected(error::AcpError::unsupported(method));
  // A session that is already live is returned as it is: nothing is sent to the agent, and the cwd
  // and limits passed in have no effect.
  if (auto live = conn.get_session(session_id))
    co_return *live;

  // Open the session's stream before asking, so what the agent sends while answering is caught
  // rather than lost; the history it replays is dropped as it arrives, however long it is: the
  // store holds the conversation. A load discards every update, a resume the history only.
  CO_TRY_ASSIGN(auto stream, conn.connection.open_session(session_id));
  if (kind == Restore::Load)
    stream.discard_updates([](const Json&) { return true; });
  else
    stream.discard_updates(is_history);

  // The load request serves for both methods, as does the load response further down; a resume
  // only has mcpServers taken out of the parameters.
  protocol::LoadSessionRequest request{.session_id = session_id, .cwd = cwd};
  Json params = protocol::to_value(request);
  if (kind == Restore::Resume)
    params.erase("mcpServers");
  auto answer = co_await await_request_detached(conn.connection, method, std::move(params),
                                                limits.restore_timeout);
  if (!answer) {
    // An error the agent or the protocol layer reported is mapped together with the session id;
    // others, such as the timeout of the request, pass through unchanged.
    if (auto* p = answer.error().get<error::AcpError::Protocol>())
      co_return std::unexpected(map_restore_protocol_error(session_id, p->error));
    co_return std::unexpected(answer.error());
  }
  CO_TRY_ASSIGN(auto response, protocol::parse<protocol::LoadSessionResponse>(*answer));
  session::bound_fields(response, conn.field_bounds);

  // The answer to a load may come before the replay has ended. Lifting the filter at once would
  // let the late history updates reach the session reader as if they were new.
  if (kind == Restore::Load) {
    CO_TRY_ASSIGN(auto drained, co_await drain_loaded_session_replay(stream, limits.replay_quiet));
    LOG_DEBUG(kTarget, "drained replayed session/load updates",
              {{"session_id", logging::display(session_id)}, {"replay_updates", drained}});
  }
  // The filter goes before the stream is handed over, because the reader started by
  // register_active_session has to receive the session's new updates.
  stream.discard_updates(nullptr);
  co_return conn.register_active_session(
      std::move(session_id), std::move(cwd),
      response.config_options.value_or(std::vector<protocol::SessionConfigOption>{}),
      std::move(stream), std::move(response.modes));
}

} // namespace

std::optional<Session> AgentConnection::get_session(const std::string& session_id) const {
  return sessions->get(session_id);
}

// The common last step of creating, resuming and loading: builds the state with bounded options
// and modes, puts it in the table under its id and starts the reader that owns the stream from
// then on.
Session
AgentConnection::register_active_session(std::string session_id, std::string cwd,
                                         std::vector<protocol::SessionConfigOption> config_options,
                                         protocol::SessionStream stream,
                                         std::optional<protocol::SessionModeState> modes) const {
  auto session =
      Session::create({.session_id = std::move(session_id),
                       .agent_id = agent_id,
                       .cwd = std::move(cwd),
                       .config_options = bounded_config_options(std::move(config_options)),
                       .modes = bounded_modes(std::move(modes)),
                       .terminals = terminals,
                       .max_turn_bytes = max_turn_bytes,
                       .max_event_log_bytes = max_event_log_bytes,
                       .budget = budget});
  // Replaced sessions are released here; their readers end when their own streams do.
  (void)sessions->insert(session);
  // The reader is marked attached before its task is spawned. A stop reason delivered before the
  // task first runs is therefore queued for it, instead of ending the turn ahead of updates still
  // waiting in the stream.
  auto stops = session.attach_reader();
  rt::spawn(connection.executor(), run_session_reader(std::move(stream), session, std::move(stops),
                                                      sessions, permission_timeout, field_bounds));
  return session;
}

rt::Task<AcpResult<Session>>
AgentConnection::create_session(std::string cwd,
                                std::vector<std::string> additional_directories) const {
  LOG_DEBUG(kTarget, "creating ACP session",
            {{"agent_id", logging::display(agent_id)},
             {"cwd", logging::display(cwd)},
             {"additional_directories", logging::display(join_dirs(additional_directories))}});
  // The cwd is copied, not moved, because it is needed again when the session is registered after
  // the answer.
  protocol::NewSessionRequest request{.cwd = cwd};
  if (!additional_directories.empty())
    request.additional_directories = std::move(additional_directories);
  // An agent may follow its answer at once with updates for the new session: the stream is
  // opened as the answer is read, before the next line is dispatched, so none of them is lost.
  auto opened = std::make_shared<std::optional<protocol::Result<protocol::SessionStream>>>();
  // An id this connection already serves keeps its stream: the answer is refused below.
  // Nor is a stream opened for an id longer than kept.
  protocol::AnswerHook open_stream =
      [peer = connection, opened, sessions = sessions,
       max_id = field_bounds.session_id](const protocol::Result<Json>& a) {
        // The hook may be given an error or an answer of another shape; it then leaves `opened`
        // empty and the code after the wait deals with the answer.
        if (!a || !a->is_object())
          return;
        // The length is checked before the table is searched or a stream opened. The hook only
        // skips a bad id; the refusals with their messages follow once the wait is over.
        if (auto id = a->find("sessionId"); id != a->end() && id->is_string() &&
                                            id->get_ref<const std::string&>().size() <= max_id &&
                                            !sessions->get(id->get<std::string>()))
          opened->emplace(peer.open_session(id->get<std::string>()));
      };
  CO_TRY_ASSIGN(auto answer, co_await connection.request_as<protocol::NewSessionResponse>(
                                 "session/new", request, std::move(open_stream)));
  // Every client's session list carries the id, and the store keeps it for good.
  if (answer.session_id.size() > field_bounds.session_id)
    co_return std::unexpected(error::AcpError::protocol(protocol::RpcError::internal_error(
        Json(fmt::format("the agent answered with a session id of {} bytes; the longest "
                         "accepted is {} bytes",
                         answer.session_id.size(), field_bounds.session_id)))));
  // Registering would replace the live session stored under this id, so the answer is refused
  // instead.
  if (get_session(answer.session_id))
    co_return std::unexpected(error::AcpError::protocol(protocol::RpcError::internal_error(
        Json("the agent answered with a session id that is already in use"))));
  session::bound_fields(answer, field_bounds);
  // `opened` has a value once the hook tried to open the stream, even if that failed; the failure
  // is then returned from here. The stream is opened now only when the hook did not try.
  CO_TRY_ASSIGN(auto stream, opened->has_value() ? std::move(**opened)
                                                 : connection.open_session(answer.session_id));
  auto session = register_active_session(
      answer.session_id, std::move(cwd),
      answer.config_options.value_or(std::vector<protocol::SessionConfigOption>{}),
      std::move(stream), std::move(answer.modes));
  LOG_INFO(kTarget, "ACP session created",
           {{"session_id", logging::display(session.session_id())},
            {"agent_id", logging::display(agent_id)}});
  co_return session;
}

rt::Task<AcpResult<Session>> AgentConnection::resume_session(std::string session_id,
                                                             std::string cwd,
                                                             RestoreLimits limits) const {
  return restore_session(*this, std::move(session_id), std::move(cwd), limits, Restore::Resume);
}

rt::Task<AcpResult<Session>> AgentConnection::load_session(std::string session_id, std::string cwd,
                                                           RestoreLimits limits) const {
  return restore_session(*this, std::move(session_id), std::move(cwd), limits, Restore::Load);
}

// Returns as soon as the turn has begun, without waiting for the agent. A request that fails later
// is seen through the cursor as a cancelled turn, not as an error of this call. Whether another
// turn runs is not checked here; that is for the caller, with is_turn_running().
rt::Task<AcpResult<PromptEventCursor>>
AgentConnection::send_prompt(std::string session_id, std::vector<protocol::ContentBlock> prompt,
                             std::string user_message_id, std::string agent_message_id) const {
  auto session = get_session(session_id);
  if (!session)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  // The turn begins before the request is sent, so the agent's first updates already fall into it.
  // It also has to come before the prompt is moved into the request below.
  auto cursor = session->begin_turn(user_message_id, agent_message_id, prompt);
  if (connection.is_closed()) {
    // The turn has begun by now and no answer will come to end it, so it is closed here; otherwise
    // the session would go on counting as running.
    session->push_prompt_event(session::Done{protocol::StopReason::Cancelled});
    co_return std::unexpected(error::AcpError::protocol(protocol::RpcError::connection_closed()));
  }
  Json params = protocol::to_value(
      protocol::PromptRequest{.session_id = session_id, .prompt = std::move(prompt)});
  rt::spawn(connection.executor(), await_prompt_answer(connection, *session, std::move(params)));
  co_return cursor;
}

// A notification has no answer, so success means no more than that it was handed to the
// connection. The turn goes on until the answer to session/prompt ends it.
protocol::Result<void> AgentConnection::cancel_prompt(const std::string& session_id) const {
  return connection.notify("session/cancel",
                           protocol::to_value(protocol::CancelNotification{session_id}));
}

rt::Task<AcpResult<void>> AgentConnection::set_mode(std::string session_id,
                                                    std::string mode_id) const {
  auto session = get_session(session_id);
  if (!session)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  // info() gives a copy, so no lock is held during the request. A session without modes, or a mode
  // id not among the available ones, is refused without asking the agent.
  auto info = session->info();
  if (!info.modes || std::ranges::none_of(info.modes->available_modes,
                                          [&](const auto& m) { return m.id == mode_id; }))
    co_return std::unexpected(error::AcpError::unsupported("session/set_mode"));
  // Arguments are built before the co_await: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  Json params = protocol::to_value(
      protocol::SetSessionModeRequest{.session_id = session_id, .mode_id = mode_id});
  CO_TRY(co_await connection.request("session/set_mode", std::move(params)));
  // Reached only when the agent accepted the change; on an error the stored mode stays. The modes
  // are tested again because the metadata may have changed during the wait.
  session->update_info([&](session::SessionInfo& i) {
    if (i.modes)
      i.modes->current_mode_id = mode_id;
  });
  co_return AcpResult<void>{};
}

rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
AgentConnection::set_config_option(std::string session_id, std::string option_id,
                                   std::string value_id) const {
  auto session = get_session(session_id);
  if (!session)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  {
    // The block frees this copy of the metadata before the wait, as the coroutine would otherwise
    // hold it until the agent answers.
    auto info = session->info();
    auto it =
        std::ranges::find_if(info.config_options, [&](const auto& o) { return o.id == option_id; });
    const auto* select = it == info.config_options.end()
                             ? nullptr
                             : std::get_if<protocol::SessionConfigSelect>(&it->kind);
    // An unknown option id, an option that is not a select and a value outside its list all end
    // here, before anything is sent.
    if (!select || !config_select_contains_value(select->options, value_id))
      co_return std::unexpected(error::AcpError::unsupported("session/set_config_option"));
  }
  const protocol::SetSessionConfigOptionRequest request{
      .session_id = session_id, .config_id = option_id, .value = value_id};
  CO_TRY_ASSIGN(auto answer,
                co_await connection.request_as<protocol::SetSessionConfigOptionResponse>(
                    "session/set_config_option", request));
  // Read again after the wait, so the merge starts from the options as they are now and not as
  // they were when the value was checked.
  auto current = session->info().config_options;
  auto merged = bounded_config_options(
      session_config_options_after_set(current, answer.config_options, option_id, value_id));
  // The metadata is changed before the event goes out, so a client that reads the session on
  // receiving the event finds the new options.
  session->update_info([&](session::SessionInfo& i) { i.config_options = merged; });
  session->send_session_event(session::ConfigOptionUpdate{.config_options = merged});
  co_return merged;
}

rt::Task<AcpResult<void>> AgentConnection::delete_session(std::string session_id) const {
  // The agent must stop working for a session nobody can see any more.
  if (auto live = get_session(session_id); live && live->is_turn_running())
    (void)cancel_prompt(session_id);
  if (agent_capabilities.session_capabilities.close) {
    Json params = protocol::to_value(protocol::CloseSessionRequest{session_id});
    // When the agent refuses to close, this returns before the removal and the session stays in
    // the table, so the deletion can be tried again. For an id not in the table the request is
    // sent all the same, and session_not_found follows afterwards.
    CO_TRY(co_await connection.request("session/close", std::move(params)));
  }
  auto removed = sessions->remove(session_id);
  if (!removed)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  // Taken out of the table first, the session can no longer be looked up there for a new prompt
  // while its turn and its reader are being ended.
  removed->forget();
  co_return AcpResult<void>{};
}

// Returns the stream's count of discarded updates once none has arrived for `quiet`. The filter
// stays set on return, so the caller has to lift it before the stream is read.
rt::Task<AcpResult<std::size_t>> drain_loaded_session_replay(protocol::SessionStream& stream,
                                                             std::chrono::milliseconds quiet) {
  // The updates are dropped as they arrive; this waits for them to stop.
  stream.discard_updates([](const Json&) { return true; });
  auto discarded = stream.discarded();
  for (;;) {
    // Each change starts the wait anew: with a quiet time of 200 ms and updates 150 and 300 ms
    // after the start, this returns at 500 ms. The total time has no limit of its own.
    auto changed = co_await rt::timeout(quiet, discarded.changed());
    if (!changed)
      co_return static_cast<std::size_t>(discarded.borrow()); // quiet long enough
    // The wait ended in time but the counter's source is gone, so no further update can come and
    // the stream is of no use to a session.
    if (!*changed)
      co_return std::unexpected(error::AcpError::protocol(protocol::RpcError::connection_closed()));
  }
}

rt::Task<AcpResult<Json>> await_request_detached(protocol::Connection connection,
                                                 std::string_view method, Json params,
                                                 std::chrono::milliseconds limit) {
  // The request runs in a task of its own, and the time limit covers only the wait for that task.
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine's
  // frame; captures would be gone with the temporary lambda. The method is copied into a string
  // because the task may outlast the caller's view.
  auto waiter = rt::spawn(
      connection.executor(),
      [](protocol::Connection c, std::string m, Json p) -> rt::Task<protocol::Result<Json>> {
        co_return co_await c.request(m, std::move(p));
      }(connection, std::string(method), std::move(params)));
  auto joined = co_await rt::timeout(limit, waiter.join());
  // Three results are nested here: the outer one is empty when the limit passed, the next holds an
  // error when the task itself failed, and the innermost is the agent's answer or its protocol
  // error, which restore_session tells apart from the others.
  if (!joined)
    co_return std::unexpected(error::AcpError::timeout(method));
  if (!*joined)
    co_return std::unexpected(error::AcpError::connection_failed(
        fmt::format("{} task failed: {}", method, joined->error().to_string())));
  CO_TRY_ASSIGN(auto answer, std::move(**joined));
  co_return answer;
}

} // namespace acp::connection
