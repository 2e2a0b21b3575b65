#pragma once
// The store's synchronous core: every operation runs its statement(s) on a pooled connection
// and blocks the calling thread. The server reaches it through server::db::Db, which runs these
// calls on the runtime's blocking pool; tests and benchmarks may call it directly.
//
//   auto db = server::db::SyncDb::open(home / "varo.db");
//   if (!db) return std::unexpected(db.error());
//   auto row = (*db)->create_session(id, "demo", ws, ws, "[]");

#include "server/db/pool.h"
#include "server/db/rows.h"
#include "server/db/turns.h"
#include "server/error/error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace server::db {

template <class T> using DbResult = std::expected<T, ServerError>;

struct DbOptions {
  PoolOptions pool;
  // How long a statement waits for another connection's lock on the file.
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
};

class SyncDb {
public:
  // Opens or creates the database (and its missing parent folders, mode 0700; a new file gets
  // mode 0600), creates missing tables and seeds the default terminal presets once.
  [[nodiscard]] static DbResult<std::shared_ptr<SyncDb>> open(const std::filesystem::path& path,
                                                              DbOptions options = {});

  SyncDb(const SyncDb&) = delete;
  SyncDb& operator=(const SyncDb&) = delete;

  // ---- sessions and messages ----
  [[nodiscard]] DbResult<std::optional<SessionRow>> get_session(std::string_view id);
  [[nodiscard]] DbResult<std::optional<SessionRow>> get_acp_session(std::string_view id);
  [[nodiscard]] DbResult<std::optional<SessionRow>> get_terminal_session(std::string_view id);
  // Most recently updated first; only the given agent's sessions when one is given.
  [[nodiscard]] DbResult<std::vector<SessionRow>>
  list_sessions(const std::optional<std::string>& agent_id);
  // In the order they were stored.
  [[nodiscard]] DbResult<std::vector<MessageRow>> get_messages(std::string_view session_id);

  [[nodiscard]] DbResult<SessionRow> create_session(std::string_view id, std::string_view agent_id,
                                                    std::string_view workspace_path,
                                                    std::string_view cwd,
                                                    std::string_view config_options_json);
  [[nodiscard]] DbResult<SessionRow>
  create_terminal_session(std::string_view id, std::string_view preset_id,
                          std::string_view workspace_path, std::string_view cwd,
                          std::string_view title, const std::optional<std::string>& command);
  [[nodiscard]] DbResult<void> update_session_title(std::string_view id, std::string_view title);
  [[nodiscard]] DbResult<void> update_session_updated_at(std::string_view id);
  [[nodiscard]] DbResult<void> update_session_config_options(std::string_view id,
                                                             std::string_view config_options_json);
  [[nodiscard]] DbResult<void> set_terminal_exit_reason(std::string_view id,
                                                        std::string_view reason);
  [[nodiscard]] DbResult<void> clear_terminal_exit_reason(std::string_view id);
  // Marks terminal sessions left running by an earlier process as ended by "restart".
  [[nodiscard]] DbResult<std::uint64_t> sweep_terminal_sessions();
  // Whether a row was removed; the session's messages go with it.
  [[nodiscard]] DbResult<bool> delete_session(std::string_view id);
  // Stores the message, then moves the session's updated_at (a failure of that second step is
  // logged and does not fail the call). `committed`, when given, runs once the message is
  // committed and before any reader of this store can see it: a caller whose state must change
  // as the message becomes visible changes it there.
  [[nodiscard]] DbResult<MessageRow> insert_message(std::string_view id,
                                                    std::string_view session_id, std::int32_t role,
                                                    std::string_view parts_json,
                                                    const std::function<void()>& committed = {});

  // ---- projects ----
  [[nodiscard]] DbResult<std::optional<ProjectRow>> get_project(std::string_view path);
  // Oldest registration first, ties by path.
  [[nodiscard]] DbResult<std::vector<ProjectRow>> list_projects();
  [[nodiscard]] DbResult<ProjectRow> insert_project(std::string_view path, std::string_view name);
  [[nodiscard]] DbResult<bool> remove_project(std::string_view path);

  // ---- terminal presets ----
  [[nodiscard]] DbResult<std::optional<TerminalPresetRow>> get_terminal_preset(std::string_view id);
  [[nodiscard]] DbResult<std::vector<TerminalPresetRow>> list_terminal_presets();
  // Inserts, or edits an existing id keeping its stored created_at; returns the row as stored.
  [[nodiscard]] DbResult<TerminalPresetRow> save_terminal_preset(const TerminalPresetRow& row);
  [[nodiscard]] DbResult<bool> delete_terminal_preset(std::string_view id);

  // ---- caches and user defaults ----
  [[nodiscard]] DbResult<std::optional<AgentOptionCacheRow>>
  get_agent_option_cache(std::string_view agent_id);
  // A version or modes text left out keeps the stored one (empty text on first write).
  [[nodiscard]] DbResult<void>
  upsert_agent_option_cache(std::string_view agent_id, std::string_view config_options_json,
                            const std::optional<std::string>& agent_version,
                            const std::optional<std::string>& modes_json);
  [[nodiscard]] DbResult<std::optional<std::string>>
  get_workspace_command_cache(std::string_view agent_id, std::string_view workspace_path);
  [[nodiscard]] DbResult<void> upsert_workspace_command_cache(std::string_view agent_id,
                                                              std::string_view workspace_path,
                                                              std::string_view commands_json);
  [[nodiscard]] DbResult<void> delete_workspace_command_cache(std::string_view workspace_path);
  [[nodiscard]] DbResult<std::vector<UserDefault>>
  get_agent_user_defaults(std::string_view agent_id);
  [[nodiscard]] DbResult<void> set_agent_user_default(std::string_view agent_id,
                                                      std::string_view config_id,
                                                      std::string_view value);
  // Option cache, command caches and user defaults of the agent, in that order; stops at the
  // first failure.
  [[nodiscard]] DbResult<void> delete_agent_option_data(std::string_view agent_id);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] Pool& pool() { return pool_; }

  // Runs `fn` here and now if none of its statements has to wait: each takes a reader's turn and
  // an idle connection only when both are free at once, and gives up at once when another
  // process holds the file. None when one of them gave up, `fn` wanted to write, or it failed:
  // the caller runs `fn` again where waiting is fine, so it must only read.
  template <class Fn>
  [[nodiscard]] std::optional<std::invoke_result_t<Fn&, SyncDb&>> read_without_waiting(Fn& fn);

private:
  struct Private {};

public:
  SyncDb(Private, std::filesystem::path path, DbOptions options);

private:
  // Puts a connection's busy timeout back before the connection returns to the pool. Holds the
  // handle, which stays put while the lease holding the connection moves.
  class BusyTimeoutBack {
  public:
    BusyTimeoutBack(sqlite3* conn, std::chrono::milliseconds timeout)
        : conn_(conn), timeout_(timeout) {}
    BusyTimeoutBack(BusyTimeoutBack&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), timeout_(other.timeout_) {}
    BusyTimeoutBack& operator=(BusyTimeoutBack&&) = delete;
    ~BusyTimeoutBack() {
      if (conn_ != nullptr) {
        sqlite::set_busy_timeout(conn_, timeout_);
      }
    }

  private:
    sqlite3* conn_;
    std::chrono::milliseconds timeout_;
  };
  // A pooled connection and this process's turn to use it (see Turns): a reader's beside other
  // readers, a writer's alone.
  struct Leased {
    Turns::Turn turn;
    Pool::Lease conn; // destroyed before the turn: the connection is back in the pool first
    std::optional<BusyTimeoutBack> busy_back; // destroyed first
    sqlite::Connection& operator*() { return *conn; }
  };
  // Whether this thread is inside read_without_waiting(), and whether a lease gave up there.
  struct NoWait {
    bool active;
    bool refused;
  };
  static inline thread_local NoWait no_wait_{false, false};

  [[nodiscard]] DbResult<Leased> lease_without_waiting(bool writes);

  // Waits for the turn, then for a connection, both within the pool's acquire timeout.
  [[nodiscard]] DbResult<Leased> lease(bool writes);
  [[nodiscard]] DbResult<std::optional<SessionRow>>
  read_session(const char* sql, std::string_view id, std::optional<std::int32_t> kind);
  // Runs a statement that writes, in a writer's turn; the number of rows changed.
  [[nodiscard]] DbResult<std::int64_t> execute(const char* sql, auto&&... args);
  // Every row of a query on a pooled connection, in a reader's turn, each read by `fill`.
  template <class Row>
  [[nodiscard]] DbResult<std::vector<Row>> select(const char* sql, auto fill, const auto&... args);
  // The first row of a query, if there is one.
  template <class Row>
  [[nodiscard]] DbResult<std::optional<Row>> select_first(const char* sql, auto fill,
                                                          const auto&... args);

  std::filesystem::path path_;
  DbOptions options_;
  Pool pool_;
  Turns turns_;
};

template <class Fn>
std::optional<std::invoke_result_t<Fn&, SyncDb&>> SyncDb::read_without_waiting(Fn& fn) {
  struct Scope {
    NoWait& state;
    explicit Scope(NoWait& s) : state(s) { state = NoWait{.active = true, .refused = false}; }
    ~Scope() { state = NoWait{.active = false, .refused = false}; }
  };
  if (no_wait_.active) {
    return std::nullopt; // not nested: the outer call decides where its work runs
  }
  Scope scope(no_wait_);
  auto result = fn(*this);
  if (no_wait_.refused || !result) {
    return std::nullopt;
  }
  return result;
}

} // namespace server::db
