/*
 * Checks how a latest-value watch and a single-value oneshot behave when values, cancellations and
 * handle destruction meet in different orders. Watch rules that need no parked task run as
 * scripted steps against one sender and one receiver, while waking, cancelling and timing out get
 * their own coroutines. Ending a sender or receiver is done by destroying its handle, often by
 * moving it into a short-lived local. The last test completes both primitives from plain threads
 * and checks the results by arithmetic.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/watch.h"

using namespace std::chrono_literals;

namespace {

struct RtWatch : testing::Test {
  rt::Runtime runtime{{.workers = 4}};
};

// Steps on a watch that starts at 0; "changed" is awaited only when a change or the sender's end
// makes it return at once.
struct WatchStep {
  enum Op { Send, Modify, Changed, Borrow, HasChanged, DropSender, Subscribe } op;
  // Has three uses: the number to send, the amount Modify adds, or the number Borrow must see.
  // Changed and HasChanged ignore it and compare with the text in expect.
  int value = 0;
  std::string expect;
};

struct WatchCase {
  // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<WatchStep> steps;
};

class RtWatchSemantics : public testing::TestWithParam<WatchCase> {};

TEST_P(RtWatchSemantics, FollowsScript) {
  rt::Runtime runtime{{.workers = 1}};
  // The case is a by-value parameter, so it lives in the coroutine frame across each suspension.
  runtime.block_on([](WatchCase c) -> rt::Task<void> {
    auto [tx0, rx0] = rt::Watch<int>::create(0);
    // Held in an optional so that DropSender can destroy the sender in mid-script. No script may
    // Send, Modify or Subscribe after that, because the optional is then empty.
    std::optional<rt::WatchSender<int>> tx(std::move(tx0));
    rt::WatchReceiver<int> rx = rx0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
      case WatchStep::Send:
        tx->send(s.value);
        break;
      case WatchStep::Modify:
        tx->send_modify([&](int& v) { v += s.value; });
        break;
      case WatchStep::Changed:
        EXPECT_EQ((co_await rx.changed()) ? "true" : "false", s.expect);
        break;
      case WatchStep::Borrow:
        EXPECT_EQ(rx.borrow(), s.value);
        break;
      case WatchStep::HasChanged:
        EXPECT_EQ(rx.has_changed() ? "true" : "false", s.expect);
        break;
      case WatchStep::DropSender:
        tx.reset();
        break;
      case WatchStep::Subscribe:
        // The replacement starts with the current value as seen. After a send of 6 the old
        // receiver would still report a change, but the new one does not.
        rx = tx->subscribe();
        break;
      }
    }
  }(GetParam()));
}

// Each script starts from 0 with nothing unseen. In modify_in_place, 5 is sent and 3 added before
// the receiver looks, so one change is reported and the value is 8.
INSTANTIATE_TEST_SUITE_P(Rt, RtWatchSemantics,
                         testing::Values(WatchCase{"initial_value_counts_as_seen",
                                                   {{WatchStep::Borrow, 0},
                                                    {WatchStep::HasChanged, 0, "false"}}},
                                         WatchCase{"sends_coalesce_into_one_change",
                                                   {{WatchStep::Send, 1},
                                                    {WatchStep::Send, 2},
                                                    {WatchStep::HasChanged, 0, "true"},
                                                    {WatchStep::Changed, 0, "true"},
                                                    {WatchStep::Borrow, 2},
                                                    {WatchStep::HasChanged, 0, "false"}}},
                                         WatchCase{"modify_in_place",
                                                   {{WatchStep::Send, 5},
                                                    {WatchStep::Modify, 3},
                                                    {WatchStep::Changed, 0, "true"},
                                                    {WatchStep::Borrow, 8}}},
                                         WatchCase{"change_before_sender_end_is_still_reported",
                                                   {{WatchStep::Send, 4},
                                                    {WatchStep::DropSender},
                                                    {WatchStep::Changed, 0, "true"},
                                                    {WatchStep::Borrow, 4},
                                                    {WatchStep::Changed, 0, "false"}}},
                                         WatchCase{"subscriber_starts_at_current_value",
                                                   {{WatchStep::Send, 6},
                                                    {WatchStep::Subscribe},
                                                    {WatchStep::HasChanged, 0, "false"},
                                                    {WatchStep::Borrow, 6}}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RtWatch, ParkedReceiversWakeOnChangeAndCopiesTrackSeparately) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::Watch<bool>::create(false);
    auto waiter = [](rt::WatchReceiver<bool> rx) -> rt::Task<bool> {
      // The value is checked before waiting, so a waiter that starts after the send returns
      // without parking.
      while (!rx.borrow()) {
        if (!co_await rx.changed())
          co_return false;
      }
      co_return true;
    };
    auto a = rt::spawn(ex, waiter(rx));
    auto b = rt::spawn(ex, waiter(rx));
    // Gives both waiters time to park, so that the send has to wake them.
    co_await rt::sleep(1ms);
    EXPECT_TRUE(tx.send(true));
    EXPECT_TRUE((co_await a.join()).value());
    EXPECT_TRUE((co_await b.join()).value());
    EXPECT_TRUE(co_await rx.changed()); // this copy had not seen it yet
  }());
}

TEST_F(RtWatch, ChangedCancelledAfterWakeReportsTheChangeLater) {
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::Watch<int>::create(0);
    boost::asio::cancellation_signal cancel;
    auto done = co_await rt::test::start_here(rx.changed(), cancel);
    co_await rt::test::settle();
    // There is no suspension between the send and the cancel, so the parked call is already woken
    // but has not resumed when the cancellation reaches it.
    tx.send(1);
    cancel.emit(boost::asio::cancellation_type::terminal);
    // The outer optional says the child reported an outcome; the inner check says that outcome is
    // an error.
    EXPECT_FALSE((co_await done.recv())->has_value());
    // The cancelled call must not mark the value as seen, or this change would be lost.
    EXPECT_TRUE(rx.has_changed());
  }());
}

struct RtOneshot : testing::Test {
  rt::Runtime runtime{{.workers = 2}};
};

TEST_F(RtOneshot, Semantics) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    { // value arrives after the receiver parked
      auto [tx, rx] = rt::Oneshot<std::string>::create();
      // The sender is a parameter, not a capture, because the temporary lambda is gone before the
      // coroutine finishes.
      auto h = rt::spawn(ex, [](rt::OneshotSender<std::string> tx) -> rt::Task<void> {
        co_await rt::sleep(1ms);
        EXPECT_TRUE(tx.send("hi"));
        EXPECT_FALSE(tx.send("again"));
      }(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("hi"));
      (void)co_await h.join();
    }
    { // sender dropped unsent
      auto [tx, rx] = rt::Oneshot<int>::create();
      EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
      { auto gone = std::move(tx); }
      // The same call gave Empty while the sender lived; destroying it unsent turns the answer
      // into Closed.
      EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    { // receiver gone: the sender learns it, and closed() completes
      auto [tx, rx] = rt::Oneshot<int>::create();
      // The watcher may first run before or after the receiver is destroyed, and closed() has to
      // complete in both cases.
      auto watcher = rt::spawn(ex, tx.closed());
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE((co_await watcher.join()).has_value());
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
    { // a value sent before close can still be taken
      auto [tx, rx] = rt::Oneshot<int>::create();
      EXPECT_TRUE(tx.send(3));
      rx.close();
      EXPECT_EQ(rx.try_recv().value(), 3);
    }
  }());
}

TEST_F(RtOneshot, ReceiveCancelledByTimeoutStillGetsTheValueLater) {
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::Oneshot<int>::create();
    auto first = co_await rt::timeout(1ms, rx.recv());
    EXPECT_FALSE(first.has_value());
    // The timeout ended only that one wait. The receiver is still open, so a later send reaches
    // the next recv().
    tx.send(8);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(8));
  }());
}

} // namespace

namespace {

// Values handed over from plain threads outside the runtime wake the tasks parked on them.
TEST(RtCrossThread, PlainThreadsCompleteOneshotsAndWatches) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  rt::Runtime runtime{{.workers = 8}};
  std::vector<rt::OneshotSender<int>> senders;
  std::vector<rt::JoinHandle<int>> waiting;
  auto [wtx, wrx] = rt::Watch<int>::create(0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto [tx, rx] = rt::Oneshot<int>::create();
    // All senders are stored before any thread starts, so the vector never reallocates while
    // threads index into it.
    senders.push_back(std::move(tx));
    waiting.push_back(
        rt::spawn(runtime.executor(), [](rt::OneshotReceiver<int> rx) -> rt::Task<int> {
          co_return (co_await rx.recv()).value_or(-1);
        }(std::move(rx))));
  }
  auto watcher = rt::spawn(runtime.executor(), [](rt::WatchReceiver<int> rx) -> rt::Task<int> {
    // Runs until the sender is destroyed, so the value read afterwards is the final one however
    // many changes were merged.
    while (co_await rx.changed()) {
    }
    co_return rx.borrow();
  }(wrx));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses its own block of senders and sends the index as the value: thread 2 at i =
    // 5 completes sender 205 with 205. The increments all go through one shared watch sender, so a
    // lost update would leave the count below 8.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        senders[t * kEach + i].send(t * kEach + i);
      wtx.send_modify([](int& v) { ++v; });
    });
  }
  for (auto& th : threads)
    th.join();
  { auto done = std::move(wtx); }
  auto sum = runtime.block_on([](std::vector<rt::JoinHandle<int>>& hs) -> rt::Task<long> {
    long sum = 0;
    for (auto& h : hs)
      sum += (co_await h.join()).value_or(-1000000);
    co_return sum;
  }(waiting));
  const long n = kThreads * kEach;
  // The values 0 to 799 each arrive once, giving 800 * 799 / 2 = 319600.
  EXPECT_EQ(sum, n * (n - 1) / 2);
  EXPECT_EQ(runtime.block_on(watcher.join()).value_or(-1), kThreads);
}

} // namespace
