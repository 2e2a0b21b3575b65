/*
 * Puts the blocking SQLite core behind awaitable calls. A Db method packs its arguments into a
 * closure, on_blocking_pool joins that closure to a share of the SyncDb core, and the pair runs as
 * one job on the runtime's blocking pool while the caller awaits the result. Db::open creates the
 * core and so spawns a job of its own; after that, core_ is the state that copies of a handle
 * share. Failures travel inside DbResult and are passed on unchanged. Calls in flight together get
 * no order here, so a caller that needs one statement to follow another must await the first.
 */
#include "server/store/db.h"

#include "rt/runtime.h"

namespace server::db {
namespace {

// Runs `op` against the core on the blocking pool. The lambda owns its arguments and a share of
// the core, so a caller that stops waiting leaves nothing dangling behind.
//
// The job is a named local on purpose: g++ 12 destroys a temporary with a non-trivial destructor
// twice when it is an argument inside a co_await expression.
template <class Op>
rt::Task<std::invoke_result_t<Op&, SyncDb&>> on_blocking_pool(std::shared_ptr<SyncDb> core, Op op) {
  // Both captures are moved out of the coroutine's parameters, so the job needs nothing from the
  // coroutine frame. The closure is mutable so that op is called as a non-const Op&, the form the
  // return type is computed from. The core is dereferenced without a check and must not be null.
  auto job = [core = std::move(core), op = std::move(op)]() mutable { return op(*core); };
  // The coroutine suspends here while the statement runs elsewhere, and whatever op returned,
  // error or value, becomes the task's own result.
  co_return co_await rt::spawn_blocking(std::move(job));
}

} // namespace

// There is no core to share yet, so this cannot go through on_blocking_pool and follows the same
// named-local rule by hand. The job holds path and options by value and does not refer back to the
// caller's objects.
rt::Task<DbResult<Db>> Db::open(std::filesystem::path path, DbOptions options) {
  auto job = [path = std::move(path), options] { return SyncDb::open(path, options); };
  auto core = co_await rt::spawn_blocking(std::move(job));
  // The core's result and DbResult<Db> are different types, so a failure has to be rewrapped: the
  // error is moved into a new unexpected, and no Db is made without a core.
  if (!core) {
    co_return std::unexpected(std::move(core.error()));
  }
  co_return Db(std::move(*core));
}

// Not a coroutine itself: it returns the helper's task, and its parameters die on return. That is
// why id is moved into the closure; a capture by reference would dangle. core_ is copied into the
// task, which therefore stays valid even if this Db is destroyed before the task finishes. The
// methods below follow the same pattern.
rt::Task<DbResult<std::optional<SessionRow>>> Db::get_session(std::string id) const {
  return on_blocking_pool(core_, [id = std::move(id)](SyncDb& db) { return db.get_session(id); });
}

rt::Task<DbResult<std::optional<SessionRow>>> Db::get_acp_session(std::string id) const {
  return on_blocking_pool(core_,
                          [id = std::move(id)](SyncDb& db) { return db.get_acp_session(id); });
}

rt::Task<DbResult<std::optional<SessionRow>>> Db::get_terminal_session(std::string id) const {
  return on_blocking_pool(core_,
                          [id = std::move(id)](SyncDb& db) { return db.get_terminal_session(id); });
}

// The optional reaches the core as it is: nullopt asks for no particular agent, which is different
// from passing an empty id.
rt::Task<DbResult<std::vector<SessionRow>>>
Db::list_sessions(std::optional<std::string> agent_id) const {
  return on_blocking_pool(
      core_, [agent_id = std::move(agent_id)](SyncDb& db) { return db.list_sessions(agent_id); });
}

rt::Task<DbResult<std::vector<MessageRow>>> Db::get_messages(std::string session_id) const {
  return on_blocking_pool(core_, [session_id = std::move(session_id)](SyncDb& db) {
    return db.get_messages(session_id);
  });
}

// The core takes these strings by position, so the order in the inner call matters: the compiler
// would not notice workspace_path and cwd being swapped.
rt::Task<DbResult<SessionRow>> Db::create_session(std::string id, std::string agent_id,
                                                  std::string workspace_path, std::string cwd,
                                                  std::string config_options_json) const {
  return on_blocking_pool(core_, [id = std::move(id), agent_id = std::move(agent_id),
                                  workspace_path = std::move(workspace_path), cwd = std::move(cwd),
                                  options = std::move(config_options_json)](SyncDb& db) {
    return db.create_session(id, agent_id, workspace_path, cwd, options);
  });
}

// Five plain strings in a row go to the core in declaration order. Only command may be absent, and
// a nullopt is forwarded as such instead of being turned into an empty string.
rt::Task<DbResult<SessionRow>>
Db::create_terminal_session(std::string id, std::string preset_id, std::string workspace_path,
                            std::string cwd, std::string title,
                            std::optional<std::string> command) const {
  return on_blocking_pool(core_, [id = std::move(id), preset_id = std::move(preset_id),
                                  workspace_path = std::move(workspace_path), cwd = std::move(cwd),
                                  title = std::move(title),
                                  command = std::move(command)](SyncDb& db) {
    return db.create_terminal_session(id, preset_id, workspace_path, cwd, title, command);
  });
}

rt::Task<DbResult<void>> Db::update_session_title(std::string id, std::string title) const {
  return on_blocking_pool(core_, [id = std::move(id), title = std::move(title)](SyncDb& db) {
    return db.update_session_title(id, title);
  });
}

rt::Task<DbResult<void>> Db::update_session_updated_at(std::string id) const {
  return on_blocking_pool(
      core_, [id = std::move(id)](SyncDb& db) { return db.update_session_updated_at(id); });
}

// The JSON text is passed through unparsed; this layer does not check that it is well formed.
rt::Task<DbResult<void>> Db::update_session_config_options(std::string id,
                                                           std::string config_options_json) const {
  return on_blocking_pool(core_,
                          [id = std::move(id), json = std::move(config_options_json)](SyncDb& db) {
                            return db.update_session_config_options(id, json);
                          });
}

rt::Task<DbResult<void>> Db::set_terminal_exit_reason(std::string id, std::string reason) const {
  return on_blocking_pool(core_, [id = std::move(id), reason = std::move(reason)](SyncDb& db) {
    return db.set_terminal_exit_reason(id, reason);
  });
}

rt::Task<DbResult<void>> Db::clear_terminal_exit_reason(std::string id) const {
  return on_blocking_pool(
      core_, [id = std::move(id)](SyncDb& db) { return db.clear_terminal_exit_reason(id); });
}

// Const on this and the other writing methods covers only the handle: core_ is a pointer to a
// non-const SyncDb, so a const Db can still change the database.
rt::Task<DbResult<std::uint64_t>> Db::sweep_terminal_sessions() const {
  return on_blocking_pool(core_, [](SyncDb& db) { return db.sweep_terminal_sessions(); });
}

// The result has two layers: DbResult tells whether the call failed, and the bool inside is a
// separate answer. Testing the result alone does not read the bool.
rt::Task<DbResult<bool>> Db::delete_session(std::string id) const {
  return on_blocking_pool(core_,
                          [id = std::move(id)](SyncDb& db) { return db.delete_session(id); });
}

// role is a plain integer and is captured by copy, while the strings are moved. No range check is
// made on it here.
rt::Task<DbResult<MessageRow>> Db::insert_message(std::string id, std::string session_id,
                                                  std::int32_t role, std::string parts_json) const {
  return on_blocking_pool(core_, [id = std::move(id), session_id = std::move(session_id), role,
                                  parts_json = std::move(parts_json)](SyncDb& db) {
    return db.insert_message(id, session_id, role, parts_json);
  });
}

rt::Task<DbResult<std::optional<ProjectRow>>> Db::get_project(std::string path) const {
  return on_blocking_pool(core_,
                          [path = std::move(path)](SyncDb& db) { return db.get_project(path); });
}

rt::Task<DbResult<std::vector<ProjectRow>>> Db::list_projects() const {
  return on_blocking_pool(core_, [](SyncDb& db) { return db.list_projects(); });
}

rt::Task<DbResult<ProjectRow>> Db::insert_project(std::string path, std::string name) const {
  return on_blocking_pool(core_, [path = std::move(path), name = std::move(name)](SyncDb& db) {
    return db.insert_project(path, name);
  });
}

rt::Task<DbResult<bool>> Db::remove_project(std::string path) const {
  return on_blocking_pool(core_,
                          [path = std::move(path)](SyncDb& db) { return db.remove_project(path); });
}

rt::Task<DbResult<std::optional<TerminalPresetRow>>> Db::get_terminal_preset(std::string id) const {
  return on_blocking_pool(core_,
                          [id = std::move(id)](SyncDb& db) { return db.get_terminal_preset(id); });
}

rt::Task<DbResult<std::vector<TerminalPresetRow>>> Db::list_terminal_presets() const {
  return on_blocking_pool(core_, [](SyncDb& db) { return db.list_terminal_presets(); });
}

// The whole row is moved into the closure and handed to the core as one const object; the row that
// comes back is the core's, not the caller's argument.
rt::Task<DbResult<TerminalPresetRow>> Db::save_terminal_preset(TerminalPresetRow row) const {
  return on_blocking_pool(
      core_, [row = std::move(row)](SyncDb& db) { return db.save_terminal_preset(row); });
}

rt::Task<DbResult<bool>> Db::delete_terminal_preset(std::string id) const {
  return on_blocking_pool(
      core_, [id = std::move(id)](SyncDb& db) { return db.delete_terminal_preset(id); });
}

rt::Task<DbResult<std::optional<AgentOptionCacheRow>>>
Db::get_agent_option_cache(std::string agent_id) const {
  return on_blocking_pool(core_, [agent_id = std::move(agent_id)](SyncDb& db) {
    return db.get_agent_option_cache(agent_id);
  });
}

// version and modes are both optional strings, so swapping them in the inner call would still
// compile. Keep the captures and the call in the order of the parameters.
rt::Task<DbResult<void>>
Db::upsert_agent_option_cache(std::string agent_id, std::string config_options_json,
                              std::optional<std::string> agent_version,
                              std::optional<std::string> modes_json) const {
  return on_blocking_pool(
      core_, [agent_id = std::move(agent_id), json = std::move(config_options_json),
              version = std::move(agent_version), modes = std::move(modes_json)](SyncDb& db) {
        return db.upsert_agent_option_cache(agent_id, json, version, modes);
      });
}

// Three outcomes must be kept apart: an error, a successful lookup holding nullopt, and a
// successful lookup holding the cached text.
rt::Task<DbResult<std::optional<std::string>>>
Db::get_workspace_command_cache(std::string agent_id, std::string workspace_path) const {
  return on_blocking_pool(core_, [agent_id = std::move(agent_id),
                                  workspace_path = std::move(workspace_path)](SyncDb& db) {
    return db.get_workspace_command_cache(agent_id, workspace_path);
  });
}

// Reading the cache and then calling this makes two separate jobs, so another task's write can
// land between them.
rt::Task<DbResult<void>> Db::upsert_workspace_command_cache(std::string agent_id,
                                                            std::string workspace_path,
                                                            std::string commands_json) const {
  return on_blocking_pool(core_, [agent_id = std::move(agent_id),
                                  workspace_path = std::move(workspace_path),
                                  json = std::move(commands_json)](SyncDb& db) {
    return db.upsert_workspace_command_cache(agent_id, workspace_path, json);
  });
}

// Takes the workspace path alone, while the get and upsert calls take an agent and a path. A
// caller cannot use it to single out one agent's entry.
rt::Task<DbResult<void>> Db::delete_workspace_command_cache(std::string workspace_path) const {
  return on_blocking_pool(core_, [workspace_path = std::move(workspace_path)](SyncDb& db) {
    return db.delete_workspace_command_cache(workspace_path);
  });
}

rt::Task<DbResult<std::vector<UserDefault>>>
Db::get_agent_user_defaults(std::string agent_id) const {
  return on_blocking_pool(core_, [agent_id = std::move(agent_id)](SyncDb& db) {
    return db.get_agent_user_defaults(agent_id);
  });
}

rt::Task<DbResult<void>> Db::set_agent_user_default(std::string agent_id, std::string config_id,
                                                    std::string value) const {
  return on_blocking_pool(core_, [agent_id = std::move(agent_id), config_id = std::move(config_id),
                                  value = std::move(value)](SyncDb& db) {
    return db.set_agent_user_default(agent_id, config_id, value);
  });
}

rt::Task<DbResult<void>> Db::delete_agent_option_data(std::string agent_id) const {
  return on_blocking_pool(core_, [agent_id = std::move(agent_id)](SyncDb& db) {
    return db.delete_agent_option_data(agent_id);
  });
}

} // namespace server::db
