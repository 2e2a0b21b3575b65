#include "server/db/rows.h"

#include "util/time.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>

namespace server::db {

std::string chrono_text(std::chrono::system_clock::time_point tp) {
  return util::format_utc_millis(tp);
}

std::string chrono_now() {
  return chrono_text(std::chrono::system_clock::now());
}

namespace {

std::string_view type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "INTEGER";
  case SQLITE_FLOAT:
    return "REAL";
  case SQLITE_TEXT:
    return "TEXT";
  case SQLITE_BLOB:
    return "BLOB";
  default:
    return "NULL";
  }
}

// Reads typed columns of the current row by name; the first failure is kept and later reads
// return empty values, so a reader can take every field and check once at the end.
class ColumnReader {
public:
  explicit ColumnReader(const sqlite::Statement& stmt) : stmt_(stmt) {}

  std::string text(std::string_view name) {
    auto index = find(name, SQLITE_TEXT, false);
    return index ? std::string(stmt_.column_text(*index)) : std::string();
  }

  std::optional<std::string> optional_text(std::string_view name) {
    auto index = find(name, SQLITE_TEXT, true);
    if (!index || stmt_.column_type(*index) == SQLITE_NULL) {
      return std::nullopt;
    }
    return std::string(stmt_.column_text(*index));
  }

  std::int32_t int32(std::string_view name) {
    auto index = find(name, SQLITE_INTEGER, false);
    if (!index) {
      return 0;
    }
    std::int64_t value = stmt_.column_int64(*index);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      fail(fmt::format("column \"{}\": {} does not fit a 32-bit integer", name, value));
      return 0;
    }
    return static_cast<std::int32_t>(value);
  }

  std::optional<std::string> finish() { return std::move(error_); }

private:
  std::optional<int> find(std::string_view name, int wanted, bool nullable) {
    if (error_) {
      return std::nullopt;
    }
    auto index = stmt_.column_index(name);
    if (!index) {
      fail(fmt::format("no column named \"{}\"", name));
      return std::nullopt;
    }
    int type = stmt_.column_type(*index);
    if (type == wanted || (nullable && type == SQLITE_NULL)) {
      return index;
    }
    fail(fmt::format("column \"{}\": expected {}, found {}", name, type_name(wanted),
                     type_name(type)));
    return std::nullopt;
  }

  void fail(std::string message) {
    if (!error_) {
      error_ = std::move(message);
    }
  }

  const sqlite::Statement& stmt_;
  std::optional<std::string> error_;
};

} // namespace

std::optional<std::string> fill_session_row(const sqlite::Statement& stmt, SessionRow& row) {
  ColumnReader r(stmt);
  row.id = r.text("id");
  row.agent_id = r.text("agent_id");
  row.workspace_path = r.text("workspace_path");
  row.cwd = r.text("cwd");
  row.title = r.optional_text("title");
  row.config_options_json = r.text("config_options_json");
  row.created_at = r.text("created_at");
  row.updated_at = r.text("updated_at");
  row.kind = r.int32("kind");
  row.command = r.optional_text("command");
  row.exit_reason = r.optional_text("exit_reason");
  return r.finish();
}

std::optional<std::string> fill_message_row(const sqlite::Statement& stmt, MessageRow& row) {
  ColumnReader r(stmt);
  row.id = r.text("id");
  row.session_id = r.text("session_id");
  row.role = r.int32("role");
  row.parts_json = r.text("parts_json");
  row.created_at = r.text("created_at");
  return r.finish();
}

std::optional<std::string> fill_project_row(const sqlite::Statement& stmt, ProjectRow& row) {
  ColumnReader r(stmt);
  row.path = r.text("path");
  row.name = r.text("name");
  row.created_at = r.text("created_at");
  return r.finish();
}

std::optional<std::string> fill_terminal_preset_row(const sqlite::Statement& stmt,
                                                    TerminalPresetRow& row) {
  ColumnReader r(stmt);
  row.id = r.text("id");
  row.name = r.text("name");
  row.command = r.text("command");
  row.args = parse_string_array(r.text("args_json"));
  row.env = parse_string_map(r.text("env_json"));
  row.created_at = r.text("created_at");
  return r.finish();
}

std::optional<std::string> fill_agent_option_cache_row(const sqlite::Statement& stmt,
                                                       AgentOptionCacheRow& row) {
  ColumnReader r(stmt);
  row.agent_id = r.text("agent_id");
  row.agent_version = r.text("agent_version");
  row.config_options_json = r.text("config_options_json");
  row.modes_json = r.text("modes_json");
  row.updated_at = r.text("updated_at");
  return r.finish();
}

std::vector<std::string> parse_string_array(std::string_view json) {
  auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (!doc.is_array()) {
    return {};
  }
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (auto& item : doc) {
    if (!item.is_string()) {
      return {};
    }
    out.push_back(std::move(item.get_ref<std::string&>()));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_string_map(std::string_view json) {
  auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (!doc.is_object()) {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(doc.size());
  // Objects keep their members in a std::map: ascending byte order of name, one per name.
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return {};
    }
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

} // namespace server::db
