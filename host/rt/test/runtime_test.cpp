#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <unistd.h>

#include "helpers.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/spawn_inline.h"

using namespace std::chrono_literals;

namespace {

struct RtRuntime : testing::Test {
  rt::Runtime runtime{{.workers = 4}};
};

TEST_F(RtRuntime, BlockOnReturnsValueAndRethrows) {
  EXPECT_EQ(runtime.block_on([]() -> rt::Task<int> { co_return 5; }()), 5);
  EXPECT_THROW(runtime.block_on([]() -> rt::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

// Either call would wait for the very thread it blocks.
TEST_F(RtRuntime, BlockOnAndShutdownFromAWorkerAreRefused) {
  auto refused = runtime.block_on([](rt::Runtime& rt) -> rt::Task<int> {
    EXPECT_TRUE(rt.running_in_worker());
    int refusals = 0;
    try {
      rt.block_on([]() -> rt::Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      ++refusals;
    }
    try {
      rt.shutdown();
    } catch (const std::logic_error&) {
      ++refusals;
    }
    co_return refusals;
  }(runtime));
  EXPECT_EQ(refused, 2);
  EXPECT_FALSE(runtime.running_in_worker());
}

// Work started from a task lands on that task's runtime, even with a newer runtime alive, and an
// executor of something else is refused rather than guessed.
TEST_F(RtRuntime, OfFindsTheRuntimeAnExecutorBelongsTo) {
  rt::Runtime newer{{.workers = 1}};
  EXPECT_EQ(&rt::Runtime::of(runtime.executor()), &runtime);
  EXPECT_EQ(&rt::Runtime::of(newer.executor()), &newer);
  auto on = runtime.block_on([]() -> rt::Task<rt::Runtime*> {
    auto ex = co_await rt::this_executor; // a strand over the workers
    co_return &rt::Runtime::of(ex);
  }());
  EXPECT_EQ(on, &runtime);
  boost::asio::io_context other;
  EXPECT_THROW((void)rt::Runtime::of(other.get_executor()), std::logic_error);
}

TEST_F(RtRuntime, WorkerCountDefaultsToCores) {
  rt::Runtime defaults;
  EXPECT_EQ(defaults.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(runtime.worker_count(), 4u);
}

// How a spawned task ends and what its join reports.
struct JoinCase {
  std::string name;
  enum Body { Value, Throws, SleepsLong } body;
  bool abort_first;
  std::string expect; // "value", "aborted", or the error text
};

class RtJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(RtJoin, ReportsHowTheTaskEnded) {
  // One worker, busy with the test body until it waits: the task cannot start before abort().
  rt::Runtime runtime{{.workers = 1}};
  const auto& c = GetParam();
  auto got = runtime.block_on([](JoinCase c) -> rt::Task<std::string> {
    auto ex = co_await rt::this_executor;
    auto body = [](JoinCase::Body b) -> rt::Task<int> {
      if (b == JoinCase::Throws)
        throw std::runtime_error("task failed");
      if (b == JoinCase::SleepsLong)
        co_await rt::sleep(10s);
      co_return 9;
    };
    auto h = rt::spawn(ex, body(c.body));
    if (c.abort_first)
      h.abort();
    auto r = co_await h.join();
    EXPECT_TRUE(h.is_finished());
    if (r)
      co_return *r == 9 ? "value" : "wrong value";
    co_return r.error() == rt::JoinError::Aborted ? std::string("aborted") : r.error().to_string();
  }(c));
  EXPECT_EQ(got, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Rt, RtJoin,
    testing::Values(JoinCase{"value", JoinCase::Value, false, "value"},
                    JoinCase{"exception_is_panicked", JoinCase::Throws, false,
                             "task failed with an exception: task failed"},
                    JoinCase{"abort_before_start", JoinCase::Value, true, "aborted"},
                    JoinCase{"abort_while_sleeping", JoinCase::SleepsLong, true, "aborted"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RtRuntime, AbortReachesTaskParkedOnAQueue) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    auto h = rt::spawn(ex, [](rt::Receiver<int> rx) -> rt::Task<void> {
      (void)co_await rx.recv();
    }(std::move(rx)));
    co_await rt::sleep(1ms);
    h.abort();
    EXPECT_EQ((co_await h.join()).error(), rt::JoinError::Aborted);
    // The aborted task drops its receiver as its frame goes, which may come just after the join.
    for (int i = 0; i < 20000 && !tx.is_closed(); ++i)
      co_await rt::sleep(1ms);
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST_F(RtRuntime, CancellingJoinLeavesTaskRunning) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    // The task cannot end before the test lets it, so the first wait is sure to give up.
    auto [go_tx, go_rx] = rt::Oneshot<int>::create();
    auto h = rt::spawn(ex, [](rt::OneshotReceiver<int> go) -> rt::Task<int> {
      co_return (co_await go.recv()).value_or(0);
    }(std::move(go_rx)));
    auto early = co_await rt::timeout(1ms, h.join());
    EXPECT_FALSE(early.has_value());
    go_tx.send(3);
    auto r = co_await h.join();
    EXPECT_EQ(r.value_or(0), 3);
  }());
}

// A task spawned from a task that is then aborted keeps running.
TEST_F(RtRuntime, SpawnedTaskDoesNotInheritCancellation) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::Oneshot<rt::JoinHandle<int>>::create();
    auto parent = rt::spawn(ex, [](rt::OneshotSender<rt::JoinHandle<int>> tx) -> rt::Task<void> {
      auto ex = co_await rt::this_executor;
      tx.send(rt::spawn(ex, []() -> rt::Task<int> {
        co_await rt::sleep(3ms);
        co_return 11;
      }()));
      co_await rt::sleep(10s);
    }(std::move(tx)));
    auto child = co_await rx.recv();
    parent.abort();
    EXPECT_EQ((co_await parent.join()).error(), rt::JoinError::Aborted);
    EXPECT_EQ((co_await child->join()).value_or(0), 11);
  }());
}

TEST_F(RtRuntime, JoinTwiceIsAProgrammingError) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto h = rt::spawn(ex, []() -> rt::Task<void> { co_return; }());
    (void)co_await h.join();
    EXPECT_THROW((void)co_await h.join(), std::logic_error);
  }());
}

// A worker that reads a completion from the reactor runs what it wakes and then waits on the
// reactor again itself: a task answered through a pipe, round after round, stays on one worker.
// Were the reactor handed to a second worker while the first ran the completion (asio's usual
// rule), every answer would come back on the other of the two.
TEST_F(RtRuntime, TaskWokenByTheReactorStaysOnItsWorker) {
  int to_echo[2];
  int from_echo[2];
  ASSERT_EQ(::pipe(to_echo), 0);
  ASSERT_EQ(::pipe(from_echo), 0);
  // Outside the runtime, so that nothing but the reactor brings the answers in.
  std::thread echo([in = to_echo[0], out = from_echo[1]] {
    char c = 0;
    while (::read(in, &c, 1) == 1 && ::write(out, &c, 1) == 1) {
    }
  });
  constexpr int kRounds = 200;
  const int moves = runtime.block_on([](int out_fd, int in_fd) -> rt::Task<int> {
    namespace asio = boost::asio;
    auto ex = co_await rt::this_executor;
    asio::posix::stream_descriptor out(ex, out_fd);
    asio::posix::stream_descriptor in(ex, in_fd);
    int moves = 0;
    std::thread::id last;
    for (int i = 0; i < kRounds; ++i) {
      char c = 'x';
      co_await asio::async_write(out, asio::buffer(&c, 1), asio::use_awaitable);
      co_await asio::async_read(in, asio::buffer(&c, 1), asio::use_awaitable);
      const auto here = std::this_thread::get_id();
      if (i > 0 && here != last)
        ++moves;
      last = here;
    }
    co_return moves; // the descriptors close here, which ends the echo
  }(to_echo[1], from_echo[0]));
  echo.join();
  ::close(to_echo[0]);
  ::close(from_echo[1]);
  EXPECT_LT(moves, kRounds / 10);
}

// A task started inline runs on the calling thread (here the test's, outside the runtime) through
// every step it can take at once, is the runtime's all along (what it spawns goes to the
// workers), and goes on on a worker once it waits for what another thread brings.
TEST_F(RtRuntime, SpawnInlineRunsHereUntilItsFirstRealWait) {
  struct Seen {
    std::thread::id start, after_ready, after_yield, after_wait;
    rt::Runtime* runtime = nullptr;
    bool child_on_worker = false;
    bool resumed_on_worker = false;
  };
  auto seen = std::make_shared<Seen>();
  auto [tx, rx] = rt::BoundedQueue<int>::create(2);
  ASSERT_TRUE(tx.try_send(1));
  auto task = [](std::shared_ptr<Seen> seen, rt::Receiver<int> rx,
                 rt::Runtime& runtime) -> rt::Task<int> {
    seen->start = std::this_thread::get_id();
    auto ex = co_await rt::this_executor;
    seen->runtime = &rt::Runtime::of(ex);
    auto first = co_await rx.recv(); // there already
    seen->after_ready = std::this_thread::get_id();
    co_await boost::asio::post(boost::asio::use_awaitable);
    seen->after_yield = std::this_thread::get_id();
    auto child = rt::spawn(ex, [](rt::Runtime& runtime) -> rt::Task<bool> {
      co_return runtime.running_in_worker();
    }(runtime));
    auto second = co_await rx.recv(); // sent by the test once the start is over
    seen->after_wait = std::this_thread::get_id();
    seen->resumed_on_worker = runtime.running_in_worker();
    seen->child_on_worker = (co_await child.join()).value_or(false);
    co_return first.value_or(0) + second.value_or(0);
  };
  auto handle = rt::spawn_inline(runtime.executor(), task(seen, std::move(rx), runtime));
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(seen->start, here);
  EXPECT_EQ(seen->after_ready, here);
  EXPECT_EQ(seen->after_yield, here);
  EXPECT_EQ(seen->runtime, &runtime);
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(runtime.block_on(handle.join()).value_or(0), 3);
  EXPECT_TRUE(seen->child_on_worker);
  EXPECT_TRUE(seen->resumed_on_worker);
  EXPECT_NE(seen->after_wait, here);
}

// An inline start ends the way a spawned task does, and a task that never has to wait is over
// by the time spawn_inline returns.
TEST_F(RtRuntime, SpawnInlineEndsLikeASpawnedTask) {
  enum Body { Value, Throws, Parks };
  struct Case {
    const char* name;
    Body body;
    bool over_at_return;
    std::string expect; // "value", "aborted", or the error text
  };
  const Case cases[] = {
      {"answers at once", Value, true, "value"},
      {"throws at once", Throws, true, "task failed with an exception: task failed"},
      {"aborted while parked", Parks, false, "aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    auto body = [](Body b, rt::Receiver<int> rx) -> rt::Task<int> {
      if (b == Throws)
        throw std::runtime_error("task failed");
      if (b == Parks)
        co_return (co_await rx.recv()).value_or(0);
      co_return 9;
    };
    auto handle = rt::spawn_inline(runtime.executor(), body(c.body, std::move(rx)));
    EXPECT_EQ(handle.is_finished(), c.over_at_return);
    handle.abort();
    auto r = runtime.block_on(handle.join());
    std::string got = r ? (*r == 9 ? "value" : "wrong value")
                        : (r.error() == rt::JoinError::Aborted ? "aborted" : r.error().to_string());
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(RtRuntime, SpawnBlockingRunsOffTheWorkersAndResumesOnThem) {
  runtime.block_on([]() -> rt::Task<void> {
    auto strand = co_await boost::asio::this_coro::executor;
    auto caller = std::this_thread::get_id();
    auto worker_thread = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_thread, caller);
    // Back on our strand, not on the blocking thread.
    EXPECT_NE(std::this_thread::get_id(), worker_thread);
    EXPECT_TRUE(strand == co_await boost::asio::this_coro::executor);
    EXPECT_THROW(co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    co_await rt::spawn_blocking([] {});
  }());
}

// The server's soak tells the blocking pool from other threads by name.
TEST_F(RtRuntime, WorkersAndBlockingThreadsCarryTheirNames) {
  auto name = [] {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    return std::string(buffer);
  };
  runtime.block_on([](auto name) -> rt::Task<void> {
    EXPECT_EQ(name(), rt::kWorkerThreadName);
    EXPECT_EQ(co_await rt::spawn_blocking(name), rt::kBlockingThreadName);
  }(name));
}

TEST_F(RtRuntime, SpawnBlockingWaitIsCancellable) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  runtime.block_on(
      [](std::latch& started, std::latch& release, std::atomic<bool>& finished) -> rt::Task<void> {
        auto r = co_await rt::timeout(2ms, rt::spawn_blocking([&] {
                                        started.count_down();
                                        release.wait();
                                        finished = true;
                                      }));
        EXPECT_FALSE(r.has_value());
      }(started, release, finished));
  started.wait();
  EXPECT_FALSE(finished);
  release.count_down();
  runtime.shutdown(); // waits for the running blocking job
  EXPECT_TRUE(finished);
}

TEST_F(RtRuntime, BlockingPoolRunsJobsSideBySide) {
  rt::Runtime small{{.workers = 1, .blocking_threads = 4}};
  auto ok = small.block_on([]() -> rt::Task<bool> {
    auto ex = co_await rt::this_executor;
    auto meet = std::make_shared<std::latch>(4);
    std::vector<rt::JoinHandle<void>> hs;
    for (int i = 0; i < 4; ++i) {
      hs.push_back(rt::spawn(ex, rt::spawn_blocking([meet] { meet->arrive_and_wait(); })));
    }
    for (auto& h : hs)
      (void)co_await h.join();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// What timeout() gives for each way the task can end.
struct TimeoutCase {
  std::string name;
  std::chrono::milliseconds task_time;
  std::chrono::milliseconds limit;
  bool throws;
  std::string expect;
};

class RtTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(RtTimeout, GivesValueTimedOutOrTheException) {
  rt::Runtime runtime{{.workers = 2}};
  auto c = GetParam();
  auto got = runtime.block_on([](TimeoutCase c) -> rt::Task<std::string> {
    auto body = [](TimeoutCase c) -> rt::Task<int> {
      if (c.task_time.count() > 0)
        co_await rt::sleep(c.task_time);
      if (c.throws)
        throw std::runtime_error("inner");
      co_return 1;
    };
    try {
      auto r = co_await rt::timeout(c.limit, body(c));
      co_return r ? "value" : r.error().to_string();
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
  }(c));
  EXPECT_EQ(got, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Rt, RtTimeout,
    testing::Values(TimeoutCase{"in_time", 0ms, 1000ms, false, "value"},
                    TimeoutCase{"too_slow", 1000ms, 1ms, false, "timed out"},
                    TimeoutCase{"exception_passes_through", 0ms, 1000ms, true, "inner"},
                    // A ready value is never traded for TimedOut, even with no time at all.
                    TimeoutCase{"zero_limit_ready_value", 0ms, 0ms, false, "value"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RtRuntime, TimeoutOfVoidTask) {
  auto r = runtime.block_on(rt::timeout(1000ms, rt::sleep(1ms)));
  EXPECT_TRUE(r.has_value());
}

// Tasks still parked when the runtime goes away are destroyed, not leaked: what their frames
// hold is released.
TEST(RtShutdown, ParkedTasksAreDestroyedWithTheRuntime) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::optional<rt::Sender<int>> keep_open;
  {
    rt::Runtime runtime{{.workers = 2}};
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    keep_open.emplace(std::move(tx));
    runtime.block_on([](rt::Receiver<int> rx, std::shared_ptr<int> token) -> rt::Task<void> {
      auto ex = co_await rt::this_executor;
      rt::spawn(ex, [](rt::Receiver<int> rx, std::shared_ptr<int> token) -> rt::Task<void> {
        (void)co_await rx.recv();
        (void)token;
      }(std::move(rx), std::move(token)));
      co_await rt::sleep(2ms);
    }(std::move(rx), std::move(token)));
  }
  EXPECT_TRUE(watch.expired());
  // The receiver went with the task; the sender that outlived the runtime sees that.
  EXPECT_TRUE(keep_open->is_closed());
  keep_open.reset();
}

} // namespace
