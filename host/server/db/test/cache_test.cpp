/*
 * Checks how the store keeps projects, terminal presets, cached agent options and commands, and
 * user defaults. Tests act through db() and then use raw(), which opens a separate connection to
 * the same file, either to see what was really written or to plant states the store's own calls
 * would not produce. Lookups return a result around an optional, so a failed call and a missing
 * row are told apart.
 */
#include "fixtures.h"
#include "log/log.h"
#include "server/db/sync_db.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using server::db::AgentOptionCacheRow;
using server::db::TerminalPresetRow;
using server::db::test::RawDb;

class DbCacheTest : public server::db::test::OpenDbTest {
protected:
  void SetUp() override {
    OpenDbTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so its failure has to be
    // checked here before the file is used.
    if (HasFatalFailure()) {
      return;
    }
    // Start without the seeded presets so listings show only what a test saved.
    raw().exec("DELETE FROM terminal_presets");
  }
};

TEST_F(DbCacheTest, ProjectsListByRegistrationTimeThenPath) {
  for (auto path : {"/b", "/a", "/c", "/d"}) {
    auto row = db().insert_project(path, std::string("name ") + path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->path, path);
  }
  // Sets the times by hand, so the order doesn't depend on how fast the inserts ran. "/d" is a day
  // earlier and comes first; the other three tie and fall back to path order, giving /d, /a, /b,
  // /c.
  raw().exec("UPDATE projects SET created_at = CASE path WHEN '/d' THEN '2025-01-01T00:00:00.000Z' "
             "ELSE '2025-01-02T00:00:00.000Z' END");
  std::vector<std::string> paths;
  auto projects = db().list_projects().value();
  for (const auto& row : projects) {
    paths.push_back(row.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/d", "/a", "/b", "/c"}));
  EXPECT_EQ(db().get_project("/a").value()->name, "name /a");
  // Paths are matched case-sensitively, so "/A" doesn't find "/a".
  EXPECT_FALSE(db().get_project("/A").value());
}

TEST_F(DbCacheTest, ProjectRegistrationAndRemoval) {
  // Capturing starts before the failing insert so that its log line is caught.
  auto capture = logging::capture_for_tests();
  ASSERT_TRUE(db().insert_project("/p", "p"));
  // Registering a path twice is an error even under another name; it doesn't rename the project.
  auto again = db().insert_project("/p", "other");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_TRUE(capture->contains("failed to register project"));

  // Removing an unknown path is no error: the call succeeds with false and leaves "/p" in place.
  EXPECT_EQ(db().remove_project("/not-registered").value(), false);
  EXPECT_EQ(db().list_projects().value().size(), 1u);
  EXPECT_EQ(db().remove_project("/p").value(), true);
  EXPECT_TRUE(db().list_projects().value().empty());
}

TEST_F(DbCacheTest, PresetEnvIsStoredByNameWithTheLaterDuplicateWinning) {
  TerminalPresetRow preset{.id = "p",
                           .name = "P",
                           .command = "npx",
                           .args = {"-y", "tool", "a b"},
                           .env = {{"B", "2"}, {"A", "1"}, {"B", "3"}},
                           .created_at = "2025-01-01T00:00:00.000Z"};
  auto stored = db().save_terminal_preset(preset);
  ASSERT_TRUE(stored) << stored.error().to_string();
  // The env becomes a JSON object with sorted keys. B was given as "2" and then "3", so only "3"
  // is stored, and A moves ahead of it.
  EXPECT_EQ(raw().value("SELECT env_json FROM terminal_presets WHERE id = 'p'"),
            R"({"A":"1","B":"3"})");
  EXPECT_EQ(raw().value("SELECT args_json FROM terminal_presets WHERE id = 'p'"),
            R"(["-y","tool","a b"])");
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The returned row shows what was stored, not what was passed in: two env pairs instead of
  // three. The args keep their order and the space in "a b".
  EXPECT_EQ(stored->env, (Env{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(stored->args, preset.args);
  EXPECT_EQ(db().get_terminal_preset("p").value(), *stored);
}

TEST_F(DbCacheTest, UnreadablePresetJsonReadsAsEmptyLists) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Holds the raw text of both columns and the lists expected from reading them.
  struct Case {
    const char* args_json;
    const char* env_json;
    std::vector<std::string> args;
    Env env;
  };
  // A text counts as a whole or not at all: ["a",1] yields no args rather than just "a".
  // Surrounding whitespace is accepted, but trailing content, the wrong JSON type or invalid UTF-8
  // gives an empty list. The last case puts the same object in both columns: as args it is the
  // wrong type and reads as empty, as env its later duplicate wins and K is "2".
  const std::vector<Case> cases = {
      {R"(["a","b"])", R"({"Z":"1","A":"2"})", {"a", "b"}, {{"A", "2"}, {"Z", "1"}}},
      {" [\"a\"] \n\t", " {\"K\":\"v\"}\r\n", {"a"}, {{"K", "v"}}},
      {"[\"a\",", "{\"K\":", {}, {}},
      {R"(["a",1])", R"({"K":1})", {}, {}},
      {R"({"a":"b"})", R"(["K","v"])", {}, {}},
      {R"(["a"] x)", R"({"K":"v"} [])", {}, {}},
      {"", "", {}, {}},
      {"null", "null", {}, {}},
      {R"(["é","\u00e9"])", R"({"é":"ü"})", {"é", "é"}, {{"é", "ü"}}},
      {"[\"\xff\"]", "{\"K\":\"\xfe\"}", {}, {}},
      {R"({"K":"1","K":"2"})", R"({"K":"1","K":"2"})", {}, {{"K", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args_json) + " / " + c.env_json);
    raw().exec("DELETE FROM terminal_presets");
    sqlite3_stmt* stmt = nullptr;
    // Named rather than a temporary, so the connection stays open while the statement uses it.
    RawDb r = raw();
    ASSERT_EQ(sqlite3_prepare_v2(r.handle(),
                                 "INSERT INTO terminal_presets VALUES ('p', 'P', 'cmd', ?, ?, 't')",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // SQLITE_STATIC makes SQLite use the bytes without copying them, which works because the
    // literals outlive the statement.
    sqlite3_bind_text(stmt, 1, c.args_json, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, c.env_json, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);

    auto row = db().get_terminal_preset("p");
    // First the call must succeed, then the row must exist: bad JSON is neither an error nor a
    // missing preset.
    ASSERT_TRUE(row) << row.error().to_string();
    ASSERT_TRUE(*row);
    EXPECT_EQ((*row)->args, c.args);
    EXPECT_EQ((*row)->env, c.env);
    // The other columns still come back intact beside an unreadable list.
    EXPECT_EQ((*row)->name, "P");
    EXPECT_EQ((*row)->command, "cmd");
    EXPECT_EQ((*row)->created_at, "t");
  }
}

TEST_F(DbCacheTest, SavingAnExistingPresetKeepsItsCreationTimeAndPlace) {
  TerminalPresetRow first{.id = "a",
                          .name = "A",
                          .command = "",
                          .args = {},
                          .env = {},
                          .created_at = "2025-01-01T00:00:00.000Z"};
  TerminalPresetRow second{.id = "b",
                           .name = "B",
                           .command = "",
                           .args = {},
                           .env = {},
                           .created_at = "2025-01-02T00:00:00.000Z"};
  ASSERT_TRUE(db().save_terminal_preset(first));
  ASSERT_TRUE(db().save_terminal_preset(second));

  TerminalPresetRow edit = first;
  edit.name = "A2";
  edit.command = "htop";
  edit.args = {"-d", "5"};
  edit.env = {{"TERM", "xterm"}};
  // This later time must be ignored. Were it stored, "a" would sort behind "b", whose time is
  // 2025-01-02.
  edit.created_at = "2030-01-01T00:00:00.000Z";
  auto stored = db().save_terminal_preset(edit);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(stored->name, "A2");
  EXPECT_EQ(stored->args, edit.args);

  auto list = db().list_terminal_presets().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");

  // The first delete reports that a row went, the second that there was none left.
  EXPECT_EQ(db().delete_terminal_preset("a").value(), true);
  EXPECT_EQ(db().delete_terminal_preset("a").value(), false);
  EXPECT_FALSE(db().get_terminal_preset("a").value());
}

TEST_F(DbCacheTest, PresetThatCannotBeWrittenAsJsonIsADatabaseErrorAndNothingIsStored) {
  // The byte 0xff is not valid UTF-8, so this argument can't be written as a JSON string.
  TerminalPresetRow bad{
      .id = "p", .name = "P", .command = "", .args = {"\xff"}, .env = {}, .created_at = "t"};
  auto stored = db().save_terminal_preset(bad);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), server::ServerError::Kind::Database);
  EXPECT_FALSE(db().get_terminal_preset("p").value());
}

TEST_F(DbCacheTest, OptionCacheUpsertKeepsWhatIsNotGiven) {
  using Opt = std::optional<std::string>;
  // One upsert and the values expected after it. A nullopt means not given, while an empty string
  // is a value of its own.
  struct Step {
    const char* options;
    Opt version;
    Opt modes;
    const char* want_version;
    const char* want_modes;
  };
  // The steps build on one another in the same row. The first finds no row, so what is not given
  // starts out empty; the third keeps the version and modes of the second; the fourth empties the
  // version alone, and the fifth the modes.
  const std::vector<Step> steps = {
      {"[1]", std::nullopt, std::nullopt, "", ""},
      {"[2]", "1.0.0", R"({"current":"ask"})", "1.0.0", R"({"current":"ask"})"},
      {"[3]", std::nullopt, std::nullopt, "1.0.0", R"({"current":"ask"})"},
      {"[4]", "", std::nullopt, "", R"({"current":"ask"})"},
      {"[5]", std::nullopt, "", "", ""},
  };
  EXPECT_FALSE(db().get_agent_option_cache("agent").value());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.options);
    // Plants a marker, so a refreshed update time shows without relying on the clock moving
    // between steps. In the first step there is no row to mark.
    raw().exec("UPDATE agent_option_cache SET updated_at = 'before'");
    ASSERT_TRUE(db().upsert_agent_option_cache("agent", s.options, s.version, s.modes));
    auto row = db().get_agent_option_cache("agent").value().value();
    EXPECT_EQ(row.agent_id, "agent");
    EXPECT_EQ(row.config_options_json, s.options);
    EXPECT_EQ(row.agent_version, s.want_version);
    EXPECT_EQ(row.modes_json, s.want_modes);
    EXPECT_NE(row.updated_at, "before");
  }
  // Five upserts for one agent leave a single row.
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM agent_option_cache"), "1");
}

TEST_F(DbCacheTest, CommandCacheIsKeyedByAgentAndWorkspace) {
  // The second call repeats agent and workspace and replaces "[1]". The next two differ in one
  // half of the key and get their own entries.
  ASSERT_TRUE(db().upsert_workspace_command_cache("a1", "/ws", "[1]"));
  ASSERT_TRUE(db().upsert_workspace_command_cache("a1", "/ws", "[2]"));
  ASSERT_TRUE(db().upsert_workspace_command_cache("a2", "/ws", "[3]"));
  ASSERT_TRUE(db().upsert_workspace_command_cache("a1", "/other", "[4]"));
  EXPECT_EQ(db().get_workspace_command_cache("a1", "/ws").value(), "[2]");
  EXPECT_EQ(db().get_workspace_command_cache("a2", "/ws").value(), "[3]");
  EXPECT_FALSE(db().get_workspace_command_cache("a2", "/other").value());

  // Deletion goes by workspace alone: it drops the entries of both agents for "/ws" and leaves
  // "/other".
  ASSERT_TRUE(db().delete_workspace_command_cache("/ws"));
  EXPECT_FALSE(db().get_workspace_command_cache("a1", "/ws").value());
  EXPECT_FALSE(db().get_workspace_command_cache("a2", "/ws").value());
  EXPECT_EQ(db().get_workspace_command_cache("a1", "/other").value(), "[4]");
}

TEST_F(DbCacheTest, UserDefaultsKeepTheLastChoicePerOption) {
  ASSERT_TRUE(db().set_agent_user_default("a", "model", "fast"));
  ASSERT_TRUE(db().set_agent_user_default("a", "model", "smart"));
  ASSERT_TRUE(db().set_agent_user_default("a", "mode", "ask"));
  ASSERT_TRUE(db().set_agent_user_default("b", "model", "other"));
  auto defaults = db().get_agent_user_defaults("a").value();
  // Sorted here so that the test doesn't depend on the order in which the defaults are returned.
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(defaults, (std::vector<server::db::UserDefault>{{"mode", "ask"}, {"model", "smart"}}));
  EXPECT_TRUE(db().get_agent_user_defaults("nobody").value().empty());
}

TEST_F(DbCacheTest, DeletingAgentDataClearsThreeTablesForThatAgentOnly) {
  // An agent without any data is no error.
  EXPECT_TRUE(db().delete_agent_option_data("unknown"));
  for (auto agent : {"a", "b"}) {
    ASSERT_TRUE(db().upsert_agent_option_cache(agent, "[]", std::nullopt, std::nullopt));
    ASSERT_TRUE(db().upsert_workspace_command_cache(agent, "/ws", "[]"));
    ASSERT_TRUE(db().set_agent_user_default(agent, "model", "m"));
  }
  ASSERT_TRUE(db().delete_agent_option_data("a"));
  for (auto table : {"agent_option_cache", "workspace_command_cache", "agent_user_defaults"}) {
    SCOPED_TRACE(table);
    // Only the rows of "b" may remain in each table.
    EXPECT_EQ(raw().column(std::string("SELECT agent_id FROM ") + table),
              (std::vector<std::string>{"b"}));
  }
}

TEST_F(DbCacheTest, DeletingAgentDataStopsAtTheFirstFailure) {
  ASSERT_TRUE(db().upsert_agent_option_cache("a", "[]", std::nullopt, std::nullopt));
  ASSERT_TRUE(db().upsert_workspace_command_cache("a", "/ws", "[]"));
  ASSERT_TRUE(db().set_agent_user_default("a", "model", "m"));
  // The trigger makes any delete from the command table fail, which breaks the call partway
  // through.
  raw().exec("CREATE TRIGGER keep_commands BEFORE DELETE ON workspace_command_cache "
             "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto r = db().delete_agent_option_data("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "database error: kept");
  // The options are already gone and stay gone, while the user defaults were not reached. A
  // failure therefore leaves the agent's data partly deleted, with no rollback.
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM agent_option_cache"), "0");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM agent_user_defaults"), "1");
}

} // namespace
