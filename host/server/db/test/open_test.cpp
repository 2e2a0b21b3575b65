#include "fixtures.h"
#include "log/log.h"
#include "server/db/sync_db.h"
#include "test_support/file_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace {

using server::db::SyncDb;
using server::db::test::RawDb;
using server::db::test::TempDir;

TEST(DbOpenTest, NewFolderGetsSchemaSeededPresetsAndPrivateModes) {
  TempDir tmp;
  auto path = tmp / "home/nested/varo.db";
  auto db = SyncDb::open(path);
  ASSERT_TRUE(db) << db.error().to_string();

  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"sessions", "messages", "projects", "terminal_presets",
                                      "agent_option_cache", "workspace_command_cache",
                                      "agent_user_defaults"}));
  EXPECT_EQ(raw.value("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            "idx_messages_session");
  EXPECT_EQ(raw.value("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.column("SELECT id || '|' || name || '|' || command || '|' || args_json || '|' || "
                       "env_json FROM terminal_presets ORDER BY rowid"),
            (std::vector<std::string>{"claude|Claude Code|claude|[]|{}", "codex|Codex|codex|[]|{}",
                                      "shell|Shell||[]|{}"}));
  EXPECT_EQ(raw.value("SELECT COUNT(DISTINCT created_at) FROM terminal_presets"), "1");

  // Sessions and messages stay private to the user, journals included.
  EXPECT_EQ(test_support::file_mode(tmp / "home"), 0700u);
  EXPECT_EQ(test_support::file_mode(tmp / "home/nested"), 0700u);
  EXPECT_EQ(test_support::file_mode(path), 0600u);
  raw.exec("BEGIN IMMEDIATE; INSERT INTO projects VALUES ('/p', 'p', 'now');");
  EXPECT_EQ(test_support::file_mode(tmp / "home/nested/varo.db-journal"), 0600u);
  raw.exec("COMMIT");
}

TEST(DbOpenTest, AnExistingFileWithALooseModeIsMadePrivate) {
  TempDir tmp;
  const auto path = tmp / "varo.db";
  ASSERT_TRUE(SyncDb::open(path));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::ofstream(tmp / "varo.db-journal").flush(); // left over, empty: not a hot journal
  ASSERT_EQ(::chmod((tmp / "varo.db-journal").c_str(), 0644), 0);

  auto db = SyncDb::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(test_support::file_mode(path), 0600u);
  // A journal SQLite makes now takes the file's mode.
  RawDb raw(path);
  raw.exec("BEGIN IMMEDIATE; INSERT INTO projects VALUES ('/p', 'p', 'now');");
  EXPECT_EQ(test_support::file_mode(tmp / "varo.db-journal"), 0600u);
  raw.exec("COMMIT");
}

TEST(DbOpenTest, ALinkInPlaceOfTheFileKeepsItsTargetsMode) {
  TempDir tmp;
  const auto elsewhere = tmp / "elsewhere.db";
  ASSERT_TRUE(SyncDb::open(elsewhere));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  std::filesystem::create_symlink(elsewhere, tmp / "varo.db");

  auto capture = logging::capture_for_tests("warn");
  auto db = SyncDb::open(tmp / "varo.db");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(test_support::file_mode(elsewhere), 0644u);
  EXPECT_TRUE(capture->contains("symbolic link")) << testing::PrintToString(capture->lines());
}

TEST(DbOpenTest, ReopeningKeepsUserEditsOfSeededPresets) {
  TempDir tmp;
  auto path = tmp / "varo.db";
  ASSERT_TRUE(SyncDb::open(path));
  {
    RawDb raw(path);
    raw.exec("UPDATE terminal_presets SET name = 'Mine' WHERE id = 'claude';"
             "DELETE FROM terminal_presets WHERE id = 'codex';");
  }
  ASSERT_TRUE(SyncDb::open(path));
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT id || '=' || name FROM terminal_presets ORDER BY id"),
            (std::vector<std::string>{"claude=Mine", "shell=Shell"}));
  EXPECT_EQ(raw.value("PRAGMA user_version"), "1");
}

TEST(DbOpenTest, SeedingDependsOnlyOnTheVersion) {
  struct Case {
    const char* name;
    const char* setup; // run on an empty file before the store opens it
    std::vector<std::string> presets;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"version 0 with a user shell preset",
       "CREATE TABLE terminal_presets (id TEXT PRIMARY KEY, name TEXT NOT NULL, command TEXT NOT "
       "NULL DEFAULT '', args_json TEXT NOT NULL DEFAULT '[]', env_json TEXT NOT NULL DEFAULT "
       "'{}', created_at TEXT NOT NULL);"
       "INSERT INTO terminal_presets (id, name, command, created_at) VALUES ('shell', 'My "
       "shell', 'fish', 'old');",
       {"claude=Claude Code", "codex=Codex", "shell=My shell"},
       "1"},
      {"version above 1", "PRAGMA user_version = 7;", {}, "7"},
      {"negative version",
       "PRAGMA user_version = -3;",
       {"claude=Claude Code", "codex=Codex", "shell=Shell"},
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto path = tmp / "varo.db";
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.setup, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    auto db = SyncDb::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    RawDb raw(path);
    EXPECT_EQ(raw.column("SELECT id || '=' || name FROM terminal_presets ORDER BY id"), c.presets);
    EXPECT_EQ(raw.value("PRAGMA user_version"), c.version);
  }
}

TEST(DbOpenTest, UnusablePathsFailWithADatabaseError) {
  auto capture = logging::capture_for_tests();
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> setup;
    std::string text;   // expected inside the display text
    const char* logged; // error event the failure writes, or nullptr
  };
  const std::vector<Case> cases = {
      {"parent path is a file",
       [](const TempDir& t) {
         std::ofstream(t / "file") << "x";
         return t / "file/home/varo.db";
       },
       std::make_error_code(std::errc::not_a_directory).message(), nullptr},
      {"file is not a database",
       [](const TempDir& t) {
         std::ofstream(t / "varo.db") << std::string(4096, 'x');
         return t / "varo.db";
       },
       "file is not a database", "failed to run database migrations"},
      {"path is a folder",
       [](const TempDir& t) {
         std::filesystem::create_directory(t / "varo.db");
         return t / "varo.db";
       },
       "unable to open database file", "failed to connect to database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto path = c.setup(tmp);
    auto db = SyncDb::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), server::ServerError::Kind::Database);
    EXPECT_EQ(db.error().to_string().rfind("database error: ", 0), 0u) << db.error().to_string();
    EXPECT_NE(db.error().to_string().find(c.text), std::string::npos) << db.error().to_string();
    if (c.logged != nullptr) {
      EXPECT_TRUE(capture->contains(c.logged));
    }
  }
}

TEST(DbOpenTest, ForeignKeysAreOnForEveryPooledConnection) {
  TempDir tmp;
  server::db::DbOptions options;
  options.pool.idle_timeout = std::chrono::milliseconds(0); // every call opens a new connection
  auto db = SyncDb::open(tmp / "varo.db", options);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    std::string id = "s" + std::to_string(i);
    ASSERT_TRUE((*db)->create_session(id, "a", "/w", "/w", "[]"));
    ASSERT_TRUE((*db)->insert_message(id + "m", id, 1, "[]"));
    ASSERT_TRUE((*db)->delete_session(id));
  }
  RawDb raw(tmp / "varo.db");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM messages"), "0");
}

TEST(DbOpenTest, AWriterGivesUpAfterTheBusyTimeoutWhileAnotherHoldsTheLock) {
  TempDir tmp;
  server::db::DbOptions options;
  options.busy_timeout = std::chrono::milliseconds(20);
  auto db = SyncDb::open(tmp / "varo.db", options);
  ASSERT_TRUE(db);
  RawDb other(tmp / "varo.db");
  other.exec("BEGIN IMMEDIATE");
  auto created = (*db)->create_session("s", "demo", "/w", "/w", "[]");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "database error: database is locked");
  // Reads still go on beside the other writer, and writes resume once it is done.
  EXPECT_TRUE((*db)->list_sessions(std::nullopt));
  other.exec("COMMIT");
  EXPECT_TRUE((*db)->create_session("s", "demo", "/w", "/w", "[]"));
}

} // namespace
