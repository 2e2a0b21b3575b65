/*
 * Carries out the session operations of an agent connection: opening, restoring, prompting,
 * configuring and deleting. Creating and restoring both end in one registration step, which puts
 * the session in the connection's table and hands its message stream to a spawned reader. Prompts
 * and changes of mode or option find the session in that table first, and a mode or option is
 * stored locally only once the agent has accepted it. Prompt answers come back through the session
 * rather than to the caller. The member functions at the end forward to the free functions.
 */
#include "acp/sessions/session_ops.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acp/sessions/config_options.h"
#include "acp/sessions/session_reader.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace acp::connection {

namespace {

constexpr const char* kTarget = "acp::connection";
using protocol::Json;

std::string join_dirs(const std::vector<std::string>& dirs) {
  return fmt::format("{}", fmt::join(dirs, ","));
}

// The prompt's answer, fed into the session reader so that the closing event comes after every
// update sent before it.
rt::Task<void> await_prompt_answer(protocol::Connection connection, Session session, Json params) {
  // The parameters are held by value because this task goes on after the `send_prompt` that
  // spawned it has returned.
  auto answer = co_await connection.request("session/prompt", std::move(params));
  if (answer) {
    auto response = protocol::parse<protocol::PromptResponse>(*answer);
    if (response) {
      session.deliver_stop_reason(response->stop_reason);
      co_return;
    }
    // An answer that does not parse becomes an error, so it leaves through the same path as a
    // failed request.
    answer = std::unexpected(response.error());
  }
  LOG_WARN(kTarget, "prompt request failed; ending turn",
           {{"session_id", logging::display(session.session_id())},
            {"error", logging::display(answer.error().to_string())}});
  // The turn must still be closed when there is no usable answer; without this, whoever follows it
  // would wait for a closing event that this task never delivers.
  session.deliver_stop_reason(protocol::StopReason::Cancelled);
}

// The two kinds share one path and differ in the method name, the capability required, the
// `mcpServers` member and the wait for replayed history.
enum class Restore { Resume, Load };

rt::Task<AcpResult<Session>> restore_session(const AgentConnection& conn, std::string session_id,
                                             std::string cwd, RestoreLimits limits, Restore kind) {
  const std::string_view method = kind == Restore::Resume ? "session/resume" : "session/load";
  const bool supported = kind == Restore::Resume
                             ? conn.agent_capabilities.session_capabilities.resume.has_value()
                             : conn.agent_capabilities.load_session;
  // Comes before the lookup, so an agent lacking the capability yields this error even for a
  // session that is already live.
  if (!supported)
    co_return std::unexpected(error::AcpError::unsupported(method));
  // A live session is returned as it stands: the agent is not asked, and the `cwd` passed in is
  // not applied to it.
  if (auto live = get_session(conn, session_id))
    co_return *live;

  // Open the session's stream before asking, so what the agent sends while answering (the
  // replayed history of a load) is caught rather than lost.
  auto stream = conn.connection.open_session(session_id);
  if (!stream)
    co_return std::unexpected(error::AcpError::protocol(stream.error()));

  // Both kinds start from the load request; a resume sends the same object without `mcpServers`.
  protocol::LoadSessionRequest request{.session_id = session_id, .cwd = cwd};
  Json params = protocol::to_value(request);
  if (kind == Restore::Resume)
    params.erase("mcpServers");
  // The strings were copied into the request, so `session_id` and `cwd` are still intact for the
  // registration below.
  auto answer = co_await await_request_detached(conn.connection, method, std::move(params),
                                                limits.restore_timeout);
  if (!answer) {
    // A protocol error is mapped together with the session id. Other kinds, such as a timeout, are
    // returned unchanged.
    if (auto* p = answer.error().get<error::AcpError::Protocol>())
      co_return std::unexpected(map_restore_protocol_error(session_id, p->error));
    co_return std::unexpected(answer.error());
  }
  auto response = protocol::parse<protocol::LoadSessionResponse>(*answer);
  if (!response)
    co_return std::unexpected(error::AcpError::protocol(response.error()));

  if (kind == Restore::Load) {
    // The replay is read off and discarded before the reader gets the stream; otherwise the reader
    // would meet old history as if it were new updates. A resume skips this and passes on whatever
    // the stream already holds.
    auto drained = co_await drain_loaded_session_replay(*stream, limits.replay_quiet);
    if (!drained)
      co_return std::unexpected(drained.error());
    LOG_DEBUG(kTarget, "drained replayed session/load updates",
              {{"session_id", logging::display(session_id)}, {"replay_updates", *drained}});
  }
  // Registered only after every step that can fail, so a failed restore leaves no entry in the
  // table. A missing option list becomes an empty one, while missing modes stay missing.
  co_return register_active_session(
      conn, std::move(session_id), std::move(cwd),
      response->config_options.value_or(std::vector<protocol::SessionConfigOption>{}),
      std::move(*stream), std::move(response->modes));
}

// Wraps the wait for one message in a task that `rt::timeout` can limit. The stream is held by
// reference and must outlive that task.
rt::Task<std::optional<protocol::SessionMessage>> next_message(protocol::SessionStream& stream) {
  co_return co_await stream.next();
}

} // namespace

std::optional<Session> get_session(const AgentConnection& conn, const std::string& session_id) {
  return conn.sessions->get(session_id);
}

Session register_active_session(const AgentConnection& conn, std::string session_id,
                                std::string cwd,
                                std::vector<protocol::SessionConfigOption> config_options,
                                protocol::SessionStream stream,
                                std::optional<protocol::SessionModeState> modes) {
  auto session = Session::create({.session_id = std::move(session_id),
                                  .agent_id = conn.agent_id,
                                  .cwd = std::move(cwd),
                                  .config_options = std::move(config_options),
                                  .modes = std::move(modes),
                                  .terminals = conn.terminals});
  // Replaced sessions are released here; their readers end when their own streams do.
  (void)conn.sessions->insert(session);
  // From here the spawned reader owns the stream. It is passed a session handle and the table
  // rather than `conn`, and nobody waits for it: the session is returned while the reader runs.
  auto stops = session.attach_reader();
  rt::spawn(conn.connection.executor(),
            run_session_reader(std::move(stream), session, std::move(stops), conn.sessions));
  return session;
}

rt::Task<AcpResult<Session>> create_session(const AgentConnection& conn, std::string cwd,
                                            std::vector<std::string> additional_directories) {
  LOG_DEBUG(kTarget, "creating ACP session",
            {{"agent_id", logging::display(conn.agent_id)},
             {"cwd", logging::display(cwd)},
             {"additional_directories", logging::display(join_dirs(additional_directories))}});
  protocol::NewSessionRequest request{.cwd = cwd};
  // With no extra directories the member keeps its default instead of being assigned an empty
  // list.
  if (!additional_directories.empty())
    request.additional_directories = std::move(additional_directories);
  auto answer =
      co_await conn.connection.request_as<protocol::NewSessionResponse>("session/new", request);
  if (!answer)
    co_return std::unexpected(error::AcpError::protocol(answer.error()));
  // A restore opens its stream before asking, but here the id is first known from the agent's
  // answer.
  auto stream = conn.connection.open_session(answer->session_id);
  if (!stream)
    co_return std::unexpected(error::AcpError::protocol(stream.error()));
  auto session = register_active_session(
      conn, answer->session_id, std::move(cwd),
      answer->config_options.value_or(std::vector<protocol::SessionConfigOption>{}),
      std::move(*stream), std::move(answer->modes));
  LOG_INFO(kTarget, "ACP session created",
           {{"session_id", logging::display(session.session_id())},
            {"agent_id", logging::display(conn.agent_id)}});
  co_return session;
}

rt::Task<AcpResult<Session>> resume_session(const AgentConnection& conn, std::string session_id,
                                            std::string cwd, RestoreLimits limits) {
  // Not a coroutine itself: it returns the task of `restore_session`, which owns its strings but
  // only refers to `conn`. The connection object must therefore outlive the task.
  return restore_session(conn, std::move(session_id), std::move(cwd), limits, Restore::Resume);
}

rt::Task<AcpResult<Session>> load_session(const AgentConnection& conn, std::string session_id,
                                          std::string cwd, RestoreLimits limits) {
  return restore_session(conn, std::move(session_id), std::move(cwd), limits, Restore::Load);
}

rt::Task<AcpResult<PromptEventCursor>> send_prompt(const AgentConnection& conn,
                                                   std::string session_id,
                                                   std::vector<protocol::ContentBlock> prompt,
                                                   std::string user_message_id,
                                                   std::string agent_message_id) {
  auto session = get_session(conn, session_id);
  if (!session)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  // The turn and its cursor exist before the request is spawned, so updates sent at once by the
  // agent already have a turn to fall into. `prompt` is still whole here and is moved into the
  // request further down.
  session->begin_turn_now(user_message_id, agent_message_id, prompt);
  auto cursor = session->prompt_cursor_now(0);
  if (conn.connection.is_closed()) {
    // The turn has already begun, so it gets its closing event as well as the caller getting the
    // error.
    session->push_prompt_event_now(session::Done{protocol::StopReason::Cancelled});
    co_return std::unexpected(error::AcpError::protocol(protocol::RpcError::connection_closed()));
  }
  Json params = protocol::to_value(
      protocol::PromptRequest{.session_id = session_id, .prompt = std::move(prompt)});
  // Not awaited, so the caller can read events while the agent works. A request that fails later
  // therefore shows as a cancelled turn, not as an error from this function.
  rt::spawn(conn.connection.executor(),
            await_prompt_answer(conn.connection, *session, std::move(params)));
  co_return cursor;
}

protocol::Result<void> cancel_prompt(const AgentConnection& conn, const std::string& session_id) {
  // A notification has no reply, so the result speaks only for the sending. The turn is not closed
  // here; that is left to the answer to the pending prompt. The id is not looked up in the table
  // either.
  return conn.connection.notify("session/cancel",
                                protocol::to_value(protocol::CancelNotification{session_id}));
}

rt::Task<AcpResult<void>> set_mode(const AgentConnection& conn, std::string session_id,
                                   std::string mode_id) {
  auto session = get_session(conn, session_id);
  if (!session)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  auto info = session->info_now();
  // An unlisted mode, or a session without modes, is refused before the agent is asked.
  if (!info.modes || std::ranges::none_of(info.modes->available_modes,
                                          [&](const auto& m) { return m.id == mode_id; }))
    co_return std::unexpected(error::AcpError::unsupported("session/set_mode"));
  // Arguments are built before the co_await: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  Json params = protocol::to_value(
      protocol::SetSessionModeRequest{.session_id = session_id, .mode_id = mode_id});
  auto answer = co_await conn.connection.request("session/set_mode", std::move(params));
  if (!answer)
    co_return std::unexpected(error::AcpError::protocol(answer.error()));
  // Runs only after the agent has agreed. The modes are tested again because the session's info
  // may have changed during the wait.
  session->update_info([&](session::SessionInfo& i) {
    if (i.modes)
      i.modes->current_mode_id = mode_id;
  });
  co_return AcpResult<void>{};
}

rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
set_config_option(const AgentConnection& conn, std::string session_id, std::string option_id,
                  std::string value_id) {
  auto session = get_session(conn, session_id);
  if (!session)
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  {
    // `select` points into this copy of the info, so the scope ends both before the request is
    // awaited.
    auto info = session->info_now();
    auto it =
        std::ranges::find_if(info.config_options, [&](const auto& o) { return o.id == option_id; });
    // An unknown option, an option that is not a select and a value not on offer all end in the
    // same error.
    const auto* select = it == info.config_options.end()
                             ? nullptr
                             : std::get_if<protocol::SessionConfigSelect>(&it->kind);
    if (!select || !config_select_contains_value(select->options, value_id))
      co_return std::unexpected(error::AcpError::unsupported("session/set_config_option"));
  }
  const protocol::SetSessionConfigOptionRequest request{
      .session_id = session_id, .config_id = option_id, .value = value_id};
  auto answer = co_await conn.connection.request_as<protocol::SetSessionConfigOptionResponse>(
      "session/set_config_option", request);
  if (!answer)
    co_return std::unexpected(error::AcpError::protocol(answer.error()));
  // Read afresh, since the copy checked above may be out of date after the wait. The agent's
  // answer and the chosen value are then merged into these options.
  auto current = session->info_now().config_options;
  auto merged =
      session_config_options_after_set(current, answer->config_options, option_id, value_id);
  // Stored before the event goes out, so a subscriber that reads the info on receiving it finds
  // the new options.
  session->update_info([&](session::SessionInfo& i) { i.config_options = merged; });
  session->send_session_event(session::ConfigOptionUpdate{.config_options = merged});
  co_return merged;
}

rt::Task<AcpResult<void>> delete_session(const AgentConnection& conn, std::string session_id) {
  // An agent that does not offer closing is not contacted, and the session simply leaves the
  // table.
  if (conn.agent_capabilities.session_capabilities.close) {
    Json params = protocol::to_value(protocol::CloseSessionRequest{session_id});
    auto answer = co_await conn.connection.request("session/close", std::move(params));
    // Returns before the removal, so a session the agent failed to close stays in the table and
    // the deletion can be repeated.
    if (!answer)
      co_return std::unexpected(error::AcpError::protocol(answer.error()));
  }
  // The table is consulted last: an agent that offers closing is asked even about an id that is
  // not listed here.
  if (!conn.sessions->remove(session_id))
    co_return std::unexpected(error::AcpError::session_not_found(session_id));
  co_return AcpResult<void>{};
}

// Counts messages until none arrives for `quiet`. The period starts again with each message: with
// 200 ms, messages at 0, 150 and 300 ms are all counted, and the drain returns 3 at about 500 ms.
// There is no limit on the total time, so a stream that never pauses keeps it going.
rt::Task<AcpResult<std::size_t>> drain_loaded_session_replay(protocol::SessionStream& stream,
                                                             std::chrono::milliseconds quiet) {
  std::size_t count = 0;
  for (;;) {
    // The result has two layers. An empty outer one is the timeout, which here means success; an
    // empty inner one means the stream ended, which is reported as a closed connection.
    auto next = co_await rt::timeout(quiet, next_message(stream));
    if (!next)
      co_return count; // quiet long enough
    if (!*next)
      co_return std::unexpected(error::AcpError::protocol(protocol::RpcError::connection_closed()));
    ++count;
  }
}

rt::Task<AcpResult<Json>> await_request_detached(protocol::Connection connection,
                                                 std::string_view method, Json params,
                                                 std::chrono::milliseconds limit) {
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame. Captures would belong to the temporary lambda, which is gone at the end of this
  // statement while the task may still be running. The method name is copied into a string for the
  // same reason.
  auto waiter = rt::spawn(
      connection.executor(),
      [](protocol::Connection c, std::string m, Json p) -> rt::Task<protocol::Result<Json>> {
        co_return co_await c.request(m, std::move(p));
      }(connection, std::string(method), std::move(params)));
  // The limit applies to joining the task. Three layers are then peeled off in order, each with
  // its own error: the timeout, a failure of the task itself, and the error result of the request.
  auto joined = co_await rt::timeout(limit, waiter.join());
  if (!joined)
    co_return std::unexpected(error::AcpError::timeout(method));
  if (!*joined)
    co_return std::unexpected(error::AcpError::connection_failed(
        fmt::format("{} task failed: {}", method, joined->error().to_string())));
  auto answer = std::move(**joined);
  if (!answer)
    co_return std::unexpected(error::AcpError::protocol(std::move(answer.error())));
  co_return std::move(*answer);
}

// ---- the same operations as members of AgentConnection ----------------------------------------

rt::Task<std::optional<Session>> AgentConnection::get_session(std::string session_id) const {
  // The `connection::` qualifier is needed here and in the members below: without it the name
  // would find the member itself, not the free function.
  co_return connection::get_session(*this, session_id);
}

rt::Task<Session>
AgentConnection::register_active_session(std::string session_id, std::string cwd,
                                         std::vector<protocol::SessionConfigOption> config_options,
                                         protocol::SessionStream stream,
                                         std::optional<protocol::SessionModeState> modes) const {
  co_return connection::register_active_session(*this, std::move(session_id), std::move(cwd),
                                                std::move(config_options), std::move(stream),
                                                std::move(modes));
}

rt::Task<AcpResult<Session>>
AgentConnection::create_session(std::string cwd,
                                std::vector<std::string> additional_directories) const {
  // Passes on the free function's task, which refers to `*this`; this object has to stay alive
  // until the task is done. The same goes for the forwarding members that follow.
  return connection::create_session(*this, std::move(cwd), std::move(additional_directories));
}

rt::Task<AcpResult<Session>> AgentConnection::resume_session(std::string session_id,
                                                             std::string cwd,
                                                             RestoreLimits limits) const {
  return connection::resume_session(*this, std::move(session_id), std::move(cwd), limits);
}

rt::Task<AcpResult<Session>> AgentConnection::load_session(std::string session_id, std::string cwd,
                                                           RestoreLimits limits) const {
  return connection::load_session(*this, std::move(session_id), std::move(cwd), limits);
}

rt::Task<AcpResult<PromptEventCursor>>
AgentConnection::send_prompt(std::string session_id, std::vector<protocol::ContentBlock> prompt,
                             std::string user_message_id, std::string agent_message_id) const {
  return connection::send_prompt(*this, std::move(session_id), std::move(prompt),
                                 std::move(user_message_id), std::move(agent_message_id));
}

protocol::Result<void> AgentConnection::cancel_prompt(const std::string& session_id) const {
  return connection::cancel_prompt(*this, session_id);
}

rt::Task<AcpResult<void>> AgentConnection::set_mode(std::string session_id,
                                                    std::string mode_id) const {
  return connection::set_mode(*this, std::move(session_id), std::move(mode_id));
}

rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
AgentConnection::set_config_option(std::string session_id, std::string option_id,
                                   std::string value_id) const {
  return connection::set_config_option(*this, std::move(session_id), std::move(option_id),
                                       std::move(value_id));
}

rt::Task<AcpResult<void>> AgentConnection::delete_session(std::string session_id) const {
  return connection::delete_session(*this, std::move(session_id));
}

} // namespace acp::connection
