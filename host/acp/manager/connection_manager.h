// At most one live ACP connection per agent id: agents are started on demand, the session each
// live session belongs to is remembered, connections whose agent went away are dropped, and all
// agents are stopped when the server stops.
//
//   auto manager = acp::manager::ConnectionManager::create();
//   co_await manager->ensure_connected("demo", [] () -> rt::Task<std::expected<InstalledAgent,
//                                                  AcpError>> { co_return demo_installed(); });
//   auto session = co_await manager->create_session("demo", "/work/project", {});
//   auto cursor = co_await manager->send_prompt(session->session_id(), blocks, "u-1", "a-1");
//   co_await manager->disconnect_all();
//
// Lock order: an agent's own lock (connect_lock) is outermost and may be held across install and
// launch; the two maps are each locked for one map operation only, never together.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp/connection/agent_connection.h"
#include "acp/error.h"
#include "registry/installed_agent.h"
#include "rt/freed_memory.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace acp::manager {

using connection::AgentConnection;
using connection::PromptEventCursor;
using connection::Session;
using error::AcpError;
using error::AcpResult;
using ConnectionPtr = std::shared_ptr<AgentConnection>;

// Finds or installs the agent; called at most once per ensure_connected, under the agent's lock.
using Resolver =
    std::function<rt::Task<std::expected<registry::install::InstalledAgent, AcpError>>()>;

struct ManagerOptions {
  connection::SpawnOptions spawn;
  connection::RestoreLimits restore;
  // How long disconnect_all waits for orderly shutdowns before it kills what is left.
  std::chrono::milliseconds disconnect_all_bound = std::chrono::seconds(3);
  // How long after an agent's connection ends the memory it freed is handed back to the system.
  std::chrono::milliseconds freed_memory_return_period = std::chrono::seconds(3);
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
  // An empty manager.
  [[nodiscard]] static std::shared_ptr<ConnectionManager> create(ManagerOptions options = {});

  // Makes sure the agent has a live connection, starting it (through the resolver) when it has
  // none. Concurrent calls for one agent start one process. The work goes on in a task of its
  // own when the caller stops waiting.
  [[nodiscard]] rt::Task<AcpResult<void>> ensure_connected(std::string agent_id, Resolver resolver);
  // Launches and registers a connection; the caller holds the agent's lock.
  [[nodiscard]] rt::Task<AcpResult<void>> connect_locked(registry::install::InstalledAgent agent);

  // The agent's registered connection unless it has closed.
  [[nodiscard]] std::optional<ConnectionPtr> live_connection(const std::string& agent_id) const;
  [[nodiscard]] static AcpResult<ConnectionPtr>
  require_connection(std::optional<ConnectionPtr> connection, const std::string& agent_id);

  void index_session(const std::string& session_id, const std::string& agent_id);
  // The connection and live session serving the session id; stale index entries are dropped.
  [[nodiscard]] rt::Task<AcpResult<std::pair<ConnectionPtr, Session>>>
  session_entry(std::string session_id);
  rt::Task<std::optional<Session>> get_session(std::string session_id);
  // Resolves when the connection serving the session closes.
  [[nodiscard]] rt::Task<AcpResult<void>> wait_session_connection_closed(std::string session_id);

  // The agent's own lock (created on first use, never removed). agent_lock is the same lock.
  [[nodiscard]] std::shared_ptr<rt::AsyncMutex> connect_lock(const std::string& agent_id);
  [[nodiscard]] std::shared_ptr<rt::AsyncMutex> agent_lock(const std::string& agent_id) {
    return connect_lock(agent_id);
  }

  [[nodiscard]] rt::Task<AcpResult<void>> disconnect(std::string agent_id);
  // Stops every agent concurrently; what has not stopped within the bound is killed (its process
  // group). Never fails.
  rt::Task<void> disconnect_all();
  void evict_sessions_for_agent(const std::string& agent_id);
  // Starts the task that evicts the connection once it closes.
  void watch_connection(std::string agent_id, ConnectionPtr connection);

  // ---- session operations ----
  [[nodiscard]] rt::Task<AcpResult<PromptEventCursor>>
  send_prompt(std::string session_id, std::vector<protocol::ContentBlock> prompt,
              std::string user_message_id, std::string agent_message_id);
  [[nodiscard]] rt::Task<AcpResult<Session>>
  create_session(std::string agent_id, std::string cwd,
                 std::vector<std::string> additional_directories);
  [[nodiscard]] rt::Task<AcpResult<Session>>
  resume_session(std::string agent_id, std::string session_id, std::string cwd);
  [[nodiscard]] rt::Task<AcpResult<Session>> load_session(std::string agent_id,
                                                          std::string session_id, std::string cwd);
  [[nodiscard]] rt::Task<AcpResult<void>> set_mode(std::string session_id, std::string mode_id);
  [[nodiscard]] rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
  set_config_option(std::string session_id, std::string option_id, std::string value_id);
  [[nodiscard]] rt::Task<AcpResult<void>> delete_session(std::string session_id);
  [[nodiscard]] rt::Task<AcpResult<void>> authenticate(std::string agent_id, std::string method_id);
  [[nodiscard]] AcpResult<std::vector<protocol::AuthMethod>>
  auth_methods(const std::string& agent_id) const;
  [[nodiscard]] bool is_connected(const std::string& agent_id) const;

  // Shared with the watcher tasks.
  struct Maps {
    mutable std::shared_mutex connections_mutex;
    std::unordered_map<std::string, ConnectionPtr> connections;
    mutable std::shared_mutex sessions_mutex;
    std::unordered_map<std::string, std::string> session_agents;
  };

  explicit ConnectionManager(ManagerOptions options);

private:
  [[nodiscard]] static rt::Task<AcpResult<void>>
  connect_task(std::shared_ptr<ConnectionManager> self, std::string agent_id, Resolver resolver);
  void remove_index_entry(const std::string& session_id);
  // Indexes a session just created; false, leaving the index as it is, when the id already
  // names a session.
  [[nodiscard]] bool index_new_session(const std::string& session_id, const std::string& agent_id);

  // The agent's budget across its connections: lives while anything charged to it does.
  [[nodiscard]] std::shared_ptr<protocol::ByteBudget> agent_budget(const std::string& agent_id);

  ManagerOptions options_;
  std::shared_ptr<Maps> maps_;
  std::shared_ptr<rt::FreedMemory> freed_;
  std::mutex budgets_mutex_;
  std::unordered_map<std::string, std::weak_ptr<protocol::ByteBudget>> budgets_;
  std::mutex connect_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> connect_locks_;
};

} // namespace acp::manager
