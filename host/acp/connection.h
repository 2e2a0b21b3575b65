// Turns an installed agent into a running, initialized ACP connection and tears it down again.
//
//   auto conn = co_await acp::connection::spawn_agent(installed);   // process + initialize
//   if (!conn) log(conn.error().to_string());   // "agent request timed out: agent initialize"
//   co_await (*conn)->connection.request("session/new", params);
//   co_await (*conn)->shutdown();                // stops the agent once, however often called
//
// One connection task per launch owns the agent process and its JSON-RPC traffic; the launcher
// waits for the initialize answer (120 s by default). Dropping the last reference to an
// AgentConnection that was never shut down aborts its connection task, which kills the agent's
// process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp/error.h"
#include "acp/protocol/connection.h"
#include "acp/protocol/process.h"
#include "acp/protocol/schema.h"
#include "acp/session.h"
#include "registry/installed_agent.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/watch.h"

namespace acp::terminal {
class TerminalManager;
}

namespace acp::connection {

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
};

// The caller's grip on one connection task.
class AgentProcessHandle {
public:
  using ShutdownSender = rt::OneshotSender<std::monostate>;

  AgentProcessHandle(ShutdownSender shutdown_tx, std::string agent_id,
                     rt::JoinHandle<void> task, std::chrono::milliseconds shutdown_timeout);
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
                  std::shared_ptr<terminal::TerminalManager> terminals,
                  rt::WatchReceiver<bool> closed, AgentProcessHandle process);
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

  // ---- sessions (defined in sessions/session_ops.cpp) ----
  [[nodiscard]] rt::Task<std::optional<Session>> get_session(std::string session_id) const;
  rt::Task<Session> register_active_session(std::string session_id, std::string cwd,
                                            std::vector<protocol::SessionConfigOption> config_options,
                                            protocol::SessionStream stream,
                                            std::optional<protocol::SessionModeState> modes) const;
  rt::Task<std::expected<Session, error::AcpError>>
  create_session(std::string cwd, std::vector<std::string> additional_directories) const;
  rt::Task<std::expected<Session, error::AcpError>>
  resume_session(std::string session_id, std::string cwd, RestoreLimits limits = {}) const;
  rt::Task<std::expected<Session, error::AcpError>>
  load_session(std::string session_id, std::string cwd, RestoreLimits limits = {}) const;
  rt::Task<std::expected<PromptEventCursor, error::AcpError>>
  send_prompt(std::string session_id, std::vector<protocol::ContentBlock> prompt,
              std::string user_message_id, std::string agent_message_id) const;
  [[nodiscard]] protocol::Result<void> cancel_prompt(const std::string& session_id) const;
  rt::Task<std::expected<void, error::AcpError>> set_mode(std::string session_id,
                                                          std::string mode_id) const;
  rt::Task<std::expected<std::vector<protocol::SessionConfigOption>, error::AcpError>>
  set_config_option(std::string session_id, std::string option_id, std::string value_id) const;
  rt::Task<std::expected<void, error::AcpError>> delete_session(std::string session_id) const;

  const std::string agent_id;
  // Every request and notification to the agent goes through this handle.
  const protocol::Connection connection;
  const protocol::AgentCapabilities agent_capabilities;
  const std::vector<protocol::AuthMethod> auth_methods;
  const std::shared_ptr<SessionTable> sessions;
  const std::shared_ptr<terminal::TerminalManager> terminals;
  const rt::WatchReceiver<bool> closed;

private:
  rt::JoinHandle<void> task_; // a second grip on the connection task, for kill_process
  rt::AsyncMutex process_mutex_;
  std::optional<AgentProcessHandle> process_; // guarded by process_mutex_
};

// Starts the agent process and its connection task and waits for the initialize answer.
// Fails with Timeout("agent initialize") or ConnectionFailed("failed to establish connection").
rt::Task<std::expected<std::shared_ptr<AgentConnection>, error::AcpError>>
spawn_agent(registry::install::InstalledAgent agent, SpawnOptions options = {});

} // namespace acp::connection
