/*
 * Checks rt::BoundedQueue in two ways: scripts of non-blocking steps compared with expected
 * answers, and coroutines on a real runtime that park, are woken, are cancelled or see the other
 * end go. Both ends come from one create() call, and much of what is tested hangs on their
 * lifetimes: the last sender gone ends the queue once it is drained, the receiver closed or gone
 * refuses further sends. A parked state is reached by a short sleep after spawning a task, or by
 * start_here() and settle() on one strand where the order must be exact.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "helpers.h"
#include "rt/channel.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One scripted step on a queue of capacity 2 and what it must give.
struct Step {
  enum Op { TrySend, TryRecv, DropSenders, CloneSender, CloseRx, IsClosed, IsEnded } op;
  // Since an empty queue reads as 0, a script must not send 0: the two could not be told apart
  // when received.
  int value = 0;        // TrySend: what to send; TryRecv: what must come out (0 = nothing)
  std::string expect{}; // TrySend: "ok", "full", "closed"; IsClosed/IsEnded: "yes"/"no"
};

struct QueueCase {
  std::string name;
  std::vector<Step> steps;
};

class RtQueueSemantics : public testing::TestWithParam<QueueCase> {};

// Plays one script against a fresh queue. No step waits, so no runtime is needed, and the trace
// names the step index because the steps of a script share the same few EXPECT lines.
TEST_P(RtQueueSemantics, FollowsScript) {
  auto [tx, rx] = rt::BoundedQueue<int>::create(2);
  std::vector<rt::Sender<int>> senders;
  senders.push_back(std::move(tx));
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
    case Step::TrySend: {
      // The script is const and try_send is given an rvalue, so a local copy is what gets moved.
      int v = s.value;
      auto r = senders.front().try_send(std::move(v));
      // Any error other than Full is read as "closed".
      std::string got = r ? "ok" : (r.error() == rt::TrySendError::Full ? "full" : "closed");
      EXPECT_EQ(got, s.expect);
      break;
    }
    case Step::TryRecv: {
      auto v = rx.try_recv();
      EXPECT_EQ(v.value_or(0), s.value);
      break;
    }
    case Step::DropSenders:
      // This leaves the vector empty, so a script may not use TrySend, CloneSender or IsClosed
      // afterwards: they call front(). Receiving and IsEnded still work.
      senders.clear();
      break;
    case Step::CloneSender:
      // The clone only adds to the number of live senders; sends still go through the first one.
      senders.push_back(senders.front());
      break;
    case Step::CloseRx:
      rx.close();
      break;
    case Step::IsClosed:
      EXPECT_EQ(senders.front().is_closed() ? "yes" : "no", s.expect);
      break;
    case Step::IsEnded:
      EXPECT_EQ(rx.is_ended() ? "yes" : "no", s.expect);
      break;
    }
  }
}

// In "full_at_capacity" the third send is refused with 1 and 2 queued, and the same value goes in
// once 1 is taken out, so 2 and then 3 come out. In the "ends_after" script the queue is not ended
// while 1 is still buffered, even with both senders gone.
INSTANTIATE_TEST_SUITE_P(Rt, RtQueueSemantics,
                         testing::Values(QueueCase{"fifo",
                                                   {{Step::TrySend, 1, "ok"},
                                                    {Step::TrySend, 2, "ok"},
                                                    {Step::TryRecv, 1},
                                                    {Step::TryRecv, 2},
                                                    {Step::TryRecv, 0}}},
                                         QueueCase{"full_at_capacity",
                                                   {{Step::TrySend, 1, "ok"},
                                                    {Step::TrySend, 2, "ok"},
                                                    {Step::TrySend, 3, "full"},
                                                    {Step::TryRecv, 1},
                                                    {Step::TrySend, 3, "ok"},
                                                    {Step::TryRecv, 2},
                                                    {Step::TryRecv, 3}}},
                                         QueueCase{
                                             "ends_after_buffered_items_once_last_sender_gone",
                                             {{Step::CloneSender},
                                              {Step::TrySend, 1, "ok"},
                                              {Step::IsEnded, 0, "no"},
                                              {Step::DropSenders},
                                              {Step::IsEnded, 0, "no"},
                                              {Step::TryRecv, 1},
                                              {Step::IsEnded, 0, "yes"}}},
                                         QueueCase{"close_refuses_sends_keeps_buffer",
                                                   {{Step::TrySend, 1, "ok"},
                                                    {Step::IsClosed, 0, "no"},
                                                    {Step::CloseRx},
                                                    {Step::IsClosed, 0, "yes"},
                                                    {Step::TrySend, 2, "closed"},
                                                    {Step::TryRecv, 1},
                                                    {Step::TryRecv, 0},
                                                    {Step::IsEnded, 0, "yes"}}},
                                         QueueCase{"clone_keeps_queue_open",
                                                   {{Step::CloneSender},
                                                    {Step::IsEnded, 0, "no"},
                                                    {Step::TrySend, 5, "ok"},
                                                    {Step::TryRecv, 5},
                                                    {Step::IsEnded, 0, "no"}}}),
                         [](const auto& info) { return info.param.name; });

struct RtQueue : testing::Test {
  rt::Runtime runtime{{.workers = 4}};
};

TEST_F(RtQueue, RecvEndsAfterBufferedItemsWhenLastSenderDrops) {
  auto got = runtime.block_on([]() -> rt::Task<std::vector<int>> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<int>::create(4);
    auto tx2 = tx;
    (void)co_await tx.send(1);
    (void)co_await tx2.send(2);
    // The senders are passed as parameters, not captured: parameters live in the coroutine's
    // frame, while the lambda object is gone once this statement ends. The second one is unnamed
    // and merely held, so both senders go when the task does. The sleep gives the receiver time to
    // drain 1 and 2 and wait for 3.
    auto dropper = rt::spawn(ex, [](rt::Sender<int> a, rt::Sender<int>) -> rt::Task<void> {
      co_await rt::sleep(1ms);
      (void)co_await a.send(3);
    }(std::move(tx), std::move(tx2)));
    std::vector<int> out;
    while (auto v = co_await rx.recv())
      out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// A sender parked on a full queue must learn that the receiver went away and get its value back.
TEST_F(RtQueue, BlockedSenderGetsValueBackWhenReceiverDrops) {
  auto result = runtime.block_on([]() -> rt::Task<std::string> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<std::string>::create(1);
    (void)co_await tx.send("first");
    // Behind a pointer the receiver can be destroyed at a chosen moment; the name bound from
    // create() would live until the end of the coroutine.
    auto rx_holder = std::make_unique<rt::Receiver<std::string>>(std::move(rx));
    auto blocked = rt::spawn(ex, tx.send("second"));
    co_await rt::sleep(2ms);
    EXPECT_FALSE(blocked.is_finished());
    rx_holder.reset();
    auto r = co_await blocked.join();
    // The outer result tells whether the task ended normally, the inner one whether the send did;
    // a refused send carries the unsent string as its error.
    co_return r && !*r ? r->error() : std::string("delivered");
  }());
  EXPECT_EQ(result, "second");
}

// Waiting for room takes nothing: true at once with room, true once a receive makes room on a
// full queue (and the queue still holds only what was sent), false once the receiver closes.
TEST_F(RtQueue, ReadyWaitsForRoomWithoutTakingIt) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    EXPECT_TRUE(co_await tx.ready());
    (void)co_await tx.send(1);
    auto waiting = rt::spawn(ex, tx.ready());
    co_await rt::sleep(2ms);
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    auto room = co_await waiting.join();
    EXPECT_TRUE(room.has_value() && *room);
    // Succeeds only if ready() left the room free. It also fills the queue again, so that the next
    // ready() has to wait.
    EXPECT_TRUE(tx.try_send(2).has_value());

    auto closing = rt::spawn(ex, tx.ready());
    co_await rt::sleep(1ms);
    rx.close();
    auto closed = co_await closing.join();
    // The task itself ended normally, and the answer it gave is false.
    EXPECT_TRUE(closed.has_value() && !*closed);
  }());
}

// A queue bounded by weight as well: a sender waits while the queued items weigh the bound or
// more, whatever their number; one item heavier than the bound still goes into an empty queue;
// each way of receiving gives the weight back, and whoever is told of the weight (an agent's byte
// budget) sees every change, down to nothing once the receiver goes with items still queued.
TEST_F(RtQueue, AQueueBoundedByWeightWaitsForItsItemsToGoHoweverFewTheyAre) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto told = std::make_shared<std::size_t>(0);
    // The count bound of 10 is never reached here, so each Full below comes from the weight bound
    // of 100. The last callback keeps a running total of what it is told was added and removed.
    auto [tx, rx] = rt::BoundedQueue<std::string>::create(
        10, 100, [](const std::string& item) { return item.size(); },
        [told](std::size_t grow, std::size_t shrink) { *told = *told + grow - shrink; });
    EXPECT_TRUE(tx.try_send(std::string(60, 'a')).has_value());
    EXPECT_TRUE(tx.try_send(std::string(60, 'b')).has_value()); // 60 < 100: room for one more
    // The queue now weighs 120, so even one more byte is refused though only two items are queued.
    EXPECT_EQ(tx.try_send(std::string(1, 'c')).error(), rt::TrySendError::Full);
    auto blocked = rt::spawn(ex, tx.send(std::string(1, 'c')));
    co_await rt::sleep(2ms);
    EXPECT_FALSE(blocked.is_finished());
    // Taking 60 of the 120 leaves 60, below the bound, which lets the parked one-byte send finish.
    EXPECT_EQ((co_await rx.recv()).value_or(""), std::string(60, 'a'));
    EXPECT_TRUE((co_await blocked.join()).has_value());
    EXPECT_EQ(rx.try_recv().value_or(""), std::string(60, 'b'));
    // Only the "c" of the formerly blocked sender is left to take, which brings the weight back to
    // zero before the oversized item is tried.
    EXPECT_EQ(rx.try_recv_while([](const std::string&) { return true; }).size(), 1u);
    EXPECT_TRUE(tx.try_send(std::string(500, 'd')).has_value());
    EXPECT_EQ(tx.try_send(std::string(1, 'e')).error(), rt::TrySendError::Full);
    // The refused "e" must not have been counted.
    EXPECT_EQ(*told, 500u);
    EXPECT_EQ(rx.try_recv().value_or("").size(), 500u);
    EXPECT_TRUE(tx.has_room());
    EXPECT_EQ(*told, 0u);
    // 70 is below 100, so the 30 is let in and the total lands exactly on the bound.
    EXPECT_TRUE(tx.try_send(std::string(70, 'f')).has_value());
    EXPECT_TRUE(tx.try_send(std::string(30, 'g')).has_value());
    EXPECT_EQ(*told, 100u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(*told, 0u);
  }());
}

TEST_F(RtQueue, CloseWakesBlockedSenderAndKeepsBufferedItems) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    (void)co_await tx.send(1);
    auto blocked = rt::spawn(ex, tx.send(2));
    auto closed_seen = rt::spawn(ex, tx.closed());
    co_await rt::sleep(1ms);
    rx.close();
    auto r = co_await blocked.join();
    // The join succeeded, the send did not, and its error is the 2 that never went in.
    EXPECT_TRUE(r.has_value() && !r->has_value() && r->error() == 2);
    EXPECT_TRUE((co_await closed_seen.join()).has_value());
    // Closing drops nothing already queued: 1 still comes out, and only then does the receiver
    // report the end.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

// A burst taken at once stops where the consumer says, leaves the rest queued, and makes room
// for a sender that waited for it.
TEST_F(RtQueue, TakingABurstStopsWhereAskedAndWakesAWaitingSender) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<int>::create(3);
    for (int v : {1, 2, 3}) {
      EXPECT_TRUE(tx.try_send(std::move(v)));
    }
    auto blocked = rt::spawn(ex, tx.send(4));
    co_await rt::sleep(1ms);
    // The predicate sees 3 and declines it, so 3 stays at the front. The two places freed let the
    // parked 4 in behind it, giving 3, 4 for the second burst.
    auto taken = rx.try_recv_while([](int next) { return next < 3; });
    EXPECT_EQ(std::vector<int>(taken.begin(), taken.end()), (std::vector<int>{1, 2}));
    auto sent = co_await blocked.join();
    EXPECT_TRUE(sent.has_value() && sent->has_value());
    auto rest = rx.try_recv_while([](int) { return true; });
    EXPECT_EQ(std::vector<int>(rest.begin(), rest.end()), (std::vector<int>{3, 4}));
    EXPECT_TRUE(rx.try_recv_while([](int) { return true; }).empty());
  }());
}

// The woken-then-cancelled window, forced on one strand: the item arrives (waking the parked
// receive), then the receive is cancelled before it runs again. It must throw and leave the item.
TEST_F(RtQueue, ReceiveCancelledAfterWakeLeavesItemQueued) {
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::BoundedQueue<int>::create(2);
    boost::asio::cancellation_signal cancel;
    auto done = co_await rt::test::start_here(rx.recv(), cancel);
    // Without this the receive might not be parked yet when the item arrives, and the wake-up
    // under test would not happen.
    co_await rt::test::settle();
    int v = 7;
    EXPECT_TRUE(tx.try_send(std::move(v)));
    // Nothing between the send and this line suspends, so the woken receive, on the same strand,
    // has had no chance to run.
    cancel.emit(boost::asio::cancellation_type::terminal);
    auto outcome = co_await done.recv();
    EXPECT_EQ(outcome, (rt::test::Outcome<std::optional<int>>(std::unexpected("cancelled"))));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
  }());
}

TEST_F(RtQueue, ReceiveCancelledWhileParkedThrowsAndQueueStillWorks) {
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    // Several rounds, so that anything a cancelled receive left behind would add up and show in
    // the checks below.
    for (int round = 0; round < 3; ++round) {
      auto r = co_await rt::timeout(1ms, rx.recv());
      EXPECT_FALSE(r.has_value());
    }
    // The queue keeps its buffering after cancelled receives: a full buffer still takes no more.
    EXPECT_TRUE(tx.try_send(1));
    int extra = 2;
    EXPECT_EQ(tx.try_send(std::move(extra)).error(), rt::TrySendError::Full);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  }());
}

// The room freed for a parked sender that is then cancelled goes to the next parked sender.
TEST_F(RtQueue, SendCancelledAfterWakePassesRoomOn) {
  runtime.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::BoundedQueue<int>::create(1);
    EXPECT_TRUE(tx.try_send(0));
    boost::asio::cancellation_signal cancel_first, never;
    // The wrapper reduces the send's result to a bool and holds its own copy of the sender in its
    // frame.
    auto first = co_await rt::test::start_here(
        [](rt::Sender<int> s) -> rt::Task<bool> { co_return (co_await s.send(1)).has_value(); }(tx),
        cancel_first);
    // The first sender must be parked before the second starts, as the test relies on their order
    // in line.
    co_await rt::test::settle();
    auto second = co_await rt::test::start_here(
        [](rt::Sender<int> s) -> rt::Task<bool> { co_return (co_await s.send(2)).has_value(); }(tx),
        never);
    co_await rt::test::settle();
    EXPECT_EQ(rx.try_recv(), std::optional<int>(0)); // wakes the first sender
    cancel_first.emit(boost::asio::cancellation_type::terminal);
    EXPECT_EQ(co_await first.recv(), (rt::test::Outcome<bool>(std::unexpected("cancelled"))));
    EXPECT_EQ(co_await second.recv(), rt::test::Outcome<bool>(true));
    // The item is 2, not 1: the cancelled send left nothing in the queue.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
  }());
}

// Eight producers on eight worker threads, each item once and in each producer's order, while
// the consumer keeps abandoning receives to short timeouts and to selects.
struct Race {
  enum Mode { Plain, Timeout, Select } mode;
  const char* name;
};

class RtQueueRace : public testing::TestWithParam<Race> {};

TEST_P(RtQueueRace, EightProducersLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  rt::Runtime runtime{{.workers = 8}};
  auto mode = GetParam().mode;
  // This coroutine reads its capture, so the lambda object has to outlive it. It does, because
  // block_on returns only once the task has ended.
  auto seen = runtime.block_on([mode]() -> rt::Task<std::vector<int>> {
    auto ex = co_await rt::this_executor;
    auto [tx, rx] = rt::BoundedQueue<int>::create(4);
    for (int p = 0; p < kProducers; ++p) {
      rt::spawn(ex, [](rt::Sender<int> tx, int p) -> rt::Task<void> {
        for (int i = 0; i < kEach; ++i) {
          // Items are numbered so that each tells its origin: producer 3 sends 1500 to 1999.
          if (!co_await tx.send(p * kEach + i))
            co_return;
          if (i % 128 == 0)
            co_await rt::sleep(50us);
        }
      }(tx, p));
    }
    { auto drop = std::move(tx); }
    // next[p] is the item number expected from producer p. The test's own sender was dropped just
    // above; had it stayed alive, the queue would not end after the last producer and the loop
    // below would not stop.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
      std::optional<int> v;
      if (mode == Race::Plain) {
        v = co_await rx.recv();
      } else if (mode == Race::Timeout) {
        // An empty result means the time ran out, not that the queue ended. Any item lost in an
        // abandoned receive would show up as a gap in its producer's order.
        auto r = co_await rt::timeout(20us, rx.recv());
        if (!r)
          continue;
        v = *r;
      } else {
        // Index 0 means the receive finished first, index 1 the sleep; the loser is cancelled.
        auto r = co_await (rx.recv() || rt::sleep(20us));
        if (r.index() == 1)
          continue;
        v = std::get<0>(r);
      }
      if (!v)
        break;
      // For 1503 this gives producer 3, and the remainder 3 is its fourth item.
      int p = *v / kEach;
      EXPECT_EQ(*v % kEach, next[p]) << "producer " << p;
      // Continues from the item actually seen, so one gap is reported once and not again for every
      // later item.
      next[p] = *v % kEach + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
    co_return next;
  }());
  // Each producer's count must have reached 500, which also catches items missing at the tail,
  // where no later item would reveal the gap.
  EXPECT_EQ(seen, std::vector<int>(kProducers, kEach));
}

INSTANTIATE_TEST_SUITE_P(Rt, RtQueueRace,
                         testing::Values(Race{Race::Plain, "plain"}, Race{Race::Timeout, "timeout"},
                                         Race{Race::Select, "select"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtQueueCreate, ZeroCapacityIsRefused) {
  EXPECT_THROW(rt::BoundedQueue<int>::create(0), std::invalid_argument);
}

// A unique_ptr cannot be copied, so this compiles only if send and recv move the item all the way.
TEST(RtQueueValues, MoveOnlyItemsAreMovedThrough) {
  rt::Runtime runtime{{.workers = 2}};
  auto v = runtime.block_on([]() -> rt::Task<int> {
    auto [tx, rx] = rt::BoundedQueue<std::unique_ptr<int>>::create(1);
    (void)co_await tx.send(std::make_unique<int>(42));
    auto got = co_await rx.recv();
    // The first star opens the optional, the second the pointer.
    co_return **got;
  }());
  EXPECT_EQ(v, 42);
}

} // namespace
