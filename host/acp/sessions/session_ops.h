// The ACP session operations on one agent connection (also offered as AgentConnection members):
// making a session live, creating, resuming and loading sessions, prompting, cancelling, changing
// mode and options, closing.
//
//   auto session = co_await create_session(*conn, "/work/project", {});
//   auto cursor = co_await send_prompt(*conn, session->session_id(), blocks, "u-1", "a-1");
//   while (auto ev = co_await cursor->next()) ...
//
// Capabilities and advertised values are checked before anything is sent: a missing one fails
// with Unsupported naming the ACP method. Resume and load wait at most `restore_timeout`; every
// other request waits for the agent's answer or the end of the connection.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.h"
#include "acp/error.h"
#include "acp/protocol/schema.h"
#include "acp/session.h"
#include "rt/task.h"

namespace acp::connection {

template <class T> using AcpResult = std::expected<T, error::AcpError>;

// The live session under the id on this connection, if any.
[[nodiscard]] std::optional<Session> get_session(const AgentConnection& conn,
                                                 const std::string& session_id);

// Makes the session live on the connection: builds its state, puts it into the connection's map
// (replacing a session stored under the same id) and starts its reader on `stream`.
Session register_active_session(const AgentConnection& conn, std::string session_id,
                                std::string cwd,
                                std::vector<protocol::SessionConfigOption> config_options,
                                protocol::SessionStream stream,
                                std::optional<protocol::SessionModeState> modes);

rt::Task<AcpResult<Session>> create_session(const AgentConnection& conn, std::string cwd,
                                            std::vector<std::string> additional_directories);
rt::Task<AcpResult<Session>> resume_session(const AgentConnection& conn, std::string session_id,
                                            std::string cwd, RestoreLimits limits = {});
rt::Task<AcpResult<Session>> load_session(const AgentConnection& conn, std::string session_id,
                                          std::string cwd, RestoreLimits limits = {});

// Starts a prompt turn and sends session/prompt; the cursor stands at the turn's first event.
// The turn goes on when the cursor is dropped.
rt::Task<AcpResult<PromptEventCursor>> send_prompt(const AgentConnection& conn,
                                                   std::string session_id,
                                                   std::vector<protocol::ContentBlock> prompt,
                                                   std::string user_message_id,
                                                   std::string agent_message_id);

// session/cancel; waits for nothing.
protocol::Result<void> cancel_prompt(const AgentConnection& conn, const std::string& session_id);

rt::Task<AcpResult<void>> set_mode(const AgentConnection& conn, std::string session_id,
                                   std::string mode_id);
// Returns the session's option list after the change (also published as ConfigOptionUpdate).
rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
set_config_option(const AgentConnection& conn, std::string session_id, std::string option_id,
                  std::string value_id);
// session/close when the agent offers it, then the session leaves the connection's map. An error
// answer leaves the session in the map.
rt::Task<AcpResult<void>> delete_session(const AgentConnection& conn, std::string session_id);

// Drains what the agent replays after session/load until `quiet` passes without an update; the
// count of discarded updates. Fails when the stream ends (the connection went away).
rt::Task<AcpResult<std::size_t>> drain_loaded_session_replay(protocol::SessionStream& stream,
                                                             std::chrono::milliseconds quiet);

// Waits for an answer in a task of its own for at most `limit`; a late answer is dropped.
rt::Task<AcpResult<protocol::Json>> await_request_detached(protocol::Connection connection,
                                                           std::string_view method,
                                                           protocol::Json params,
                                                           std::chrono::milliseconds limit);

} // namespace acp::connection
