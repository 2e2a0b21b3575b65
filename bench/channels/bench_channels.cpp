// Items per second through the runtime kit's channels: one producer task feeding one or eight
// receiver tasks on a runtime with one worker per core. For the queue, eight receivers means
// eight queues fed in turn (the fan-out a broadcast replaces); for the broadcast, every receiver
// gets every item. Counted items are items received.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <vector>

#include "rt/broadcast.h"
#include "rt/channel.h"
#include "rt/runtime.h"

namespace {

constexpr int kItemsPerRound = 20000;

rt::Runtime& runtime() {
  static rt::Runtime r;
  return r;
}

rt::Task<std::int64_t> drain_queue(rt::Receiver<std::int64_t> rx) {
  std::int64_t n = 0;
  while (auto v = co_await rx.recv())
    n += (*v >= 0);
  co_return n;
}

rt::Task<std::int64_t> queue_round(int receivers, std::size_t capacity) {
  auto ex = co_await rt::this_executor;
  std::vector<rt::Sender<std::int64_t>> txs;
  std::vector<rt::JoinHandle<std::int64_t>> hs;
  for (int i = 0; i < receivers; ++i) {
    auto [tx, rx] = rt::BoundedQueue<std::int64_t>::create(capacity);
    txs.push_back(std::move(tx));
    hs.push_back(rt::spawn(ex, drain_queue(std::move(rx))));
  }
  auto producer = rt::spawn(ex, [](std::vector<rt::Sender<std::int64_t>> txs) -> rt::Task<void> {
    for (std::int64_t i = 0; i < kItemsPerRound; ++i) {
      for (auto& tx : txs)
        (void)co_await tx.send(i);
    }
  }(std::move(txs)));
  (void)co_await producer.join();
  std::int64_t total = 0;
  for (auto& h : hs)
    total += (co_await h.join()).value_or(0);
  co_return total;
}

struct Received {
  std::int64_t items = 0;
  std::int64_t missed = 0;
};

rt::Task<Received> drain_broadcast(rt::BroadcastReceiver<std::int64_t> rx) {
  Received r;
  for (;;) {
    auto v = co_await rx.recv();
    if (v) {
      ++r.items;
    } else if (v.error().kind == rt::RecvErrorKind::Lagged) {
      r.missed += static_cast<std::int64_t>(v.error().missed);
    } else {
      co_return r;
    }
  }
}

rt::Task<Received> broadcast_round(int receivers, std::size_t capacity) {
  auto ex = co_await rt::this_executor;
  auto tx = rt::Broadcast<std::int64_t>::create(capacity);
  std::vector<rt::JoinHandle<Received>> hs;
  for (int i = 0; i < receivers; ++i)
    hs.push_back(rt::spawn(ex, drain_broadcast(tx.subscribe())));
  auto producer = rt::spawn(ex, [](rt::BroadcastSender<std::int64_t> tx) -> rt::Task<void> {
    for (std::int64_t i = 0; i < kItemsPerRound; ++i) {
      tx.send(i);
      // Give the receivers a turn now and then, as a producer awaiting its input would.
      if (i % 64 == 63) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      }
    }
  }(std::move(tx)));
  (void)co_await producer.join();
  Received total;
  for (auto& h : hs) {
    auto r = (co_await h.join()).value_or(Received{});
    total.items += r.items;
    total.missed += r.missed;
  }
  co_return total;
}

void BM_BoundedQueue(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  std::int64_t items = 0;
  for (auto _ : state)
    items += runtime().block_on(queue_round(receivers, capacity));
  state.SetItemsProcessed(items);
}

void BM_Broadcast(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  Received total;
  for (auto _ : state) {
    auto r = runtime().block_on(broadcast_round(receivers, capacity));
    total.items += r.items;
    total.missed += r.missed;
  }
  state.SetItemsProcessed(total.items);
  state.counters["missed"] =
      benchmark::Counter(static_cast<double>(total.missed), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_BoundedQueue)
    ->ArgNames({"receivers", "capacity"})
    ->Args({1, 128})
    ->Args({8, 128})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// With room for a whole round nobody lags; with 1024 slow receivers skip items ("missed").
BENCHMARK(BM_Broadcast)
    ->ArgNames({"receivers", "capacity"})
    ->Args({1, 1024})
    ->Args({8, 1024})
    ->Args({1, kItemsPerRound})
    ->Args({8, kItemsPerRound})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
