/*
 * Exercises the awaitable store handle on a real runtime and a temporary database: many tasks
 * writing through copies of one Db, and an open that fails.
 */
#include "rt/runtime.h"
#include "server/store/db.h"
#include "support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using server::db::Db;
using store_test::TempDir;

// Takes Db by value, so the coroutine frame owns a share of the core. Ids such as "t3-7" combine
// task and counter and cannot collide between bursts.
rt::Task<void> insert_burst(Db db, int task, int count) {
  for (int i = 0; i < count; ++i) {
    auto stored = co_await db.insert_message("t" + std::to_string(task) + "-" + std::to_string(i),
                                             "s", server::db::kMessageRoleAgent, "[]");
    EXPECT_TRUE(stored) << stored.error().to_string();
  }
}

rt::Task<void> share_one_handle(std::filesystem::path path) {
  auto ex = co_await rt::this_executor;
  auto db = co_await Db::open(path);
  EXPECT_TRUE(db) << db.error().to_string();
  // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT followed
  // by co_return.
  if (!db) {
    co_return;
  }
  auto created = co_await db->create_session("s", "demo", "/ws", "/ws", "[]");
  EXPECT_TRUE(created);

  constexpr int kTasks = 12;
  constexpr int kEach = 10;
  std::vector<rt::JoinHandle<void>> handles;
  for (int t = 0; t < kTasks; ++t) {
    handles.push_back(rt::spawn(ex, insert_burst(*db, t, kEach)));
  }
  // All bursts must finish before the messages are read, or the count below would depend on
  // timing.
  for (auto& h : handles) {
    EXPECT_TRUE(co_await h.join());
  }

  auto messages = co_await db->get_messages("s");
  EXPECT_TRUE(messages);
  std::set<std::string> ids;
  for (const auto& m : *messages) {
    ids.insert(m.id);
  }
  // 12 tasks times 10 inserts make 120 distinct ids; a lost row would lower the count.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks * kEach));
  EXPECT_LE(db->sync().pool().size(), 5u);

  // No session "ghost" exists, so the insert has to be refused.
  auto missing = co_await db->insert_message("x", "ghost", 1, "[]");
  EXPECT_FALSE(missing);
  auto listed = co_await db->list_sessions(std::nullopt);
  EXPECT_EQ(listed.value().size(), 1u);
  EXPECT_TRUE(co_await db->delete_session("s"));
  auto after = co_await db->get_messages("s");
  EXPECT_TRUE(after.value().empty());
}

TEST(StoreAsyncTest, ManyTasksShareOneHandle) {
  TempDir tmp;
  rt::Runtime runtime;
  runtime.block_on(share_one_handle(tmp / "data/varo.db"));
}

TEST(StoreAsyncTest, OpenFailureIsReturnedNotThrown) {
  TempDir tmp;
  // A directory occupies the database path, so SQLite cannot open it as a file.
  std::filesystem::create_directory(tmp / "varo.db");
  rt::Runtime runtime;
  auto db = runtime.block_on(Db::open(tmp / "varo.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), server::ServerError::Kind::Database);
}

} // namespace
