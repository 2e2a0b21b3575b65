#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helpers.h"
#include "rt/broadcast.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;

namespace {

// Scripted steps on a broadcast of capacity 3 with receivers "a" and (after Subscribe) "b".
struct BroadcastStep {
  enum Op { Send, Recv, Subscribe, DropSenders, DropA, KeepNewest } op;
  int value = 0;      // Send: item; Recv: expected item; KeepNewest: how many
  char who = 'a';     // Recv: which receiver
  std::string expect; // Send: receivers reached; Recv: "item", "lagged N", "closed", "empty"
};

struct BroadcastCase {
  std::string name;
  std::vector<BroadcastStep> steps;
};

std::string show(const std::expected<int, rt::RecvError>& r) {
  if (r)
    return "item";
  switch (r.error().kind) {
  case rt::RecvErrorKind::Lagged:
    return "lagged " + std::to_string(r.error().missed);
  case rt::RecvErrorKind::Closed:
    return "closed";
  case rt::RecvErrorKind::Empty:
    return "empty";
  }
  return "?";
}

class RtBroadcastSemantics : public testing::TestWithParam<BroadcastCase> {};

TEST_P(RtBroadcastSemantics, FollowsScript) {
  std::optional<rt::BroadcastSender<int>> tx(rt::Broadcast<int>::create(3));
  std::optional<rt::BroadcastReceiver<int>> a(tx->subscribe());
  std::optional<rt::BroadcastReceiver<int>> b;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const BroadcastStep& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
    case BroadcastStep::Send:
      EXPECT_EQ(std::to_string(tx->send(s.value)), s.expect);
      break;
    case BroadcastStep::Recv: {
      auto r = (s.who == 'a' ? *a : *b).try_recv();
      EXPECT_EQ(show(r), s.expect);
      if (r) {
        EXPECT_EQ(*r, s.value);
      }
      break;
    }
    case BroadcastStep::Subscribe:
      b.emplace(tx->subscribe());
      break;
    case BroadcastStep::DropSenders:
      tx.reset();
      break;
    case BroadcastStep::DropA:
      a.reset();
      break;
    case BroadcastStep::KeepNewest:
      tx->keep_newest(static_cast<std::size_t>(s.value));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rt, RtBroadcastSemantics,
                         testing::Values(BroadcastCase{"every_receiver_gets_a_copy",
                                                       {{BroadcastStep::Subscribe},
                                                        {BroadcastStep::Send, 1, 'a', "2"},
                                                        {BroadcastStep::Recv, 1, 'a', "item"},
                                                        {BroadcastStep::Recv, 1, 'b', "item"},
                                                        {BroadcastStep::Recv, 0, 'a', "empty"}}},
                                         BroadcastCase{"late_subscriber_sees_only_later_items",
                                                       {{BroadcastStep::Send, 1, 'a', "1"},
                                                        {BroadcastStep::Subscribe},
                                                        {BroadcastStep::Send, 2, 'a', "2"},
                                                        {BroadcastStep::Recv, 2, 'b', "item"},
                                                        {BroadcastStep::Recv, 1, 'a', "item"}}},
                                         BroadcastCase{"lagged_then_continues_from_oldest_kept",
                                                       {{BroadcastStep::Send, 1, 'a', "1"},
                                                        {BroadcastStep::Send, 2, 'a', "1"},
                                                        {BroadcastStep::Send, 3, 'a', "1"},
                                                        {BroadcastStep::Send, 4, 'a', "1"},
                                                        {BroadcastStep::Send, 5, 'a', "1"},
                                                        {BroadcastStep::Recv, 0, 'a', "lagged 2"},
                                                        {BroadcastStep::Recv, 3, 'a', "item"},
                                                        {BroadcastStep::Recv, 4, 'a', "item"},
                                                        {BroadcastStep::Recv, 5, 'a', "item"},
                                                        {BroadcastStep::Recv, 0, 'a', "empty"}}},
                                         BroadcastCase{"closed_only_after_everything_read",
                                                       {{BroadcastStep::Send, 1, 'a', "1"},
                                                        {BroadcastStep::DropSenders},
                                                        {BroadcastStep::Recv, 1, 'a', "item"},
                                                        {BroadcastStep::Recv, 0, 'a', "closed"},
                                                        {BroadcastStep::Recv, 0, 'a', "closed"}}},
                                         BroadcastCase{"lag_is_reported_before_closed",
                                                       {{BroadcastStep::Send, 1, 'a', "1"},
                                                        {BroadcastStep::Send, 2, 'a', "1"},
                                                        {BroadcastStep::Send, 3, 'a', "1"},
                                                        {BroadcastStep::Send, 4, 'a', "1"},
                                                        {BroadcastStep::DropSenders},
                                                        {BroadcastStep::Recv, 0, 'a', "lagged 1"},
                                                        {BroadcastStep::Recv, 2, 'a', "item"},
                                                        {BroadcastStep::Recv, 3, 'a', "item"},
                                                        {BroadcastStep::Recv, 4, 'a', "item"},
                                                        {BroadcastStep::Recv, 0, 'a', "closed"}}},
                                         BroadcastCase{"items_let_go_by_the_sender_count_as_lag",
                                                       {{BroadcastStep::Send, 1, 'a', "1"},
                                                        {BroadcastStep::Send, 2, 'a', "1"},
                                                        {BroadcastStep::Subscribe},
                                                        {BroadcastStep::Send, 3, 'a', "2"},
                                                        {BroadcastStep::KeepNewest, 1},
                                                        {BroadcastStep::Recv, 0, 'a', "lagged 2"},
                                                        {BroadcastStep::Recv, 3, 'a', "item"},
                                                        {BroadcastStep::Recv, 3, 'b', "item"},
                                                        {BroadcastStep::KeepNewest, 0},
                                                        {BroadcastStep::Send, 4, 'a', "2"},
                                                        {BroadcastStep::Recv, 4, 'a', "item"},
                                                        {BroadcastStep::Recv, 4, 'b', "item"},
                                                        {BroadcastStep::Send, 5, 'a', "2"},
                                                        {BroadcastStep::Send, 6, 'a', "2"},
                                                        {BroadcastStep::Send, 7, 'a', "2"},
                                                        {BroadcastStep::Send, 8, 'a', "2"},
                                                        {BroadcastStep::Recv, 0, 'a', "lagged 1"},
                                                        {BroadcastStep::Recv, 6, 'a', "item"}}},
                                         BroadcastCase{"send_without_receivers_is_dropped",
                                                       {{BroadcastStep::DropA},
                                                        {BroadcastStep::Send, 1, 'a', "0"},
                                                        {BroadcastStep::Subscribe},
                                                        {BroadcastStep::Recv, 0, 'b', "empty"},
                                                        {BroadcastStep::Send, 2, 'a', "1"},
                                                        {BroadcastStep::Recv, 2, 'b', "item"}}}),
                         [](const auto& info) { return info.param.name; });

struct RtBroadcast : testing::Test {
  rt::Runtime runtime{{.workers = 8}};
};

TEST_F(RtBroadcast, ParkedReceiversWakeOnSendAndOnClose) {
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto tx = rt::Broadcast<std::shared_ptr<const std::string>>::create(4);
    auto reader = [](rt::BroadcastReceiver<std::shared_ptr<const std::string>> rx)
        -> rt::Task<std::vector<std::string>> {
      std::vector<std::string> got;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          got.push_back(r.error().to_string());
          co_return got;
        }
        got.push_back(**r);
      }
    };
    auto h1 = rt::spawn(ex, reader(tx.subscribe()));
    auto h2 = rt::spawn(ex, reader(tx.subscribe()));
    co_await rt::sleep(1ms);
    EXPECT_EQ(tx.send(std::make_shared<const std::string>("x")), 2u);
    { auto last = std::move(tx); }
    std::vector<std::string> want{"x", "channel closed"};
    EXPECT_EQ((co_await h1.join()).value(), want);
    EXPECT_EQ((co_await h2.join()).value(), want);
  }());
}

TEST_F(RtBroadcast, ReceiveCancelledAfterWakeKeepsItsPlace) {
  runtime.block_on([]() -> rt::Task<void> {
    auto tx = rt::Broadcast<int>::create(4);
    auto rx = tx.subscribe();
    boost::asio::cancellation_signal cancel;
    auto done = co_await rt::test::start_here(rx.recv(), cancel);
    co_await rt::test::settle();
    tx.send(1);
    cancel.emit(boost::asio::cancellation_type::terminal);
    auto outcome = co_await done.recv();
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(rx.try_recv(), 1);
  }());
}

// One producer, eight receivers on eight threads; each sees every item in order, and a receiver
// that cannot keep up sees Lagged counts that add up with what it got.
TEST_F(RtBroadcast, EightReceiversSeeEverythingOrCountWhatTheyMissed) {
  constexpr int kItems = 5000;
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto tx = rt::Broadcast<int>::create(kItems); // room for all: nobody lags
    auto small = rt::Broadcast<int>::create(8);   // lags
    std::vector<rt::JoinHandle<std::pair<std::uint64_t, std::uint64_t>>> hs;
    auto reader =
        [](rt::BroadcastReceiver<int> rx) -> rt::Task<std::pair<std::uint64_t, std::uint64_t>> {
      std::uint64_t got = 0, missed = 0;
      int last = -1;
      for (;;) {
        auto r = co_await rx.recv();
        if (r) {
          EXPECT_GT(*r, last);
          last = *r;
          ++got;
          if (got % 64 == 0)
            co_await rt::sleep(10us);
        } else if (r.error().kind == rt::RecvErrorKind::Lagged) {
          missed += r.error().missed;
        } else {
          co_return std::pair{got, missed};
        }
      }
    };
    for (int i = 0; i < 4; ++i)
      hs.push_back(rt::spawn(ex, reader(tx.subscribe())));
    for (int i = 0; i < 4; ++i)
      hs.push_back(rt::spawn(ex, reader(small.subscribe())));
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      small.send(i);
      if (i % 500 == 0)
        co_await rt::sleep(10us);
    }
    {
      auto a = std::move(tx);
      auto b = std::move(small);
    }
    for (std::size_t i = 0; i < hs.size(); ++i) {
      auto [got, missed] = (co_await hs[i].join()).value();
      EXPECT_EQ(got + missed, static_cast<std::uint64_t>(kItems)) << "receiver " << i;
      if (i < 4) {
        EXPECT_EQ(missed, 0u);
      }
    }
  }());
}

TEST(RtBroadcastCreate, ZeroCapacityIsRefused) {
  EXPECT_THROW(rt::Broadcast<int>::create(0), std::invalid_argument);
}

} // namespace
