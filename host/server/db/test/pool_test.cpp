#include "fixtures.h"
#include "server/db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using server::db::Pool;
using server::db::PoolOptions;
using server::db::test::TempDir;

class DbPoolTest : public ::testing::Test {
protected:
  Pool::Connector connector() {
    return [this] {
      ++opened_;
      return server::db::sqlite::Connection::open(tmp_ / "pool.db",
                                                  server::db::sqlite::OpenMode::ReadWriteCreate);
    };
  }

  void wait_for_waiters(Pool& pool, std::size_t n) {
    while (pool.waiting_count() < n) {
      std::this_thread::yield();
    }
  }

  TempDir tmp_;
  std::atomic<int> opened_{0};
};

TEST_F(DbPoolTest, HandsOutAtMostTheLimitAndTimesOutAfterwards) {
  Pool pool(connector(), PoolOptions{.max_connections = 5, .acquire_timeout = 20ms});
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool.size(), 5u);
  auto sixth = pool.acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, server::db::kPoolTimedOut);
  EXPECT_EQ(pool.waiting_count(), 0u);

  leases.pop_back();
  EXPECT_TRUE(pool.acquire());
  EXPECT_EQ(opened_.load(), 5); // the freed connection was reused, not a sixth one opened
}

TEST_F(DbPoolTest, WaitersAreServedFirstComeFirstServed) {
  Pool pool(connector(), PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  auto held = pool.acquire();
  ASSERT_TRUE(held);

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    wait_for_waiters(pool, static_cast<std::size_t>(i + 1));
  }
  { auto release = std::move(*held); }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(opened_.load(), 1);
}

TEST_F(DbPoolTest, AConnectionLeftInATransactionIsReplaced) {
  Pool pool(connector(), PoolOptions{.max_connections = 1});
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("BEGIN IMMEDIATE"));
  }
  EXPECT_EQ(pool.size(), 0u);
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE((*lease)->is_idle());
  EXPECT_EQ(opened_.load(), 2);
  // The abandoned transaction was rolled back, so its write lock is gone.
  EXPECT_TRUE((*lease)->exec("BEGIN IMMEDIATE; COMMIT;"));
}

// A handle SQLite opened for reading only (as it does while the file is write-protected) would
// keep refusing writes after the file is writable again.
TEST_F(DbPoolTest, AConnectionOpenedReadOnlyIsNotKept) {
  ASSERT_TRUE(connector()());
  const auto uri = "file:" + (tmp_ / "pool.db").string() + "?mode=ro";
  bool first = true;
  Pool pool(
      [&]() {
        ++opened_;
        return server::db::sqlite::Connection::open(
            std::exchange(first, false) ? std::filesystem::path(uri) : tmp_ / "pool.db",
            server::db::sqlite::OpenMode::ReadWrite);
      },
      PoolOptions{.max_connections = 1});
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_TRUE((*lease)->is_read_only());
    EXPECT_FALSE((*lease)->exec("CREATE TABLE t (x)"));
  }
  EXPECT_EQ(pool.size(), 0u);
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE((*lease)->exec("CREATE TABLE t (x)"));
}

TEST_F(DbPoolTest, IdleAndOldConnectionsAreClosed) {
  struct Case {
    const char* name;
    PoolOptions options;
    int opened_after_two_uses;
  };
  const Case cases[] = {
      {"reused", PoolOptions{}, 1},
      {"idle timeout", PoolOptions{.idle_timeout = 0ms}, 2},
      {"lifetime", PoolOptions{.max_lifetime = 0ms}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened_ = 0;
    Pool pool(connector(), c.options);
    for (int i = 0; i < 2; ++i) {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease);
    }
    EXPECT_EQ(opened_.load(), c.opened_after_two_uses);
    EXPECT_LE(pool.size(), 1u);
  }
}

TEST_F(DbPoolTest, AFailedOpenFreesItsSlotForTheNextCaller) {
  std::atomic<bool> fail{true};
  Pool pool(
      [&]() -> server::db::sqlite::Result<server::db::sqlite::Connection> {
        if (fail) {
          return std::unexpected(server::db::sqlite::Error{14, "unable to open database file"});
        }
        return server::db::sqlite::Connection::open(tmp_ / "pool.db",
                                                    server::db::sqlite::OpenMode::ReadWriteCreate);
      },
      PoolOptions{.max_connections = 1, .acquire_timeout = 20ms});
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.acquire();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message, "unable to open database file");
  }
  EXPECT_EQ(pool.size(), 0u);
  fail = false;
  EXPECT_TRUE(pool.acquire());
}

} // namespace
