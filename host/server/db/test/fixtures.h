#pragma once
// Shared fixtures of the db tests: a fresh temporary folder per test and a raw SQLite handle
// for looking at (and tampering with) the file behind the store's back.

#include "server/db/sync_db.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace server::db::test {

class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("varo-db") {}
};

// A direct connection to a database file, independent of the store's pool.
class RawDb {
public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // Every value of the first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string value(const std::string& sql) {
    auto values = column(sql);
    return values.empty() ? std::string("<no row>") : values.front();
  }

  sqlite3* handle() const { return db_; }

private:
  sqlite3* db_ = nullptr;
};

// A store opened on "varo.db" in a fresh folder, and raw access to the same file.
class OpenDbTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = server::db::SyncDb::open(tmp_ / "varo.db", options_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
  }

  server::db::SyncDb& db() { return *db_; }
  RawDb raw() { return RawDb(tmp_ / "varo.db"); }

  server::db::DbOptions options_;
  TempDir tmp_;
  std::shared_ptr<server::db::SyncDb> db_;
};

// The same, with writers that give up after 20 ms behind another connection's lock.
class ImpatientDbTest : public OpenDbTest {
protected:
  ImpatientDbTest() { options_.busy_timeout = std::chrono::milliseconds(20); }
};

} // namespace server::db::test
