// Turns an installed agent into a running, initialized ACP connection and tears it down again.
//
//   auto conn = co_await acp::connection::spawn_agent(installed);   // process + initialize
//   if (!conn) log(conn.error().to_string());   // "agent request timed out: agent initialize"
//   auto session = co_await (*conn)->create_session("/work/project", {});
//   auto cursor = co_await (*conn)->send_prompt(session->session_id(), blocks, "u-1", "a-1");
//   while (auto ev = co_await cursor->next()) ...
//   co_await (*conn)->shutdown();                // stops the agent once, however often called
//
// One connection task per launch owns the agent process and its JSON-RPC traffic; the launcher
// waits for the initialize answer (120 s by default). Dropping the last reference to an
// AgentConnection that was never shut down aborts its connection task, which kills the agent's
// process group.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp/connection/session.h"
#include "acp/error.h"
#include "acp/protocol/process.h"
#include "acp/protocol/rpc_peer.h"
#include "acp/protocol/schema.h"
#include "acp/session/bounds.h"
#include "registry/installed_agent.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/watch.h"

namespace pty {
class TerminalManager;
}

namespace acp::connection {

using error::AcpResult;

// How to start an agent process (our stand-in for an ACP library's stdio agent description).
struct SdkAgent {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Set in agent debug mode: sees every line to and from the agent.
  protocol::LineObserver observer;

  [[nodiscard]] protocol::ProcessSpec process_spec() const { return {command, args, env}; }
};

// The agent process description for an installed agent; reads the environment (debug mode).
[[nodiscard]] SdkAgent installed_agent_to_sdk_agent(const registry::install::InstalledAgent& agent);

// VARO_AGENT_DEBUG, trimmed and lower-cased, is "1", "on", "yes" or "true". Read on every call.
[[nodiscard]] bool agent_debug_enabled();

// Time limits of restoring a stored session; tests shrink them.
struct RestoreLimits {
  // How long session/resume and session/load may take.
  std::chrono::milliseconds restore_timeout = std::chrono::seconds(60);
  // After session/load: replayed updates are drained until this long passes without one.
  std::chrono::milliseconds replay_quiet = std::chrono::milliseconds(50);
};

// Time limits of a launch; tests shrink them.
struct SpawnOptions {
  std::chrono::milliseconds initialize_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(5);
  // How long an agent's permission request waits for a client's answer.
  std::chrono::milliseconds permission_timeout = std::chrono::seconds(600);
  // Steps of ending the agent process: its input closed, then SIGTERM, then SIGKILL.
  protocol::ShutdownTimings process;
  // How long the agent's output may stay open after its process exited (held by a descendant
  // outside its process group) before the connection is closed regardless.
  std::chrono::milliseconds exit_output_grace = std::chrono::milliseconds(500);
  // What may wait to be written to an agent that reads nothing; past it the connection ends.
  std::size_t max_queued_bytes = protocol::kDefaultMaxQueuedBytes;
  // What the events of one prompt turn of a session may weigh (TurnEvents).
  std::size_t max_turn_bytes = TurnEvents::kMaxHeldBytes;
  // What the kept session events of a session may weigh (SessionEventLog).
  std::size_t max_event_log_bytes = SessionEventLog::kMaxBytes;
  // What may wait for one session's reader (ConnectionOptions::max_session_queue_bytes).
  std::size_t max_session_queue_bytes = protocol::kDefaultMaxQueuedBytes;
  // Everything the server holds for this agent, in bytes, and the total over all agents it draws
  // on: past either the agent is cut off and its sessions end (protocol/byte_budget.h).
  std::size_t max_agent_bytes = protocol::kDefaultAgentBudgetBytes;
  std::shared_ptr<protocol::ByteBudget> total_budget = protocol::ByteBudget::all_agents();
  // The agent's own budget across its connections (drawing on total_budget), when its owner
  // keeps one: what its earlier connections' sessions still hold then counts against a restarted
  // agent too. None: the connection's budget draws on total_budget directly.
  std::shared_ptr<protocol::ByteBudget> agent_budget;
  // What each field the agent sends may hold (acp/session/bounds.h).
  session::FieldBounds field_bounds;
};

// The caller's grip on one connection task.
class AgentProcessHandle {
public:
  using ShutdownSender = rt::OneshotSender<std::monostate>;

  AgentProcessHandle(ShutdownSender shutdown_tx, std::string agent_id, rt::JoinHandle<void> task,
                     std::chrono::milliseconds shutdown_timeout);
  AgentProcessHandle(AgentProcessHandle&&) noexcept = default;
  AgentProcessHandle& operator=(AgentProcessHandle&&) noexcept = default;
  AgentProcessHandle(const AgentProcessHandle&) = delete;
  AgentProcessHandle& operator=(const AgentProcessHandle&) = delete;
  // Asks the task to stop and, if it is still held, aborts it without waiting.
  ~AgentProcessHandle();

  // Sends the shutdown request once; later calls, or a task that has ended, change nothing.
  void request_shutdown();
  // Asks the task to stop and waits for it (at most the shutdown timeout, then aborts it).
  // Never fails: outcomes are logged.
  rt::Task<void> shutdown() &&;

  std::optional<ShutdownSender> shutdown_tx;
  std::string agent_id;
  std::optional<rt::JoinHandle<void>> task;

private:
  std::chrono::milliseconds shutdown_timeout_;
};

// One initialized connection, shared by reference counting.
class AgentConnection {
public:
  AgentConnection(std::string agent_id, protocol::Connection connection,
                  protocol::AgentCapabilities agent_capabilities,
                  std::vector<protocol::AuthMethod> auth_methods,
                  std::shared_ptr<SessionTable> sessions,
                  std::shared_ptr<pty::TerminalManager> terminals,
                  std::chrono::milliseconds permission_timeout, std::size_t max_turn_bytes,
                  rt::WatchReceiver<bool> closed, AgentProcessHandle process,
                  std::shared_ptr<protocol::ByteBudget> budget = nullptr,
                  session::FieldBounds field_bounds = {},
                  std::size_t max_event_log_bytes = SessionEventLog::kMaxBytes);
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  [[nodiscard]] bool is_closed() const;
  // Resolves once the connection has closed (or its closed flag's sender is gone).
  rt::Task<void> wait_closed() const;
  // Empties the sessions (closing their event streams) and stops the agent. Runs once; later or
  // concurrent calls return at once. Never fails.
  rt::Task<void> shutdown();
  // Ends the connection task at once; the agent's whole process group is killed on the way out.
  // For owners that cannot wait any longer (the server's bounded shutdown).
  void kill_process();

  // ---- session operations (connection/session_ops.cpp) ----
  // Capabilities and advertised values are checked before anything is sent: a missing one fails
  // with Unsupported naming the ACP method. Resume and load wait at most `restore_timeout`; every
  // other request waits for the agent's answer or the end of the connection.

  // The live session under the id on this connection, if any.
  [[nodiscard]] std::optional<Session> get_session(const std::string& session_id) const;
  // Makes the session live on the connection: builds its state, puts it into the connection's map
  // (replacing a session stored under the same id) and starts its reader on `stream`.
  Session register_active_session(std::string session_id, std::string cwd,
                                  std::vector<protocol::SessionConfigOption> config_options,
                                  protocol::SessionStream stream,
                                  std::optional<protocol::SessionModeState> modes) const;
  [[nodiscard]] rt::Task<AcpResult<Session>>
  create_session(std::string cwd, std::vector<std::string> additional_directories) const;
  [[nodiscard]] rt::Task<AcpResult<Session>> resume_session(std::string session_id, std::string cwd,
                                                            RestoreLimits limits = {}) const;
  [[nodiscard]] rt::Task<AcpResult<Session>> load_session(std::string session_id, std::string cwd,
                                                          RestoreLimits limits = {}) const;
  // Starts a prompt turn and sends session/prompt; the cursor stands at the turn's first event.
  // The turn goes on when the cursor is dropped.
  [[nodiscard]] rt::Task<AcpResult<PromptEventCursor>>
  send_prompt(std::string session_id, std::vector<protocol::ContentBlock> prompt,
              std::string user_message_id, std::string agent_message_id) const;
  // session/cancel; waits for nothing.
  [[nodiscard]] protocol::Result<void> cancel_prompt(const std::string& session_id) const;
  [[nodiscard]] rt::Task<AcpResult<void>> set_mode(std::string session_id,
                                                   std::string mode_id) const;
  // The session's option list after the change (also published as ConfigOptionUpdate).
  [[nodiscard]] rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
  set_config_option(std::string session_id, std::string option_id, std::string value_id) const;
  // session/cancel when a turn runs, session/close when the agent offers it, then the session
  // leaves the connection's map and is forgotten (its turn ends cancelled, its reader stops, its
  // events close). An error answer to session/close leaves the session in the map.
  [[nodiscard]] rt::Task<AcpResult<void>> delete_session(std::string session_id) const;

  const std::string agent_id;
  // Every request and notification to the agent goes through this handle.
  const protocol::Connection connection;
  const protocol::AgentCapabilities agent_capabilities;
  const std::vector<protocol::AuthMethod> auth_methods;
  const std::shared_ptr<SessionTable> sessions;
  const std::shared_ptr<pty::TerminalManager> terminals;
  // How long an agent's permission request waits for a client's answer.
  const std::chrono::milliseconds permission_timeout;
  // What the events of one prompt turn of its sessions may weigh.
  const std::size_t max_turn_bytes;
  const rt::WatchReceiver<bool> closed;
  // What everything held for this agent is charged to (none: nothing is counted).
  const std::shared_ptr<protocol::ByteBudget> budget;
  // What each field the agent sends may hold.
  const session::FieldBounds field_bounds;
  const std::size_t max_event_log_bytes;

private:
  rt::JoinHandle<void> task_; // a second grip on the connection task, for kill_process
  rt::AsyncMutex process_mutex_;
  std::optional<AgentProcessHandle> process_; // guarded by process_mutex_
};

// Starts the agent process and its connection task and waits for the initialize answer.
// Fails with Timeout("agent initialize") or ConnectionFailed("failed to establish connection"),
// the latter caused by what ended the connection task.
[[nodiscard]] rt::Task<AcpResult<std::shared_ptr<AgentConnection>>>
spawn_agent(registry::install::InstalledAgent agent, SpawnOptions options = {});

// Waits for an answer in a task of its own for at most `limit`; a late answer is dropped.
[[nodiscard]] rt::Task<AcpResult<protocol::Json>>
await_request_detached(protocol::Connection connection, std::string_view method,
                       protocol::Json params, std::chrono::milliseconds limit);

// Drops what the agent replays after session/load as it arrives, until `quiet` passes without an
// update; the count of updates the stream dropped since it opened. Fails when the connection
// went away.
[[nodiscard]] rt::Task<AcpResult<std::size_t>>
drain_loaded_session_replay(protocol::SessionStream& stream, std::chrono::milliseconds quiet);

} // namespace acp::connection
