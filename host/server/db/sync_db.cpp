#include "server/db/sync_db.h"

#include "log/log.h"
#include "server/paths/private_mode.h"
#include "util/files.h"
#include "util/try.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace server::db {
namespace {

constexpr const char* kTarget = "server::db";

// Ids, names, paths and commands come from clients, and a request may be megabytes long.
logging::Value shown(std::string_view text) {
  return logging::outside(text);
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY NOT NULL,
  agent_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  cwd TEXT NOT NULL,
  title TEXT,
  config_options_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  kind INTEGER NOT NULL DEFAULT 1,
  command TEXT,
  exit_reason TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role INTEGER NOT NULL,
  parts_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at);
CREATE TABLE IF NOT EXISTS projects (
  path TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS terminal_presets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  command TEXT NOT NULL DEFAULT '',
  args_json TEXT NOT NULL DEFAULT '[]',
  env_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_option_cache (
  agent_id TEXT PRIMARY KEY,
  agent_version TEXT NOT NULL DEFAULT '',
  config_options_json TEXT NOT NULL DEFAULT '[]',
  modes_json TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspace_command_cache (
  agent_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  commands_json TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (agent_id, workspace_path)
);
CREATE TABLE IF NOT EXISTS agent_user_defaults (
  agent_id TEXT NOT NULL,
  config_id TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (agent_id, config_id)
);
)sql";

struct DefaultPreset {
  const char* id;
  const char* name;
  const char* command;
};
constexpr DefaultPreset kDefaultPresets[] = {
    {"claude", "Claude Code", "claude"},
    {"codex", "Codex", "codex"},
    {"shell", "Shell", ""},
};

constexpr const char* kSeedPreset =
    "INSERT OR IGNORE INTO terminal_presets (id, name, command, created_at) VALUES (?, ?, ?, ?)";

#define VARO_SESSION_COLUMNS                                                                       \
  "SELECT id, agent_id, workspace_path, cwd, title, config_options_json, created_at, "             \
  "updated_at, kind, command, exit_reason"

constexpr const char* kGetSession = VARO_SESSION_COLUMNS " FROM sessions WHERE id = ?";
constexpr const char* kGetSessionOfKind =
    VARO_SESSION_COLUMNS " FROM sessions WHERE id = ? AND kind = ?";
constexpr const char* kListSessions =
    VARO_SESSION_COLUMNS " FROM sessions ORDER BY updated_at DESC";
constexpr const char* kListAgentSessions =
    VARO_SESSION_COLUMNS " FROM sessions WHERE agent_id = ? ORDER BY updated_at DESC";
#undef VARO_SESSION_COLUMNS

constexpr const char* kGetMessages = "SELECT id, session_id, role, parts_json, created_at FROM "
                                     "messages WHERE session_id = ? ORDER BY rowid ASC";
constexpr const char* kCreateSession =
    "INSERT INTO sessions (id, agent_id, workspace_path, cwd, config_options_json, created_at, "
    "updated_at, kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kCreateTerminalSession =
    "INSERT INTO sessions (id, agent_id, workspace_path, cwd, title, config_options_json, "
    "created_at, updated_at, kind, command) VALUES (?, ?, ?, ?, ?, '[]', ?, ?, ?, ?)";
constexpr const char* kUpdateTitle = "UPDATE sessions SET title = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateUpdatedAt = "UPDATE sessions SET updated_at = ? WHERE id = ?";
constexpr const char* kUpdateConfigOptions =
    "UPDATE sessions SET config_options_json = ?, updated_at = ? WHERE id = ?";
constexpr const char* kSetExitReason =
    "UPDATE sessions SET exit_reason = ?, updated_at = ? WHERE id = ? AND kind = ?";
constexpr const char* kClearExitReason =
    "UPDATE sessions SET exit_reason = NULL, updated_at = ? WHERE id = ? AND kind = ?";
constexpr const char* kSweepTerminals =
    "UPDATE sessions SET exit_reason = 'restart' WHERE kind = ? AND exit_reason IS NULL";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE id = ?";
constexpr const char* kInsertMessage =
    "INSERT INTO messages (id, session_id, role, parts_json, created_at) VALUES (?, ?, ?, ?, ?)";

#define VARO_PROJECT_COLUMNS "SELECT path, name, created_at"
constexpr const char* kGetProject = VARO_PROJECT_COLUMNS " FROM projects WHERE path = ?";
constexpr const char* kListProjects =
    VARO_PROJECT_COLUMNS " FROM projects ORDER BY created_at ASC, path ASC";
#undef VARO_PROJECT_COLUMNS
constexpr const char* kInsertProject =
    "INSERT INTO projects (path, name, created_at) VALUES (?, ?, ?)";
constexpr const char* kRemoveProject = "DELETE FROM projects WHERE path = ?";

#define VARO_PRESET_COLUMNS "SELECT id, name, command, args_json, env_json, created_at"
constexpr const char* kGetPreset = VARO_PRESET_COLUMNS " FROM terminal_presets WHERE id = ?";
constexpr const char* kListPresets =
    VARO_PRESET_COLUMNS " FROM terminal_presets ORDER BY created_at, id";
#undef VARO_PRESET_COLUMNS
constexpr const char* kSavePreset =
    "INSERT INTO terminal_presets (id, name, command, args_json, env_json, created_at) VALUES (?, "
    "?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, command = "
    "excluded.command, args_json = excluded.args_json, env_json = excluded.env_json";
constexpr const char* kDeletePreset = "DELETE FROM terminal_presets WHERE id = ?";

constexpr const char* kGetOptionCache =
    "SELECT agent_id, agent_version, config_options_json, modes_json, updated_at FROM "
    "agent_option_cache WHERE agent_id = ?";
// ?2 and ?4 are NULL when no version or modes are given: a new row stores '', an existing row
// keeps what it has.
constexpr const char* kUpsertOptionCache =
    "INSERT INTO agent_option_cache (agent_id, agent_version, config_options_json, modes_json, "
    "updated_at) VALUES (?1, COALESCE(?2, ''), ?3, COALESCE(?4, ''), ?5) ON CONFLICT(agent_id) "
    "DO UPDATE SET agent_version = COALESCE(?2, agent_option_cache.agent_version), "
    "config_options_json = excluded.config_options_json, modes_json = COALESCE(?4, "
    "agent_option_cache.modes_json), updated_at = excluded.updated_at";
constexpr const char* kGetCommandCache = "SELECT commands_json FROM workspace_command_cache WHERE "
                                         "agent_id = ? AND workspace_path = ?";
constexpr const char* kUpsertCommandCache =
    "INSERT INTO workspace_command_cache (agent_id, workspace_path, commands_json, updated_at) "
    "VALUES (?, ?, ?, ?) ON CONFLICT(agent_id, workspace_path) DO UPDATE SET commands_json = "
    "excluded.commands_json, updated_at = excluded.updated_at";
constexpr const char* kDeleteCommandCacheOfWorkspace =
    "DELETE FROM workspace_command_cache WHERE workspace_path = ?";
constexpr const char* kGetUserDefaults =
    "SELECT config_id, value FROM agent_user_defaults WHERE agent_id = ?";
constexpr const char* kSetUserDefault =
    "INSERT INTO agent_user_defaults (agent_id, config_id, value, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(agent_id, config_id) DO UPDATE SET value = excluded.value, updated_at = "
    "excluded.updated_at";
constexpr const char* kDeleteAgentData[] = {
    "DELETE FROM agent_option_cache WHERE agent_id = ?",
    "DELETE FROM workspace_command_cache WHERE agent_id = ?",
    "DELETE FROM agent_user_defaults WHERE agent_id = ?",
};

ServerError database(const sqlite::Error& error) {
  return ServerError::database(error.message);
}

// The access layer's result as the store's: every failure becomes a Database error.
template <class T> DbResult<T> as_db(std::expected<T, sqlite::Error>&& result) {
  if (!result) {
    return std::unexpected(database(result.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The journal files SQLite makes take the database file's mode, so creating the file 0600
// ourselves keeps sessions and messages (and their journals) private to the user.
void create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  // Any failure (it exists, the folder is read-only, ...) is SQLite's to report when it opens.
}

// A file made before this start (or by hand) may be open to other users; SQLite's journals take
// the file's mode, so the file is made private before it is opened. Anything that cannot be
// made private is only reported: opening it is SQLite's to refuse.
void make_files_private(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    auto file = path;
    file += suffix;
    auto made = make_private(file);
    if (!made) {
      LOG_WARN(
          kTarget, "failed to make a database file private",
          {{"path", logging::display(file)}, {"error", logging::display(made.error().message())}});
    } else if (*made != PrivateMode::Private && *made != PrivateMode::Missing) {
      LOG_WARN(kTarget, "left the mode of a database file as it is",
               {{"path", logging::display(file)}, {"reason", describe(*made)}});
    }
  }
}

sqlite::Result<sqlite::Connection> connect(const std::filesystem::path& path,
                                           std::chrono::milliseconds busy_timeout) {
  create_private_file(path);
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!connection) {
    return connection;
  }
  connection->set_busy_timeout(busy_timeout);
  TRY(connection->exec("PRAGMA foreign_keys = ON"));
  return connection;
}

// Runs a statement on `conn` that returns no rows; the number of rows changed.
template <class... Args>
sqlite::Result<std::int64_t> run(sqlite::Connection& conn, const char* sql, const Args&... args) {
  sqlite::StatementUse use(TRY(conn.cached(sql)));
  TRY(use->bind_all(args...));
  return use->execute();
}

// Runs a query and reads every row with `fill` (the row to fill in; an error text or none).
template <class Row, class Fill, class... Args>
DbResult<std::vector<Row>> query(sqlite::Connection& conn, const char* sql, Fill fill,
                                 const Args&... args) {
  sqlite::StatementUse use(TRY(as_db(conn.cached(sql))));
  TRY(as_db(use->bind_all(args...)));
  std::vector<Row> rows;
  for (;;) {
    if (!TRY(as_db(use->step()))) {
      return rows;
    }
    // Filled in place: rows are wide, and every move of one costs on long listings.
    if (auto error = fill(*use, rows.emplace_back())) {
      return std::unexpected(ServerError::database(std::move(*error)));
    }
  }
}

template <class Row> std::optional<Row> first(std::vector<Row>&& rows) {
  if (rows.empty()) {
    return std::nullopt;
  }
  return std::move(rows.front());
}

} // namespace

SyncDb::SyncDb(Private, std::filesystem::path path, DbOptions options)
    : path_(std::move(path)), options_(options),
      pool_([p = path_, t = options.busy_timeout] { return connect(p, t); }, options.pool) {}

DbResult<std::shared_ptr<SyncDb>> SyncDb::open(const std::filesystem::path& path,
                                               DbOptions options) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = util::create_private_dirs(parent); !made) {
      return std::unexpected(ServerError::database(made.error().message()));
    }
  }

  make_files_private(path);

  auto db = std::make_shared<SyncDb>(Private{}, path, options);
  auto lease = db->pool_.acquire();
  if (!lease) {
    LOG_ERROR(kTarget, "failed to connect to database",
              {{"error", logging::display(lease.error().message)}});
    return std::unexpected(database(lease.error()));
  }
  sqlite::Connection& conn = **lease;

  if (auto r = conn.exec(kSchema); !r) {
    LOG_ERROR(kTarget, "failed to run database migrations",
              {{"error", logging::display(r.error().message)}});
    return std::unexpected(database(r.error()));
  }

  const auto version = TRY(query<std::int64_t>(
      conn, "PRAGMA user_version",
      [](const sqlite::Statement& s, std::int64_t& v) -> std::optional<std::string> {
        v = s.column_int64(0);
        return std::nullopt;
      }));
  if (version.empty() || version.front() <= 0) {
    const std::string now = chrono_now();
    for (const auto& preset : kDefaultPresets) {
      TRY(as_db(run(conn, kSeedPreset, preset.id, preset.name, preset.command, now)));
    }
    TRY(as_db(conn.exec("PRAGMA user_version = 1")));
  }

  LOG_DEBUG(kTarget, "database initialized", {{"path", logging::display(path.string())}});
  return db;
}

DbResult<SyncDb::Leased> SyncDb::lease(bool writes) {
  if (no_wait_.active) {
    return lease_without_waiting(writes);
  }
  // The turn comes before the connection: callers waiting for a turn hold no connection, so
  // whoever holds one can always finish.
  auto deadline = std::chrono::steady_clock::now() + options_.pool.acquire_timeout;
  auto turn = writes ? turns_.write(deadline) : turns_.read(deadline);
  if (!turn) {
    return std::unexpected(ServerError::database(std::string(kPoolTimedOut)));
  }
  auto conn = TRY(as_db(pool_.acquire()));
  return Leased{std::move(*turn), std::move(conn), std::nullopt};
}

DbResult<SyncDb::Leased> SyncDb::lease_without_waiting(bool writes) {
  auto refused = [] {
    no_wait_.refused = true;
    return std::unexpected(ServerError::database("the store is busy"));
  };
  if (writes) {
    return refused();
  }
  auto turn = turns_.try_read();
  if (!turn) {
    return refused();
  }
  auto conn = pool_.try_acquire_idle();
  if (!conn) {
    return refused();
  }
  (*conn)->set_busy_timeout(std::chrono::milliseconds::zero());
  BusyTimeoutBack back((*conn)->handle(), options_.busy_timeout);
  return Leased{std::move(*turn), std::move(*conn), std::move(back)};
}

DbResult<std::int64_t> SyncDb::execute(const char* sql, auto&&... args) {
  auto conn = TRY(lease(true));
  return as_db(run(*conn, sql, args...));
}

template <class Row>
DbResult<std::vector<Row>> SyncDb::select(const char* sql, auto fill, const auto&... args) {
  auto conn = TRY(lease(false));
  return query<Row>(*conn, sql, fill, args...);
}

template <class Row>
DbResult<std::optional<Row>> SyncDb::select_first(const char* sql, auto fill, const auto&... args) {
  return first(TRY(select<Row>(sql, fill, args...)));
}

// ---- sessions and messages ----

DbResult<std::optional<SessionRow>> SyncDb::read_session(const char* sql, std::string_view id,
                                                         std::optional<std::int32_t> kind) {
  return kind ? select_first<SessionRow>(sql, fill_session_row, id, *kind)
              : select_first<SessionRow>(sql, fill_session_row, id);
}

DbResult<std::optional<SessionRow>> SyncDb::get_session(std::string_view id) {
  return read_session(kGetSession, id, std::nullopt);
}

DbResult<std::optional<SessionRow>> SyncDb::get_acp_session(std::string_view id) {
  return read_session(kGetSessionOfKind, id, kSessionKindAgent);
}

DbResult<std::optional<SessionRow>> SyncDb::get_terminal_session(std::string_view id) {
  return read_session(kGetSessionOfKind, id, kSessionKindTerminal);
}

DbResult<std::vector<SessionRow>>
SyncDb::list_sessions(const std::optional<std::string>& agent_id) {
  if (agent_id) {
    return select<SessionRow>(kListAgentSessions, fill_session_row, *agent_id);
  }
  return select<SessionRow>(kListSessions, fill_session_row);
}

DbResult<std::vector<MessageRow>> SyncDb::get_messages(std::string_view session_id) {
  return select<MessageRow>(kGetMessages, fill_message_row, session_id);
}

DbResult<SessionRow> SyncDb::create_session(std::string_view id, std::string_view agent_id,
                                            std::string_view workspace_path, std::string_view cwd,
                                            std::string_view config_options_json) {
  std::string now = chrono_now();
  LOG_DEBUG(kTarget, "creating session in database",
            {{"id", shown(id)},
             {"agent_id", shown(agent_id)},
             {"workspace_path", shown(workspace_path)},
             {"cwd", shown(cwd)}});
  auto inserted = execute(kCreateSession, id, agent_id, workspace_path, cwd, config_options_json,
                          now, now, kSessionKindAgent);
  if (!inserted) {
    LOG_ERROR(kTarget, "failed to create session",
              {{"error", logging::display(inserted.error().to_string())}, {"id", shown(id)}});
    return std::unexpected(std::move(inserted.error()));
  }
  return SessionRow{.id = std::string(id),
                    .agent_id = std::string(agent_id),
                    .workspace_path = std::string(workspace_path),
                    .cwd = std::string(cwd),
                    .title = std::nullopt,
                    .config_options_json = std::string(config_options_json),
                    .created_at = now,
                    .updated_at = now,
                    .kind = kSessionKindAgent,
                    .command = std::nullopt,
                    .exit_reason = std::nullopt};
}

DbResult<SessionRow> SyncDb::create_terminal_session(std::string_view id,
                                                     std::string_view preset_id,
                                                     std::string_view workspace_path,
                                                     std::string_view cwd, std::string_view title,
                                                     const std::optional<std::string>& command) {
  std::string now = chrono_now();
  // The command line carries the preset's environment values (API keys, often): never logged.
  LOG_DEBUG(kTarget, "creating terminal session in database",
            {{"id", shown(id)},
             {"preset_id", shown(preset_id)},
             {"workspace_path", shown(workspace_path)},
             {"cwd", shown(cwd)},
             {"has_command", command.has_value()}});
  auto inserted = execute(kCreateTerminalSession, id, preset_id, workspace_path, cwd, title, now,
                          now, kSessionKindTerminal, command);
  if (!inserted) {
    LOG_ERROR(kTarget, "failed to create terminal session",
              {{"error", logging::display(inserted.error().to_string())}, {"id", shown(id)}});
    return std::unexpected(std::move(inserted.error()));
  }
  return SessionRow{.id = std::string(id),
                    .agent_id = std::string(preset_id),
                    .workspace_path = std::string(workspace_path),
                    .cwd = std::string(cwd),
                    .title = std::string(title),
                    .config_options_json = "[]",
                    .created_at = now,
                    .updated_at = now,
                    .kind = kSessionKindTerminal,
                    .command = command,
                    .exit_reason = std::nullopt};
}

DbResult<void> SyncDb::update_session_title(std::string_view id, std::string_view title) {
  TRY(execute(kUpdateTitle, title, chrono_now(), id));
  return {};
}

DbResult<void> SyncDb::update_session_updated_at(std::string_view id) {
  TRY(execute(kUpdateUpdatedAt, chrono_now(), id));
  return {};
}

DbResult<void> SyncDb::update_session_config_options(std::string_view id,
                                                     std::string_view config_options_json) {
  TRY(execute(kUpdateConfigOptions, config_options_json, chrono_now(), id));
  return {};
}

DbResult<void> SyncDb::set_terminal_exit_reason(std::string_view id, std::string_view reason) {
  TRY(execute(kSetExitReason, reason, chrono_now(), id, kSessionKindTerminal));
  return {};
}

DbResult<void> SyncDb::clear_terminal_exit_reason(std::string_view id) {
  TRY(execute(kClearExitReason, chrono_now(), id, kSessionKindTerminal));
  return {};
}

DbResult<std::uint64_t> SyncDb::sweep_terminal_sessions() {
  return static_cast<std::uint64_t>(TRY(execute(kSweepTerminals, kSessionKindTerminal)));
}

DbResult<bool> SyncDb::delete_session(std::string_view id) {
  LOG_DEBUG(kTarget, "deleting session from database", {{"id", shown(id)}});
  auto r = execute(kDeleteSession, id);
  if (!r) {
    LOG_ERROR(kTarget, "failed to delete session",
              {{"error", logging::display(r.error().to_string())}, {"id", shown(id)}});
    return std::unexpected(std::move(r.error()));
  }
  return *r != 0;
}

namespace {

// Moves a session's update time inside a savepoint of the open transaction, so that a refused
// bump is undone alone and the rest of the transaction still commits. The savepoint's statements,
// like the transaction's own, are kept prepared: every prompt stores two messages.
sqlite::Result<void> bump_in_savepoint(sqlite::Connection& conn, std::string_view session_id) {
  TRY(run(conn, "SAVEPOINT bump"));
  auto bumped = run(conn, kUpdateUpdatedAt, chrono_now(), session_id);
  if (!bumped) {
    // A failed rollback leaves the connection mid-transaction, and the pool then replaces it.
    (void)conn.exec("ROLLBACK TO bump");
  }
  (void)run(conn, "RELEASE bump");
  if (!bumped) {
    return std::unexpected(std::move(bumped.error()));
  }
  return {};
}

} // namespace

DbResult<MessageRow> SyncDb::insert_message(std::string_view id, std::string_view session_id,
                                            std::int32_t role, std::string_view parts_json,
                                            const std::function<void()>& committed) {
  std::string created_at = chrono_now();
  LOG_DEBUG(kTarget, "inserting message",
            {{"id", shown(id)}, {"session_id", shown(session_id)}, {"role", role}});
  auto failed = [&](ServerError error) -> DbResult<MessageRow> {
    LOG_ERROR(kTarget, "failed to insert message",
              {{"error", logging::display(error.to_string())},
               {"id", shown(id)},
               {"session_id", shown(session_id)}});
    return std::unexpected(std::move(error));
  };
  // Both statements use one connection, one turn and one transaction: every commit syncs the
  // journal, its folder and the database file, and a prompt stores two messages.
  auto conn = lease(true);
  if (!conn) {
    return failed(std::move(conn.error()));
  }
  sqlite::Connection& c = **conn;
  if (auto begun = run(c, "BEGIN"); !begun) {
    return failed(database(begun.error()));
  }
  if (auto inserted = run(c, kInsertMessage, id, session_id, role, parts_json, created_at);
      !inserted) {
    (void)c.exec("ROLLBACK");
    if (inserted.error().code == SQLITE_CONSTRAINT_FOREIGNKEY) {
      // The session was deleted meanwhile; whoever stores into it decides whether that matters.
      LOG_DEBUG(kTarget, "message not inserted: its session has no row",
                {{"id", shown(id)}, {"session_id", shown(session_id)}});
      return std::unexpected(database(inserted.error()));
    }
    return failed(database(inserted.error()));
  }
  if (auto bumped = bump_in_savepoint(c, session_id); !bumped) {
    LOG_WARN(kTarget, "failed to bump session updated_at",
             {{"session_id", shown(session_id)},
              {"error", logging::display(database(bumped.error()).to_string())}});
  }
  if (auto done = run(c, "COMMIT"); !done) {
    (void)c.exec("ROLLBACK");
    return failed(database(done.error()));
  }
  // Still inside the writer's turn: readers of this process wait for it to end.
  if (committed) {
    committed();
  }
  return MessageRow{.id = std::string(id),
                    .session_id = std::string(session_id),
                    .role = role,
                    .parts_json = std::string(parts_json),
                    .created_at = std::move(created_at)};
}

// ---- projects ----

DbResult<std::optional<ProjectRow>> SyncDb::get_project(std::string_view path) {
  return select_first<ProjectRow>(kGetProject, fill_project_row, path);
}

DbResult<std::vector<ProjectRow>> SyncDb::list_projects() {
  return select<ProjectRow>(kListProjects, fill_project_row);
}

DbResult<ProjectRow> SyncDb::insert_project(std::string_view path, std::string_view name) {
  std::string now = chrono_now();
  LOG_DEBUG(kTarget, "registering project", {{"path", shown(path)}, {"name", shown(name)}});
  auto r = execute(kInsertProject, path, name, now);
  if (!r) {
    LOG_ERROR(kTarget, "failed to register project",
              {{"error", logging::display(r.error().to_string())}, {"path", shown(path)}});
    return std::unexpected(std::move(r.error()));
  }
  return ProjectRow{std::string(path), std::string(name), std::move(now)};
}

DbResult<bool> SyncDb::remove_project(std::string_view path) {
  LOG_DEBUG(kTarget, "unregistering project", {{"path", shown(path)}});
  return TRY(execute(kRemoveProject, path)) != 0;
}

// ---- terminal presets ----

DbResult<std::optional<TerminalPresetRow>> SyncDb::get_terminal_preset(std::string_view id) {
  return select_first<TerminalPresetRow>(kGetPreset, fill_terminal_preset_row, id);
}

DbResult<std::vector<TerminalPresetRow>> SyncDb::list_terminal_presets() {
  return select<TerminalPresetRow>(kListPresets, fill_terminal_preset_row);
}

DbResult<TerminalPresetRow> SyncDb::save_terminal_preset(const TerminalPresetRow& row) {
  std::string args_json;
  std::string env_json;
  try {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& arg : row.args) {
      args.push_back(arg);
    }
    // Collected by name: members in ascending order, the later of two equal names wins.
    nlohmann::json env = nlohmann::json::object();
    for (const auto& [name, value] : row.env) {
      env[name] = value;
    }
    args_json = args.dump();
    env_json = env.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ServerError::database(e.what()));
  }

  auto r = execute(kSavePreset, row.id, row.name, row.command, args_json, env_json, row.created_at);
  if (!r) {
    LOG_ERROR(kTarget, "failed to save terminal preset",
              {{"error", logging::display(r.error().to_string())}, {"id", shown(row.id)}});
    return std::unexpected(std::move(r.error()));
  }
  auto stored = get_terminal_preset(row.id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return std::unexpected(ServerError::database("terminal preset `" + row.id +
                                                 "` was deleted before it could be read back"));
  }
  return std::move(**stored);
}

DbResult<bool> SyncDb::delete_terminal_preset(std::string_view id) {
  return TRY(execute(kDeletePreset, id)) != 0;
}

// ---- caches and user defaults ----

DbResult<std::optional<AgentOptionCacheRow>>
SyncDb::get_agent_option_cache(std::string_view agent_id) {
  return select_first<AgentOptionCacheRow>(kGetOptionCache, fill_agent_option_cache_row, agent_id);
}

DbResult<void> SyncDb::upsert_agent_option_cache(std::string_view agent_id,
                                                 std::string_view config_options_json,
                                                 const std::optional<std::string>& agent_version,
                                                 const std::optional<std::string>& modes_json) {
  TRY(execute(kUpsertOptionCache, agent_id, agent_version, config_options_json, modes_json,
              chrono_now()));
  return {};
}

DbResult<std::optional<std::string>>
SyncDb::get_workspace_command_cache(std::string_view agent_id, std::string_view workspace_path) {
  return select_first<std::string>(
      kGetCommandCache,
      [](const sqlite::Statement& s, std::string& v) -> std::optional<std::string> {
        v = s.column_text(0);
        return std::nullopt;
      },
      agent_id, workspace_path);
}

DbResult<void> SyncDb::upsert_workspace_command_cache(std::string_view agent_id,
                                                      std::string_view workspace_path,
                                                      std::string_view commands_json) {
  TRY(execute(kUpsertCommandCache, agent_id, workspace_path, commands_json, chrono_now()));
  return {};
}

DbResult<void> SyncDb::delete_workspace_command_cache(std::string_view workspace_path) {
  TRY(execute(kDeleteCommandCacheOfWorkspace, workspace_path));
  return {};
}

DbResult<std::vector<UserDefault>> SyncDb::get_agent_user_defaults(std::string_view agent_id) {
  return select<UserDefault>(
      kGetUserDefaults,
      [](const sqlite::Statement& s, UserDefault& v) -> std::optional<std::string> {
        v = UserDefault{std::string(s.column_text(0)), std::string(s.column_text(1))};
        return std::nullopt;
      },
      agent_id);
}

DbResult<void> SyncDb::set_agent_user_default(std::string_view agent_id, std::string_view config_id,
                                              std::string_view value) {
  TRY(execute(kSetUserDefault, agent_id, config_id, value, chrono_now()));
  return {};
}

DbResult<void> SyncDb::delete_agent_option_data(std::string_view agent_id) {
  for (const char* sql : kDeleteAgentData) {
    TRY(execute(sql, agent_id));
  }
  return {};
}

} // namespace server::db
