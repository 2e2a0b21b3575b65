/*
 * Drives the asynchronous Db handle through a runtime and checks what comes back, both for many
 * tasks at once and for single calls. The coroutines hold the steps that must be awaited, and the
 * tests hand them to block_on, which returns once the coroutine has finished. Queries are
 * callables that receive a SyncDb, so whatever they capture has to live until they have run.
 * Coroutines use only EXPECT checks, because a fatal gtest assertion expands to a plain return,
 * which a coroutine may not contain.
 */
#include "fixtures.h"
#include "rt/runtime.h"
#include "server/db/db.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

using server::db::Db;
using server::db::SyncDb;
using server::db::test::TempDir;

rt::Task<void> insert_burst(Db db, int task, int count) {
  for (int i = 0; i < count; ++i) {
    // The id is built inside the capture, so each query owns its string whatever happens to the
    // loop variable. Task 3, round 7 gives "t3-7", so no two tasks produce the same id.
    auto insert = [id = "t" + std::to_string(task) + "-" + std::to_string(i)](SyncDb& s) {
      return s.insert_message(id, "s", server::db::kMessageRoleAgent, "[]");
    };
    auto stored = co_await db.run(std::move(insert));
    EXPECT_TRUE(stored) << stored.error().to_string();
  }
}

rt::Task<void> share_one_handle(std::filesystem::path path) {
  auto ex = co_await rt::this_executor;
  auto db = co_await Db::open(path);
  EXPECT_TRUE(db) << db.error().to_string();
  // Stops by hand after a failed open, since the steps below dereference the handle.
  if (!db) {
    co_return;
  }
  auto create = [](SyncDb& s) { return s.create_session("s", "demo", "/ws", "/ws", "[]"); };
  EXPECT_TRUE(co_await db->run(create));

  constexpr int kTasks = 12;
  constexpr int kEach = 10;
  std::vector<rt::JoinHandle<void>> handles;
  for (int t = 0; t < kTasks; ++t) {
    handles.push_back(rt::spawn(ex, insert_burst(*db, t, kEach)));
  }
  // Every burst must have ended before the messages are counted.
  for (auto& h : handles) {
    EXPECT_TRUE(co_await h.join());
  }

  auto read = [](SyncDb& s) { return s.get_messages("s"); };
  auto messages = co_await db->run(read);
  EXPECT_TRUE(messages);
  // The set folds repeated ids together, so a lost insert or a message read twice in place of
  // another leaves fewer than 12 * 10 = 120 entries.
  std::set<std::string> ids;
  for (const auto& m : *messages) {
    ids.insert(m.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks * kEach));
  // Twelve tasks used the one handle, yet the pool must hold no more than five connections.
  auto pool_size = [](SyncDb& s) { return s.pool().size(); };
  EXPECT_LE(co_await db->run(pool_size), 5u);

  // No session "ghost" exists, so the insert has to come back as an error.
  auto orphan = [](SyncDb& s) { return s.insert_message("x", "ghost", 1, "[]"); };
  EXPECT_FALSE(co_await db->run(orphan));
  auto remove = [](SyncDb& s) { return s.delete_session("s"); };
  // An error counts as false here, so the check passes only if a session was really deleted.
  EXPECT_TRUE((co_await db->run(remove)).value_or(false));
  // Reading a deleted session's messages succeeds with an empty list.
  auto after = co_await db->run(read);
  EXPECT_TRUE(after.value().empty());
}

TEST(DbAsyncTest, ManyTasksShareOneHandle) {
  TempDir tmp;
  rt::Runtime runtime;
  runtime.block_on(share_one_handle(tmp / "data/varo.db"));
}

TEST(DbAsyncTest, OpenFailureIsReturnedNotThrown) {
  TempDir tmp;
  // A directory where the database file should be makes the open fail.
  std::filesystem::create_directory(tmp / "varo.db");
  rt::Runtime runtime;
  auto db = runtime.block_on(Db::open(tmp / "varo.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), server::ServerError::Kind::Database);
}

// Counts the live copies of a query, to see each one destroyed exactly once.
struct CountedQuery {
  // Atomic because copies may be destroyed on a pool thread while the test thread reads the count.
  static inline std::atomic<int> live{0};
  std::string id = "s";
  CountedQuery() { ++live; }
  CountedQuery(const CountedQuery& other) : id(other.id) { ++live; }
  // A move counts as a new object too, since the moved-from one still runs its destructor.
  CountedQuery(CountedQuery&& other) noexcept : id(std::move(other.id)) { ++live; }
  ~CountedQuery() { --live; }
  CountedQuery& operator=(const CountedQuery&) = delete;
  server::db::DbResult<std::optional<server::db::SessionRow>> operator()(SyncDb& s) const {
    return s.get_session(id);
  }
};

rt::Task<bool> run_temporary_query(Db db) {
  // A temporary inside the co_await operand: run() is no coroutine itself, so its argument is
  // moved into the blocking job before anything suspends.
  auto row = co_await db.run(CountedQuery{});
  // True only if the query succeeded and found no row, which is expected because the test never
  // creates a session "s".
  co_return row.has_value() && !row->has_value();
}

TEST(DbAsyncTest, RunReleasesEveryCopyOfTheQueryOnce) {
  TempDir tmp;
  auto core = SyncDb::open(tmp / "varo.db");
  ASSERT_TRUE(core) << core.error().to_string();
  rt::Runtime runtime;
  EXPECT_TRUE(runtime.block_on(run_temporary_query(Db(*core))));
  // The pool's copy goes with its job, which may finish just after the answer is handed over.
  EXPECT_TRUE(test_support::eventually([] { return CountedQuery::live.load() == 0; }));
  // Checked again because a copy destroyed twice could pass through zero on its way to -1.
  EXPECT_EQ(CountedQuery::live.load(), 0);
}

rt::Task<server::db::DbResult<std::optional<server::db::SessionRow>>> read_session(Db db) {
  auto read = [](SyncDb& s) { return s.get_session("s"); };
  co_return co_await db.read(std::move(read));
}

// A read that cannot start at once is not refused: it goes to the blocking pool and waits there,
// leaving the task's thread free.
TEST(DbAsyncTest, ReadWaitsOnTheBlockingPoolWhenItCannotStartInPlace) {
  TempDir tmp;
  auto core = SyncDb::open(tmp / "varo.db");
  ASSERT_TRUE(core) << core.error().to_string();
  ASSERT_TRUE((*core)->create_session("s", "demo", "/ws", "/ws", "[]"));
  rt::Runtime runtime;
  EXPECT_EQ(runtime.block_on(read_session(Db(*core))).value()->id, "s");

  // The optional lets a single reset() give back all the leases.
  std::optional<std::vector<server::db::Pool::Lease>> leases(std::in_place);
  for (std::size_t i = 0; i < (*core)->pool().options().max_connections; ++i) {
    leases->push_back(std::move((*core)->pool().acquire().value()));
  }
  server::db::DbResult<std::optional<server::db::SessionRow>> row;
  std::thread reader([&] { row = runtime.block_on(read_session(Db(*core))); });
  // The leases may go only once the read is queued, or it could find a free connection and never
  // wait. The check is non-fatal on purpose: returning here would destroy a joinable thread and
  // terminate the program.
  EXPECT_TRUE(test_support::eventually([&] { return (*core)->pool().waiting_count() == 1; }));
  leases.reset();
  reader.join();
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ((*row)->id, "s");
}

} // namespace
