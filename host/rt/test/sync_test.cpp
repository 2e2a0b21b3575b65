#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "helpers.h"
#include "rt/runtime.h"
#include "rt/sync.h"

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct RtMutex : testing::Test {
  rt::Runtime runtime{{.workers = 8}};
};

TEST_F(RtMutex, WaitersGetTheLockInArrivalOrder) {
  auto order = runtime.block_on([]() -> rt::Task<std::vector<int>> {
    rt::AsyncMutex mutex;
    std::vector<int> order; // only touched while holding the mutex
    auto first = co_await mutex.lock();
    // Each waiter runs on this strand and settle() leaves it parked before the next one starts,
    // so the arrival order is certain rather than a matter of timing.
    boost::asio::cancellation_signal never;
    std::vector<rt::OneshotReceiver<rt::test::Outcome<bool>>> waiters;
    for (int i = 0; i < 6; ++i) {
      auto lock_and_note = [](rt::AsyncMutex& m, std::vector<int>& order, int i) -> rt::Task<bool> {
        auto g = co_await m.lock();
        order.push_back(i);
        co_return true;
      };
      waiters.push_back(co_await rt::test::start_here(lock_and_note(mutex, order, i), never));
      co_await rt::test::settle();
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    first.unlock();
    for (auto& w : waiters)
      (void)co_await w.recv();
    EXPECT_FALSE(mutex.is_locked());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Forced on one strand: the lock is handed to a waiter, which is cancelled before it runs again.
// It must pass the lock on instead of keeping it.
TEST_F(RtMutex, WaiterCancelledAfterHandOverReleasesTheLock) {
  runtime.block_on([]() -> rt::Task<void> {
    rt::AsyncMutex mutex;
    auto held = co_await mutex.lock();
    boost::asio::cancellation_signal cancel, never;
    auto wait_lock = [](rt::AsyncMutex& m) -> rt::Task<bool> {
      auto g = co_await m.lock();
      co_return true;
    };
    auto first = co_await rt::test::start_here(wait_lock(mutex), cancel);
    co_await rt::test::settle();
    auto second = co_await rt::test::start_here(wait_lock(mutex), never);
    co_await rt::test::settle();
    held.unlock(); // hands the lock to `first`
    cancel.emit(boost::asio::cancellation_type::terminal);
    EXPECT_EQ(co_await first.recv(), (rt::test::Outcome<bool>(std::unexpected("cancelled"))));
    EXPECT_EQ(co_await second.recv(), rt::test::Outcome<bool>(true));
    EXPECT_FALSE(mutex.is_locked());
  }());
}

TEST_F(RtMutex, LockWaitGivesUpOnTimeoutAndSelect) {
  runtime.block_on([]() -> rt::Task<void> {
    rt::AsyncMutex mutex;
    auto held = co_await mutex.lock();
    auto r = co_await rt::timeout(1ms, mutex.lock());
    EXPECT_FALSE(r.has_value());
    auto s = co_await (mutex.lock() || rt::sleep(1ms));
    EXPECT_EQ(s.index(), 1u);
    held.unlock();
    // Nobody is left queued: the lock is free and immediately available.
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
}

// Eight threads increment a plain counter under the lock, with cancelled waits mixed in.
TEST_F(RtMutex, EightThreadsNeverOverlap) {
  constexpr int kTasks = 16;
  constexpr int kEach = 500;
  auto total = runtime.block_on([]() -> rt::Task<long> {
    auto ex = co_await rt::this_executor;
    rt::AsyncMutex mutex;
    long counter = 0;
    int inside = 0;
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < kTasks; ++t) {
      hs.push_back(
          rt::spawn(ex, [](rt::AsyncMutex& m, long& counter, int& inside, int t) -> rt::Task<void> {
            for (int i = 0; i < kEach; ++i) {
              if ((i + t) % 7 == 0) {
                auto r = co_await rt::timeout(1us, m.lock());
                if (!r)
                  continue;
                ++counter; // got it anyway: count it
                continue;
              }
              auto g = co_await m.lock();
              EXPECT_EQ(++inside, 1);
              long v = counter;
              if (i % 50 == 0)
                co_await rt::sleep(1us);
              counter = v + 1;
              --inside;
            }
          }(mutex, counter, inside, t)));
    }
    for (auto& h : hs)
      (void)co_await h.join();
    EXPECT_FALSE(mutex.is_locked());
    co_return counter;
  }());
  // Every plain lock counted once; timed-out waits counted only when they got the lock.
  EXPECT_GE(total, static_cast<long>(kTasks) * kEach * 6 / 7);
  EXPECT_LE(total, static_cast<long>(kTasks) * kEach);
}

struct RtRwLock : testing::Test {
  rt::Runtime runtime{{.workers = 8}};
};

TEST_F(RtRwLock, ReadersShareWritersExcludeInArrivalOrder) {
  auto log = runtime.block_on([]() -> rt::Task<std::vector<std::string>> {
    rt::AsyncRwLock lock;
    std::vector<std::string> log;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read(); // readers share
    EXPECT_FALSE(lock.try_write().has_value());
    // Both children run on this strand, so settle() leaves each parked at its wait: the order
    // in which they queue is certain, not a matter of timing.
    boost::asio::cancellation_signal never;
    auto write_then_note = [](rt::AsyncRwLock& l, std::vector<std::string>& log) -> rt::Task<bool> {
      auto w = co_await l.write();
      log.push_back("w");
      co_return true;
    };
    auto read_then_note = [](rt::AsyncRwLock& l, std::vector<std::string>& log) -> rt::Task<bool> {
      auto r = co_await l.read();
      log.push_back("r");
      co_return true;
    };
    auto writer = co_await rt::test::start_here(write_then_note(lock, log), never);
    co_await rt::test::settle();
    // A writer is queued: new readers wait behind it.
    EXPECT_FALSE(lock.try_read().has_value());
    auto reader = co_await rt::test::start_here(read_then_note(lock, log), never);
    co_await rt::test::settle();
    EXPECT_TRUE(log.empty());
    r1.unlock();
    r2.unlock();
    EXPECT_TRUE((co_await writer.recv()).has_value());
    EXPECT_TRUE((co_await reader.recv()).has_value());
    co_return log;
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"w", "r"}));
}

// A queued writer that gives up must not keep the readers behind it waiting.
TEST_F(RtRwLock, CancelledWriterLetsQueuedReadersIn) {
  runtime.block_on([]() -> rt::Task<void> {
    rt::AsyncRwLock lock;
    auto r1 = co_await lock.read();
    boost::asio::cancellation_signal cancel_writer, never;
    auto write_then_report = [](rt::AsyncRwLock& l) -> rt::Task<bool> {
      auto w = co_await l.write();
      co_return true;
    };
    auto read_then_report = [](rt::AsyncRwLock& l) -> rt::Task<bool> {
      auto r = co_await l.read();
      co_return true;
    };
    auto writer = co_await rt::test::start_here(write_then_report(lock), cancel_writer);
    co_await rt::test::settle();
    auto reader = co_await rt::test::start_here(read_then_report(lock), never);
    co_await rt::test::settle();
    cancel_writer.emit(boost::asio::cancellation_type::terminal);
    EXPECT_FALSE((co_await writer.recv())->has_value());
    EXPECT_EQ(co_await reader.recv(), rt::test::Outcome<bool>(true));
    r1.unlock();
    EXPECT_TRUE(lock.try_write().has_value());
  }());
}

TEST_F(RtRwLock, WriterCancelledAfterGrantReleases) {
  runtime.block_on([]() -> rt::Task<void> {
    rt::AsyncRwLock lock;
    auto r1 = co_await lock.read();
    boost::asio::cancellation_signal cancel;
    auto writer = co_await rt::test::start_here(
        [](rt::AsyncRwLock& l) -> rt::Task<bool> {
          auto w = co_await l.write();
          co_return true;
        }(lock),
        cancel);
    co_await rt::test::settle();
    r1.unlock(); // grants the writer
    cancel.emit(boost::asio::cancellation_type::terminal);
    EXPECT_FALSE((co_await writer.recv())->has_value());
    EXPECT_TRUE(lock.try_read().has_value());
  }());
}

} // namespace

namespace {

// Readers always see both halves equal; writers on eight threads keep them so.
TEST(RtRwLockRace, ReadersNeverSeeAHalfWrite) {
  rt::Runtime runtime{{.workers = 8}};
  auto reads = runtime.block_on([]() -> rt::Task<long> {
    auto ex = co_await rt::this_executor;
    rt::AsyncRwLock lock;
    long a = 0, b = 0;
    std::atomic<long> reads{0};
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 8; ++t) {
      hs.push_back(rt::spawn(ex,
                             [](rt::AsyncRwLock& l, long& a, long& b, std::atomic<long>& reads,
                                int t) -> rt::Task<void> {
                               for (int i = 0; i < 300; ++i) {
                                 if ((i + t) % 4 == 0) {
                                   auto w = co_await l.write();
                                   ++a;
                                   if (i % 16 == 0)
                                     co_await rt::sleep(1us);
                                   ++b;
                                 } else {
                                   auto r = co_await l.read();
                                   EXPECT_EQ(a, b);
                                   ++reads;
                                 }
                               }
                             }(lock, a, b, reads, t)));
    }
    for (auto& h : hs)
      (void)co_await h.join();
    EXPECT_EQ(a, 8 * 75);
    EXPECT_TRUE(lock.try_write().has_value());
    co_return reads.load();
  }());
  EXPECT_EQ(reads, 8 * 225);
}

} // namespace
