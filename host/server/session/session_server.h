// The session engine: the state behind varo.session.v1.SessionService for agent sessions (kind 1)
// and terminal sessions (kind 2), the bodies of its session methods, and the prompt road and
// terminal bodies it holds for the rest (routes.h binds each method to its owner). It is a value
// of shared handles; background tasks (attaches, metadata watchers, stream feeders) hold copies.
//
//   auto list_tx = server::session::session_list_events();
//   server::session::SessionServer engine(manager, db, registry, terminals, list_tx);
//   auto reply = co_await engine.open_session(request);   // OpenSessionResponse or a ServerError
//   auto stream = co_await engine.subscribe_session_list({});  // a receiver of list events
//
// Locks, in the only order they are taken: the attach-lock map's mutex (held only to fetch or
// create an entry), one session's attach lock (held across connect, resume/load and the option
// restore, and by DeleteSession across closing the live session and deleting the row), then the
// connection manager's own locks; the watcher set is locked for one insert or removal at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "acp/connection/session.h"
#include "acp/manager/connection_manager.h"
#include "registry/index.h"
#include "registry/installed_agent.h"
#include "rt/broadcast.h"
#include "rt/channel.h"
#include "rt/rw_lock.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "server/db/db.h"
#include "server/error/reply.h"
#include "server/session/turn_task.h"
#include "varo/session/v1/session.pb.h"

namespace server::terminal_session {
class TerminalSessionManager;
class TerminalRpcs;
} // namespace server::terminal_session

namespace server::session {

class PromptRoad;

namespace pb = varo::session::v1;

using Registry = rt::RwLock<registry::RegistryIndex>;
using SessionListSender = rt::BroadcastSender<pb::SessionListEvent>;

inline constexpr std::size_t kSessionListCapacity = 64;

// The session-list broadcast (capacity 64), without any receiver yet.
[[nodiscard]] SessionListSender session_list_events();

// Why a stored agent session could not be attached.
class AttachAgentSessionError {
public:
  // The agent confirmed that it does not know the session; `agent_error` is its own text.
  struct Missing {
    std::string agent_error;
    bool operator==(const Missing&) const = default;
  };
  // Every other failure; `message` is the client's status message.
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };
  // The stored session was deleted before the attach could begin; nothing was asked of the agent.
  struct Deleted {
    bool operator==(const Deleted&) const = default;
  };

  AttachAgentSessionError(Missing m) : value_(std::move(m)) {}     // NOLINT: implicit
  AttachAgentSessionError(Unavailable u) : value_(std::move(u)) {} // NOLINT: implicit
  AttachAgentSessionError(Deleted d) : value_(d) {}                // NOLINT: implicit
  [[nodiscard]] bool is_missing() const { return std::holds_alternative<Missing>(value_); }
  [[nodiscard]] const std::variant<Missing, Unavailable, Deleted>& value() const { return value_; }
  // "Missing", "Deleted", or Unavailable("<escaped text>").
  [[nodiscard]] std::string debug() const;
  bool operator==(const AttachAgentSessionError&) const = default;

private:
  std::variant<Missing, Unavailable, Deleted> value_;
};

// Time limits and the hooks start-up provides; tests shrink and replace them.
struct SessionServerOptions {
  // How long OpenSession with wait_for_agent waits for the attach.
  std::chrono::milliseconds open_attach_timeout = std::chrono::seconds(60);
  // Demo mode (VARO_DEMO) by default.
  std::function<bool()> demo_enabled;
  // The built-in demo agent: this executable with "demo-agent" by default.
  std::function<std::expected<registry::install::InstalledAgent, std::string>()> demo_agent;
  // How a registry entry becomes an installed agent: registry::install::resolve_or_install by
  // default, its failure shown as "failed to install agent: <error>".
  std::function<acp::manager::Resolver(registry::Agent)> resolver;
  // Forgets a terminal session and kills its process (the terminal-session manager's remove by
  // default).
  std::function<void(const std::string&)> remove_terminal;
  // How long a prompt turn keeps draining the agent's updates after its answer.
  std::chrono::milliseconds turn_drain_quiet = kTurnDrainQuiet;
  // What one stored agent reply may take, and the messages of one OpenSession answer: so that
  // every stored session stays within what a client takes in one message.
  std::size_t max_reply_bytes = kMaxStoredReplyBytes;
  std::size_t max_history_bytes = kMaxHistoryBytes;
  // How long after a turn or a deletion the memory it freed is handed back to the system.
  std::chrono::milliseconds freed_memory_return_period = kFreedMemoryReturnPeriod;
};

class SessionServer {
public:
  // The live agent sessions that have a metadata watcher, by session object (a session attached
  // again under the same id is another object and gets its own watcher).
  using WatchedSessions =
      std::set<acp::connection::WeakSession, acp::connection::WeakSession::OwnerLess>;
  struct AttachLocks {
    rt::AsyncMutex mutex;
    std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> locks;
  };

  SessionServer(std::shared_ptr<acp::manager::ConnectionManager> connections, db::Db db,
                std::shared_ptr<Registry> registry,
                std::shared_ptr<terminal_session::TerminalSessionManager> terminal_sessions,
                SessionListSender session_list_sender, SessionServerOptions options = {});

  // ---- the engine's own methods of the service (routes.h binds every method) ----
  Reply<pb::ListAuthMethodsResponse> list_auth_methods(pb::ListAuthMethodsRequest request) const;
  Reply<pb::CreateSessionResponse> create_session(pb::CreateSessionRequest request) const;
  Reply<pb::GetNewSessionDefaultsResponse>
  get_new_session_defaults(pb::GetNewSessionDefaultsRequest request) const;
  Reply<pb::OpenSessionResponse> open_session(pb::OpenSessionRequest request) const;
  Reply<pb::GetSessionChangesResponse>
  get_session_changes(pb::GetSessionChangesRequest request) const;
  Reply<pb::ListSessionsResponse> list_sessions(pb::ListSessionsRequest request) const;
  Reply<pb::DeleteSessionResponse> delete_session(pb::DeleteSessionRequest request) const;
  StreamReply<pb::SessionListEvent>
  subscribe_session_list(pb::SubscribeSessionListRequest request) const;
  Reply<pb::SetConfigOptionResponse> set_config_option(pb::SetConfigOptionRequest request) const;
  Reply<pb::SetModeResponse> set_mode(pb::SetModeRequest request) const;

  // The bodies of the prompt's methods, and of the terminal methods (none without a
  // terminal-session manager).
  [[nodiscard]] const std::shared_ptr<PromptRoad>& prompt_road() const { return prompt_road_; }
  [[nodiscard]] const std::shared_ptr<terminal_session::TerminalRpcs>& terminal_rpcs() const {
    return terminal_rpcs_;
  }

  // ---- shared operations ----
  // A live, initialized connection of the agent: at once when it has one, else the demo agent or
  // the registry's agent (installed first when needed). The connecting goes on when the caller
  // stops waiting.
  Reply<void> ensure_connected(std::string agent_id) const;
  // Makes the stored agent session live on its agent (resume, else load); one attach per session
  // id at a time, and none while DeleteSession removes it (Deleted once its row is gone). Never
  // deletes the stored row.
  rt::Task<std::expected<acp::connection::Session, AttachAgentSessionError>>
  attach_agent_session(db::SessionRow row) const;
  // The refusal a failed attach answers: FailedPrecondition with the text, NotFound "session
  // `<id>` is no longer available" for a session the agent says it does not know (the stored
  // session stays), or NotFound "session `<id>` not found" for one deleted meanwhile.
  [[nodiscard]] ServerError session_attach_error(const std::string& session_id,
                                                 const AttachAgentSessionError& error) const;
  // Starts the session's metadata watcher unless one runs for this session object.
  rt::Task<void> ensure_session_metadata_watcher(acp::connection::Session session) const;

  [[nodiscard]] const std::shared_ptr<acp::manager::ConnectionManager>& connections() const {
    return connections_;
  }
  [[nodiscard]] const db::Db& db() const { return db_; }
  [[nodiscard]] const std::shared_ptr<Registry>& registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<terminal_session::TerminalSessionManager>&
  terminal_sessions() const {
    return terminal_sessions_;
  }
  [[nodiscard]] const SessionListSender& session_list_sender() const {
    return session_list_sender_;
  }
  [[nodiscard]] const std::shared_ptr<rt::RwLock<WatchedSessions>>& metadata_watchers() const {
    return metadata_watchers_;
  }
  [[nodiscard]] const SessionServerOptions& options() const { return *options_; }

private:
  // The lock that orders attaching a session id with deleting it.
  rt::Task<std::shared_ptr<rt::AsyncMutex>> attach_lock(const std::string& session_id) const;
  rt::Task<std::expected<acp::connection::Session, AttachAgentSessionError>>
  attach_agent_session_locked(const db::SessionRow& row) const;
  rt::Task<void> restore_session_config_options(const db::SessionRow& row,
                                                const acp::connection::Session& session) const;
  // Closes an agent-side session nobody will use (no stored row for it).
  rt::Task<void> close_orphan_session(std::string session_id, std::string reason) const;

  std::shared_ptr<acp::manager::ConnectionManager> connections_;
  db::Db db_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<terminal_session::TerminalSessionManager> terminal_sessions_;
  SessionListSender session_list_sender_;
  std::shared_ptr<rt::RwLock<WatchedSessions>> metadata_watchers_;
  std::shared_ptr<AttachLocks> attach_locks_;
  std::shared_ptr<const SessionServerOptions> options_;
  // A long reply or a deleted session's events free much at once: it goes back to the system.
  std::shared_ptr<rt::FreedMemory> freed_;
  // The bodies of the terminal methods (absent without a terminal-session manager) and of the
  // prompt road; the road reaches back into this object through an AgentLink over a copy that
  // holds no road.
  std::shared_ptr<terminal_session::TerminalRpcs> terminal_rpcs_;
  std::shared_ptr<PromptRoad> prompt_road_;
};

// ---- helpers shared by the method bodies and the watchers ----

// The current value of the first option with this id when it is a select option.
[[nodiscard]] std::optional<std::string>
find_select_config_current_value(const std::vector<acp::protocol::SessionConfigOption>& options,
                                 std::string_view config_id);
// The stored text of an option list, or Internal "failed to serialize session config options:
// <error>".
[[nodiscard]] std::expected<std::string, ServerError>
serialize_session_config_options(const std::vector<acp::protocol::SessionConfigOption>& options);

// Source labels of the metadata writers, put in the `source` log field.
inline constexpr std::string_view kSourceMetadataWatcher = "metadata_watcher";
inline constexpr std::string_view kSourceWatcherLagSnapshot = "watcher_lag_snapshot";
inline constexpr std::string_view kSourceCreateSessionSnapshot = "create_session_snapshot";

rt::Task<void> persist_session_metadata_event(const db::Db& db, std::string session_id,
                                              std::string agent_id,
                                              acp::session::SessionEvent event,
                                              std::string_view source);
rt::Task<void> persist_session_title(const db::Db& db, std::string session_id, std::string title,
                                     std::string_view source);
Reply<void> persist_session_config_options(const db::Db& db, std::string session_id,
                                           std::vector<acp::protocol::SessionConfigOption> options);
rt::Task<void> persist_workspace_commands(const db::Db& db, std::string session_id,
                                          std::string agent_id,
                                          std::vector<acp::protocol::AvailableCommand> commands,
                                          std::string_view source);
// Re-reads the row and publishes it as session_updated; a missing row publishes nothing.
rt::Task<void> publish_session_row_updated(const db::Db& db, const SessionListSender& sender,
                                           std::string session_id);

// How a refusal reads in the log and in the text of a failed attach: "code: '<description>'"
// (the description of the status code the client would get) and, when the error has a message,
// ", message: <quoted message>".
[[nodiscard]] std::string error_text(const ServerError& error);

} // namespace server::session
