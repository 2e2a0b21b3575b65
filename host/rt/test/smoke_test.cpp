/*
 * Drives the runtime's primitives one after another in a single coroutine, where most steps add
 * their own amount to one sum, so a missing amount shows in the total.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "rt/broadcast.h"
#include "rt/channel.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/watch.h"

using namespace std::chrono_literals;

namespace {

rt::Task<int> smoke() {
  auto ex = co_await rt::this_executor;
  auto [tx, rx] = rt::BoundedQueue<int>::create(2);
  auto producer = rt::spawn(ex, [](rt::Sender<int> tx) -> rt::Task<void> {
    for (int i = 1; i <= 5; ++i)
      (void)co_await tx.send(i);
  }(std::move(tx)));
  int sum = 0;
  // Ends once the producer finishes and the sender moved into its frame is destroyed.
  while (auto v = co_await rx.recv())
    sum += *v;

  auto btx = rt::Broadcast<int>::create(4);
  auto brx = btx.subscribe();
  btx.send(10);
  sum += *co_await brx.recv();

  auto [wtx, wrx] = rt::Watch<int>::create(0);
  wtx.send(100);
  if (co_await wrx.changed())
    sum += wrx.borrow();

  auto [otx, orx] = rt::Oneshot<int>::create();
  otx.send(1000);
  sum += *co_await orx.recv();

  rt::AsyncMutex mutex;
  { auto g = co_await mutex.lock(); }
  sum += co_await rt::spawn_blocking([] { return 10000; });
  auto t = co_await rt::timeout(1ms, rt::sleep(10s));
  if (!t)
    sum += 100000;
  (void)co_await producer.join();
  co_return sum;
}

} // namespace

TEST(RtSmoke, EveryPrimitiveWorksOnce) {
  rt::Runtime runtime;
  // Queue 15 (1+2+3+4+5), broadcast 10, watch 100, oneshot 1000, blocking call 10000 and expired
  // timeout 100000 add up to 111125.
  EXPECT_EQ(runtime.block_on(smoke()), 111125);
}
