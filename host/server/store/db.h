#pragma once
// The store handle the server shares: sessions, messages, projects, terminal presets, option and
// command caches and user option defaults in one SQLite file. Every method runs its statement(s)
// on the runtime's blocking pool and can be awaited from any task; copies of a Db share one pool.
//
//   auto db = co_await server::db::Db::open(home / "varo.db");
//   if (!db) co_return std::unexpected(db.error());
//   auto rows = co_await db->list_sessions(std::nullopt);

#include "rt/task.h"
#include "server/store/sync_db.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace server::db {

class Db {
public:
  // Opens or creates the database at `path`; see SyncDb::open.
  static rt::Task<DbResult<Db>> open(std::filesystem::path path, DbOptions options = {});
  // Wraps an open core, for callers that opened it synchronously.
  explicit Db(std::shared_ptr<SyncDb> core) : core_(std::move(core)) {}

  // The synchronous core, for blocking threads and tests.
  [[nodiscard]] SyncDb& sync() const { return *core_; }

  // ---- sessions and messages ----
  rt::Task<DbResult<std::optional<SessionRow>>> get_session(std::string id) const;
  rt::Task<DbResult<std::optional<SessionRow>>> get_acp_session(std::string id) const;
  rt::Task<DbResult<std::optional<SessionRow>>> get_terminal_session(std::string id) const;
  rt::Task<DbResult<std::vector<SessionRow>>>
  list_sessions(std::optional<std::string> agent_id) const;
  rt::Task<DbResult<std::vector<MessageRow>>> get_messages(std::string session_id) const;
  rt::Task<DbResult<SessionRow>> create_session(std::string id, std::string agent_id,
                                                std::string workspace_path, std::string cwd,
                                                std::string config_options_json) const;
  rt::Task<DbResult<SessionRow>> create_terminal_session(std::string id, std::string preset_id,
                                                         std::string workspace_path,
                                                         std::string cwd, std::string title,
                                                         std::optional<std::string> command) const;
  rt::Task<DbResult<void>> update_session_title(std::string id, std::string title) const;
  rt::Task<DbResult<void>> update_session_updated_at(std::string id) const;
  rt::Task<DbResult<void>> update_session_config_options(std::string id,
                                                         std::string config_options_json) const;
  rt::Task<DbResult<void>> set_terminal_exit_reason(std::string id, std::string reason) const;
  rt::Task<DbResult<void>> clear_terminal_exit_reason(std::string id) const;
  rt::Task<DbResult<std::uint64_t>> sweep_terminal_sessions() const;
  rt::Task<DbResult<bool>> delete_session(std::string id) const;
  rt::Task<DbResult<MessageRow>> insert_message(std::string id, std::string session_id,
                                                std::int32_t role, std::string parts_json) const;

  // ---- projects ----
  rt::Task<DbResult<std::optional<ProjectRow>>> get_project(std::string path) const;
  rt::Task<DbResult<std::vector<ProjectRow>>> list_projects() const;
  rt::Task<DbResult<ProjectRow>> insert_project(std::string path, std::string name) const;
  rt::Task<DbResult<bool>> remove_project(std::string path) const;

  // ---- terminal presets ----
  rt::Task<DbResult<std::optional<TerminalPresetRow>>> get_terminal_preset(std::string id) const;
  rt::Task<DbResult<std::vector<TerminalPresetRow>>> list_terminal_presets() const;
  rt::Task<DbResult<TerminalPresetRow>> save_terminal_preset(TerminalPresetRow row) const;
  rt::Task<DbResult<bool>> delete_terminal_preset(std::string id) const;

  // ---- caches and user defaults ----
  rt::Task<DbResult<std::optional<AgentOptionCacheRow>>>
  get_agent_option_cache(std::string agent_id) const;
  rt::Task<DbResult<void>> upsert_agent_option_cache(std::string agent_id,
                                                     std::string config_options_json,
                                                     std::optional<std::string> agent_version,
                                                     std::optional<std::string> modes_json) const;
  rt::Task<DbResult<std::optional<std::string>>>
  get_workspace_command_cache(std::string agent_id, std::string workspace_path) const;
  rt::Task<DbResult<void>> upsert_workspace_command_cache(std::string agent_id,
                                                          std::string workspace_path,
                                                          std::string commands_json) const;
  rt::Task<DbResult<void>> delete_workspace_command_cache(std::string workspace_path) const;
  rt::Task<DbResult<std::vector<UserDefault>>> get_agent_user_defaults(std::string agent_id) const;
  rt::Task<DbResult<void>> set_agent_user_default(std::string agent_id, std::string config_id,
                                                  std::string value) const;
  rt::Task<DbResult<void>> delete_agent_option_data(std::string agent_id) const;

private:
  std::shared_ptr<SyncDb> core_;
};

} // namespace server::db
