/*
 * Keeps one registered connection per agent id and an index from session id to agent id, and
 * routes session calls through both. A connect resolves and spawns the agent under a per-agent
 * lock, then registers it; session calls find the agent in the index, take its live connection and
 * forward to it. A watcher task shares the maps with the manager and takes out a connection and
 * its sessions once it closes. The map mutexes are released before a co_await, while the per-agent
 * connect lock is held across them.
 */
#include "acp/manager/connection_manager.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "rt/freed_memory.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "util/try.h"

namespace acp::manager {

namespace {

constexpr const char* kTarget = "acp::manager";

// Scans the whole index, since it maps session to agent and has no reverse lookup. It goes by
// agent id alone, so entries are dropped whichever connection they were made on.
void evict_agent_sessions(ConnectionManager::Maps& maps, const std::string& agent_id) {
  std::unique_lock lock(maps.sessions_mutex);
  std::erase_if(maps.session_agents, [&](const auto& entry) { return entry.second == agent_id; });
}

// Takes the maps rather than the manager, so they stay valid even if the manager is destroyed
// while this task waits.
rt::Task<void> watch_task(std::shared_ptr<ConnectionManager::Maps> maps, std::string agent_id,
                          ConnectionPtr connection, std::shared_ptr<rt::FreedMemory> freed) {
  co_await connection->wait_closed();
  {
    // The lock ends with this block, so the eviction and the await below run without it.
    // disconnect and disconnect_all take the entry out first, so after them the watcher finds
    // nothing of its own here and returns early.
    std::unique_lock lock(maps->connections_mutex);
    auto it = maps->connections.find(agent_id);
    // Only this very connection: a newer one registered under the id stays.
    if (it == maps->connections.end() || it->second != connection)
      co_return;
    maps->connections.erase(it);
  }
  evict_agent_sessions(*maps, agent_id);
  LOG_WARN(kTarget, "agent connection closed; evicted from manager",
           {{"agent_id", logging::display(agent_id)}});
  // A connection cut off for what it held lets go of up to its whole budget as it ends; no turn
  // or deletion ends with it to have that handed back.
  connection.reset();
  // Comes after the reset so that this task's own hold on the connection is gone by then.
  freed->return_later(co_await rt::this_executor);
}

// Takes its arguments by value because it runs as its own task, and a coroutine frame would store
// reference parameters only as references to what the caller holds.
rt::Task<void> shutdown_during_disconnect_all(std::string agent_id, ConnectionPtr connection) {
  LOG_INFO(kTarget, "disconnecting agent during shutdown",
           {{"agent_id", logging::display(agent_id)}});
  co_await connection->shutdown();
}

} // namespace

// ensure_connected calls shared_from_this, which throws unless a shared_ptr owns the manager, so a
// manager has to be made this way.
std::shared_ptr<ConnectionManager> ConnectionManager::create(ManagerOptions options) {
  return std::make_shared<ConnectionManager>(std::move(options));
}

ConnectionManager::ConnectionManager(ManagerOptions options)
    : options_(std::move(options)), maps_(std::make_shared<Maps>()),
      freed_(rt::FreedMemory::create(options_.freed_memory_return_period)) {}

// ---- connecting --------------------------------------------------------------------------------

rt::Task<AcpResult<void>> ConnectionManager::ensure_connected(std::string agent_id,
                                                              Resolver resolver) {
  // A task of its own, so a launch that has begun finishes and registers even when the caller
  // stops waiting.
  auto ex = co_await rt::this_executor;
  // connect_task gets a shared pointer to the manager, so the manager lives until the launch is
  // done even if its other owners let go.
  auto task =
      rt::spawn(ex, connect_task(shared_from_this(), std::move(agent_id), std::move(resolver)));
  auto joined = co_await task.join();
  // Two results are nested: the outer one fails when joining the task fails and becomes a
  // ConnectionFailed, the inner one is the outcome of the connect and is passed on as it is.
  if (!joined)
    co_return std::unexpected(AcpError::connection_failed(
        fmt::format("agent connect task failed: {}", joined.error().to_string())));
  co_return std::move(*joined);
}

rt::Task<AcpResult<void>> ConnectionManager::connect_task(std::shared_ptr<ConnectionManager> self,
                                                          std::string agent_id, Resolver resolver) {
  auto lock = self->connect_lock(agent_id);
  // Held until the coroutine returns, so for one agent the check, the resolver and the launch form
  // one step, while other agents connect in parallel. If the first of two callers fails, the
  // second finds no connection, runs its own resolver and tries again.
  auto guard = co_await lock->lock();
  // Re-checked under the lock: a caller that waited here finds the first caller's connection.
  if (self->live_connection(agent_id))
    co_return AcpResult<void>{};
  // The resolver runs only when a launch is needed, and its error goes to the caller with nothing
  // registered.
  CO_TRY_ASSIGN(auto installed, co_await resolver());
  co_return co_await self->connect_locked(std::move(installed));
}

rt::Task<AcpResult<void>>
ConnectionManager::connect_locked(registry::install::InstalledAgent agent) {
  // Copied first because agent is moved into spawn_agent below, while the id is needed after that.
  const std::string agent_id = agent.agent_id;
  LOG_INFO(kTarget, "connecting to agent",
           {{"agent_id", logging::display(agent_id)}, {"cmd", logging::display(agent.command)}});
  // A copy, so the agent's budget is set for this launch alone and options_ stays as configured.
  auto spawn = options_.spawn;
  // An agent cut off and started again still answers for what its closed sessions hold, so what
  // it can make the server keep stays bounded over all its sessions, not per start.
  spawn.agent_budget = agent_budget(agent_id);
  CO_TRY_ASSIGN(auto launched,
                co_await connection::spawn_agent(std::move(agent), std::move(spawn)));
  ConnectionPtr connection = std::move(launched);
  watch_connection(agent_id, connection);
  ConnectionPtr previous;
  {
    std::unique_lock lock(maps_->connections_mutex);
    // For an id not in the map, the subscript inserts a null pointer and previous comes back null.
    // Otherwise previous is the old connection, and lookups find the new one from here on.
    auto& slot = maps_->connections[agent_id];
    previous = std::exchange(slot, connection);
  }
  if (previous) {
    // The old connection was already closed when connect_task checked it, but still registered.
    // Its index entries go because they name only the agent and would now lead to the new
    // connection, which did not open those sessions. The shutdown is awaited outside the map lock,
    // so it does not block lookups.
    evict_sessions_for_agent(agent_id);
    co_await previous->shutdown();
    previous.reset();
  }
  LOG_INFO(kTarget, "agent connected", {{"agent_id", logging::display(agent_id)}});
  co_return AcpResult<void>{};
}

std::optional<ConnectionPtr> ConnectionManager::live_connection(const std::string& agent_id) const {
  ConnectionPtr connection;
  {
    std::shared_lock lock(maps_->connections_mutex);
    auto it = maps_->connections.find(agent_id);
    if (it == maps_->connections.end())
      return std::nullopt;
    connection = it->second;
  }
  // A closed connection can sit in the map until its watcher removes it, so being registered is
  // not enough. The answer is a snapshot: the connection may close right after the return.
  if (connection->is_closed())
    return std::nullopt;
  return connection;
}

AcpResult<ConnectionPtr>
ConnectionManager::require_connection(std::optional<ConnectionPtr> connection,
                                      const std::string& agent_id) {
  if (!connection)
    return std::unexpected(AcpError::not_connected(agent_id));
  return std::move(*connection);
}

std::shared_ptr<protocol::ByteBudget> ConnectionManager::agent_budget(const std::string& agent_id) {
  std::lock_guard lock(budgets_mutex_);
  auto& slot = budgets_[agent_id];
  // The slot is a weak pointer, so a budget lives as long as something still uses it. If a closed
  // session still holds it, a restarted agent gets that same budget; once nobody does, lock()
  // gives null and a new one is made from the configured limit.
  auto budget = slot.lock();
  if (!budget) {
    budget =
        protocol::ByteBudget::create(options_.spawn.max_agent_bytes, options_.spawn.total_budget);
    slot = budget;
  }
  return budget;
}

// The lock object is shared, so a caller keeps it after the map mutex is released, and later calls
// for the same id get the same object. Dropping an entry while someone waits on it would let a
// second launch start beside the first.
std::shared_ptr<rt::AsyncMutex> ConnectionManager::connect_lock(const std::string& agent_id) {
  std::lock_guard lock(connect_locks_mutex_);
  auto& slot = connect_locks_[agent_id];
  if (!slot)
    slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

// ---- the session index -------------------------------------------------------------------------

void ConnectionManager::index_session(const std::string& session_id, const std::string& agent_id) {
  // Overwrites whatever the id pointed to before, unlike index_new_session. It serves resume and
  // load, where the caller chose the id and not the agent.
  std::unique_lock lock(maps_->sessions_mutex);
  maps_->session_agents[session_id] = agent_id;
}

bool ConnectionManager::index_new_session(const std::string& session_id,
                                          const std::string& agent_id) {
  // Stays held while live_connection takes connections_mutex, which makes the check and the
  // takeover one step. Code that holds connections_mutex must therefore not lock sessions_mutex,
  // or the two could deadlock.
  std::unique_lock lock(maps_->sessions_mutex);
  // try_emplace leaves an existing entry as it is, so a taken id is judged before anything is
  // overwritten. With S1 in use on live agent A, a claim by B returns false and the index still
  // says A; if A's connection has closed, S1 moves to B.
  auto [it, added] = maps_->session_agents.try_emplace(session_id, agent_id);
  if (added)
    return true;
  // An entry whose session is gone (its agent exited and the eviction has not run yet) names
  // nothing in use.
  if (auto owner = live_connection(it->second); owner && (*owner)->get_session(session_id))
    return false;
  it->second = agent_id;
  return true;
}

void ConnectionManager::remove_index_entry(const std::string& session_id) {
  std::unique_lock lock(maps_->sessions_mutex);
  maps_->session_agents.erase(session_id);
}

// Looks up the agent in the index, then the session on that agent's live connection. An entry that
// fails the second step is stale and is dropped here. The three misses all give SessionNotFound,
// even when the cause is a closed agent.
rt::Task<AcpResult<std::pair<ConnectionPtr, Session>>>
ConnectionManager::session_entry(std::string session_id) {
  std::string agent_id;
  {
    std::shared_lock lock(maps_->sessions_mutex);
    auto it = maps_->session_agents.find(session_id);
    if (it == maps_->session_agents.end())
      co_return std::unexpected(AcpError::session_not_found(session_id));
    // Copied out so that the shared lock is gone before remove_index_entry takes the same mutex
    // exclusively, which would block on it.
    agent_id = it->second;
  }
  auto connection = live_connection(agent_id);
  if (!connection) {
    remove_index_entry(session_id);
    co_return std::unexpected(AcpError::session_not_found(session_id));
  }
  auto session = (*connection)->get_session(session_id);
  if (!session) {
    remove_index_entry(session_id);
    co_return std::unexpected(AcpError::session_not_found(session_id));
  }
  co_return std::pair<ConnectionPtr, Session>(std::move(*connection), std::move(*session));
}

rt::Task<std::optional<Session>> ConnectionManager::get_session(std::string session_id) {
  auto entry = co_await session_entry(std::move(session_id));
  // The reason for the miss is dropped: an unknown id, a closed agent and a vanished session all
  // come out as nullopt.
  if (!entry)
    co_return std::nullopt;
  co_return std::move(entry->second);
}

rt::Task<AcpResult<void>>
ConnectionManager::wait_session_connection_closed(std::string session_id) {
  // An unknown session fails at once instead of waiting. This pointer keeps the connection alive,
  // so the wait goes on even after the watcher or a disconnect takes it out of the map.
  ConnectionPtr connection;
  {
    CO_TRY_ASSIGN(auto entry, co_await session_entry(std::move(session_id)));
    connection = std::move(entry.first);
  } // the session handle is not held while waiting
  co_await connection->wait_closed();
  co_return AcpResult<void>{};
}

void ConnectionManager::evict_sessions_for_agent(const std::string& agent_id) {
  evict_agent_sessions(*maps_, agent_id);
}

void ConnectionManager::watch_connection(std::string agent_id, ConnectionPtr connection) {
  // Read into a local before connection is moved into the task, since the order in which call
  // arguments are evaluated is not fixed.
  auto ex = connection->connection.executor();
  rt::spawn(ex, watch_task(maps_, std::move(agent_id), std::move(connection), freed_));
}

// ---- disconnecting -----------------------------------------------------------------------------

rt::Task<AcpResult<void>> ConnectionManager::disconnect(std::string agent_id) {
  LOG_INFO(kTarget, "disconnecting from agent", {{"agent_id", logging::display(agent_id)}});
  ConnectionPtr connection;
  {
    std::unique_lock lock(maps_->connections_mutex);
    auto it = maps_->connections.find(agent_id);
    if (it == maps_->connections.end())
      co_return std::unexpected(AcpError::not_connected(agent_id));
    // Taking the entry out before the shutdown hides the agent from new calls at once, and a
    // second disconnect gets NotConnected rather than shutting the same connection down again.
    connection = std::move(it->second);
    maps_->connections.erase(it);
  }
  evict_sessions_for_agent(agent_id);
  co_await connection->shutdown();
  co_return AcpResult<void>{};
}

rt::Task<void> ConnectionManager::disconnect_all() {
  std::unordered_map<std::string, ConnectionPtr> taken;
  {
    std::unique_lock lock(maps_->connections_mutex);
    // The swap empties the map in one step, so the shutdowns run without the lock and a watcher
    // that wakes during them finds no entry.
    taken.swap(maps_->connections);
  }
  {
    std::unique_lock lock(maps_->sessions_mutex);
    maps_->session_agents.clear();
  }
  if (taken.empty())
    co_return;
  std::vector<std::pair<ConnectionPtr, rt::JoinHandle<void>>> shutdowns;
  auto ex = co_await rt::this_executor;
  // Each shutdown starts here as its own task, so they run side by side. The list keeps a copy of
  // the connection too, because kill_process needs it when the task does not end.
  for (auto& [agent_id, connection] : taken)
    shutdowns.emplace_back(connection,
                           rt::spawn(ex, shutdown_during_disconnect_all(agent_id, connection)));
  // Joins one by one, but the tasks already run, so the bound covers the whole set and not each
  // agent. The list is a parameter because captures of a coroutine lambda live in the closure, not
  // in the coroutine frame.
  auto all =
      [](std::vector<std::pair<ConnectionPtr, rt::JoinHandle<void>>>* list) -> rt::Task<void> {
    for (auto& [connection, handle] : *list)
      (void)co_await handle.join();
  };
  (void)co_await rt::timeout(options_.disconnect_all_bound, all(&shutdowns));
  // Whatever has not stopped in time is killed: no agent process outlives the server.
  for (auto& [connection, handle] : shutdowns)
    if (!handle.is_finished()) {
      connection->kill_process();
      handle.abort();
    }
}

// ---- session operations ------------------------------------------------------------------------

rt::Task<AcpResult<PromptEventCursor>>
ConnectionManager::send_prompt(std::string session_id, std::vector<protocol::ContentBlock> prompt,
                               std::string user_message_id, std::string agent_message_id) {
  // session_id goes in as a copy, since it is moved into the forwarded call afterwards. entry
  // stays in the coroutine frame and keeps the connection alive until that call is done.
  CO_TRY_ASSIGN(auto entry, co_await session_entry(session_id));
  co_return co_await entry.first->send_prompt(std::move(session_id), std::move(prompt),
                                              std::move(user_message_id),
                                              std::move(agent_message_id));
}

rt::Task<AcpResult<Session>>
ConnectionManager::create_session(std::string agent_id, std::string cwd,
                                  std::vector<std::string> additional_directories) {
  LOG_DEBUG(kTarget, "creating session on agent",
            {{"agent_id", logging::display(agent_id)},
             {"cwd", logging::display(cwd)},
             {"additional_directories",
              logging::display(fmt::format("{}", fmt::join(additional_directories, ",")))}});
  CO_TRY_ASSIGN(auto connection, require_connection(live_connection(agent_id), agent_id));
  auto session =
      co_await connection->create_session(std::move(cwd), std::move(additional_directories));
  // A failed create returns before the index is touched.
  if (!session)
    co_return session;
  const std::string session_id = session->session_id();
  if (!index_new_session(session_id, agent_id)) {
    // An agent may answer with any id, another agent's live one included: that session stays
    // where it is, and the new one is closed on the connection that made it, never through the
    // index, which still names the session's owner.
    LOG_WARN(
        kTarget, "agent answered session/new with a session id already in use",
        {{"agent_id", logging::display(agent_id)}, {"session_id", logging::outside(session_id)}});
    if (auto closed = co_await connection->delete_session(session_id); !closed)
      LOG_DEBUG(kTarget, "failed to close the refused agent session",
                {{"agent_id", logging::display(agent_id)},
                 {"error", logging::outside(closed.error().to_string())}});
    co_return std::unexpected(AcpError::protocol(protocol::RpcError::internal_error(
        protocol::Json("the agent answered with a session id that is already in use"))));
  }
  co_return session;
}

rt::Task<AcpResult<Session>>
ConnectionManager::resume_session(std::string agent_id, std::string session_id, std::string cwd) {
  CO_TRY_ASSIGN(auto connection, require_connection(live_connection(agent_id), agent_id));
  // The index is written only on success, so a failed resume leaves an earlier entry for the id as
  // it was. session_id is not moved because the index needs it afterwards.
  auto session = co_await connection->resume_session(session_id, std::move(cwd), options_.restore);
  if (session)
    index_session(session_id, agent_id);
  co_return session;
}

rt::Task<AcpResult<Session>>
ConnectionManager::load_session(std::string agent_id, std::string session_id, std::string cwd) {
  CO_TRY_ASSIGN(auto connection, require_connection(live_connection(agent_id), agent_id));
  auto session = co_await connection->load_session(session_id, std::move(cwd), options_.restore);
  if (session)
    index_session(session_id, agent_id);
  co_return session;
}

rt::Task<AcpResult<void>> ConnectionManager::set_mode(std::string session_id, std::string mode_id) {
  CO_TRY_ASSIGN(auto entry, co_await session_entry(session_id));
  co_return co_await entry.first->set_mode(std::move(session_id), std::move(mode_id));
}

rt::Task<AcpResult<std::vector<protocol::SessionConfigOption>>>
ConnectionManager::set_config_option(std::string session_id, std::string option_id,
                                     std::string value_id) {
  CO_TRY_ASSIGN(auto entry, co_await session_entry(session_id));
  co_return co_await entry.first->set_config_option(std::move(session_id), std::move(option_id),
                                                    std::move(value_id));
}

rt::Task<AcpResult<void>> ConnectionManager::delete_session(std::string session_id) {
  LOG_DEBUG(kTarget, "deleting session", {{"session_id", logging::display(session_id)}});
  CO_TRY_ASSIGN(auto entry, co_await session_entry(session_id));
  auto result = co_await entry.first->delete_session(session_id);
  // Removed whatever the agent answered, so the id is no longer found here even after a failed
  // deletion; the caller still gets the agent's result.
  remove_index_entry(session_id);
  co_return result;
}

rt::Task<AcpResult<void>> ConnectionManager::authenticate(std::string agent_id,
                                                          std::string method_id) {
  CO_TRY_ASSIGN(auto connection, require_connection(live_connection(agent_id), agent_id));
  const auto& methods = connection->auth_methods;
  // Checked against the methods held on the connection, so an unknown id is refused without a
  // request to the agent. An empty list refuses every id.
  if (std::ranges::none_of(methods, [&](const auto& m) { return m.id == method_id; }))
    co_return std::unexpected(AcpError::unsupported("authenticate"));
  // Built before the co_await: GCC 12 destroys temporaries inside a co_await expression twice.
  auto params = protocol::to_value(protocol::AuthenticateRequest{.method_id = method_id});
  // The content of the reply is not used; only a failure is passed on.
  CO_TRY(co_await connection->connection.request("authenticate", std::move(params)));
  co_return AcpResult<void>{};
}

// Hands the list back by value, so it stays usable after the connection is gone.
AcpResult<std::vector<protocol::AuthMethod>>
ConnectionManager::auth_methods(const std::string& agent_id) const {
  TRY_ASSIGN(auto connection, require_connection(live_connection(agent_id), agent_id));
  return connection->auth_methods;
}

// False also for a registered connection that has already closed, since live_connection filters
// those out.
bool ConnectionManager::is_connected(const std::string& agent_id) const {
  return live_connection(agent_id).has_value();
}

} // namespace acp::manager
