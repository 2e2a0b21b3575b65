#pragma once
// Row types of the store: plain values copied out of the database, and the readers that build
// them from a result row by column name. Time texts come from chrono_now().
//
//   std::string now = server::db::chrono_now();   // "2025-03-04T05:06:07.008Z"

#include "server/db/sqlite.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::db {

// Session kinds and message roles as stored.
inline constexpr std::int32_t kSessionKindAgent = 1;
inline constexpr std::int32_t kSessionKindTerminal = 2;
inline constexpr std::int32_t kMessageRoleUser = 1;
inline constexpr std::int32_t kMessageRoleAgent = 2;

// The time text every created_at/updated_at is written with: UTC, milliseconds cut (never
// rounded), e.g. "2025-03-04T05:06:07.008Z". Such texts sort in time order.
[[nodiscard]] std::string chrono_now();
[[nodiscard]] std::string chrono_text(std::chrono::system_clock::time_point tp);

struct SessionRow {
  std::string id;
  std::string agent_id; // kind 2: the terminal preset the session was created from
  std::string workspace_path;
  std::string cwd;
  std::optional<std::string> title;
  std::string config_options_json;
  std::string created_at;
  std::string updated_at;
  std::int32_t kind = kSessionKindAgent;
  std::optional<std::string> command;
  std::optional<std::string> exit_reason; // terminal sessions: none while running

  bool operator==(const SessionRow&) const = default;
};

struct MessageRow {
  std::string id;
  std::string session_id;
  std::int32_t role = kMessageRoleUser;
  std::string parts_json;
  std::string created_at;

  bool operator==(const MessageRow&) const = default;
};

struct ProjectRow {
  std::string path;
  std::string name;
  std::string created_at;

  bool operator==(const ProjectRow&) const = default;
};

struct TerminalPresetRow {
  std::string id;
  std::string name;
  std::string command; // empty: the login shell alone
  std::vector<std::string> args;
  // Read back from the store in ascending byte order of name, one pair per name.
  std::vector<std::pair<std::string, std::string>> env;
  std::string created_at;

  bool operator==(const TerminalPresetRow&) const = default;
};

struct AgentOptionCacheRow {
  std::string agent_id;
  std::string agent_version; // empty: unknown
  std::string config_options_json;
  std::string modes_json; // empty: no modes known
  std::string updated_at;

  bool operator==(const AgentOptionCacheRow&) const = default;
};

// One user default of an agent: (config_id, value).
using UserDefault = std::pair<std::string, std::string>;

// Readers of the current row of `stmt`, by column name, filling `row` in place (rows are wide, and
// long listings would pay for every move). A missing column, a NULL in a column that does not
// allow one, or a value of another type gives a text that names the column; none on success.
// args_json and env_json that do not read as an array of strings / an object of strings give
// empty lists; that is never an error.
[[nodiscard]] std::optional<std::string> fill_session_row(const sqlite::Statement& stmt,
                                                          SessionRow& row);
[[nodiscard]] std::optional<std::string> fill_message_row(const sqlite::Statement& stmt,
                                                          MessageRow& row);
[[nodiscard]] std::optional<std::string> fill_project_row(const sqlite::Statement& stmt,
                                                          ProjectRow& row);
[[nodiscard]] std::optional<std::string> fill_terminal_preset_row(const sqlite::Statement& stmt,
                                                                  TerminalPresetRow& row);
[[nodiscard]] std::optional<std::string> fill_agent_option_cache_row(const sqlite::Statement& stmt,
                                                                     AgentOptionCacheRow& row);

// Lenient readers of the preset JSON columns.
[[nodiscard]] std::vector<std::string> parse_string_array(std::string_view json);
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
parse_string_map(std::string_view json);

} // namespace server::db
