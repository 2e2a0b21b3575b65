// A store on a temporary SQLite file, the session-list broadcast with one subscriber, a runtime
// and a terminal-session manager running real shells.
#pragma once

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/db/db.h"
#include "server/terminal_session/terminal_session.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace server::terminal_session::test {

using namespace std::chrono_literals;
namespace pb = varo::session::v1;

// A bound against a hang; a passing test never waits for it.
inline constexpr auto kPatience = 20s;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

class TerminalFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto core = db::SyncDb::open(tmp_.path() / "varo.db");
    ASSERT_TRUE(core) << core.error().to_string();
    sync_ = *core;
    db_.emplace(sync_);
    list_rx_.emplace(list_tx_.subscribe());
    manager_ =
        TerminalSessionManager::create(runtime_.executor(), *db_, list_tx_, {.kill_grace = 300ms});
  }

  void TearDown() override {
    if (manager_) {
      manager_->kill_all();
    }
  }

  template <class T> T run(rt::Task<T> task) {
    auto bounded = runtime_.block_on(rt::timeout(kPatience, std::move(task)));
    if (!bounded) {
      throw std::runtime_error("task did not finish within the patience");
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*bounded);
    }
  }

  // Runs one statement on the store file beside the server's own connections.
  void exec_sql(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_.path() / "varo.db").c_str(), &raw), SQLITE_OK);
    // The server's watchers may be writing at this moment: wait for them as the store does.
    sqlite3_busy_timeout(raw, 10'000);
    char* error = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  std::optional<db::SessionRow> row(const std::string& id) {
    auto found = sync_->get_session(id);
    EXPECT_TRUE(found) << found.error().to_string();
    return found ? *found : std::nullopt;
  }

  void insert_terminal_row(const std::string& id, const std::optional<std::string>& command) {
    auto created =
        sync_->create_terminal_session(id, "preset", "", tmp_.path().string(), "T", command);
    ASSERT_TRUE(created) << created.error().to_string();
  }

  // Every list event published so far that has not been taken yet.
  std::vector<pb::SessionListEvent> take_list_events() {
    std::vector<pb::SessionListEvent> out;
    for (;;) {
      auto next = list_rx_->try_recv();
      if (!next) {
        break;
      }
      out.push_back(std::move(*next));
    }
    return out;
  }

  // Waits until the list broadcast has delivered `count` more events; returns them all.
  std::vector<pb::SessionListEvent> wait_list_events(std::size_t count) {
    std::vector<pb::SessionListEvent> seen;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          for (auto& e : take_list_events()) {
            seen.push_back(std::move(e));
          }
          return seen.size() >= count;
        },
        kPatience))
        << "saw " << seen.size() << " of " << count << " list events";
    return seen;
  }

  bool wait_log(std::string_view text) {
    return test_support::eventually([&] { return log_->contains(text); }, kPatience);
  }

  std::unique_ptr<logging::Capture> log_ = logging::capture_for_tests("trace");
  test_support::TempDir tmp_{"varo-term"};
  // Login shells read no profile of the machine's user: a slow one would hold up every start.
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2}};
  std::shared_ptr<db::SyncDb> sync_;
  std::optional<db::Db> db_;
  ListSender list_tx_ = rt::Broadcast<pb::SessionListEvent>::create(64);
  std::optional<rt::BroadcastReceiver<pb::SessionListEvent>> list_rx_;
  std::shared_ptr<TerminalSessionManager> manager_;
};

} // namespace server::terminal_session::test
