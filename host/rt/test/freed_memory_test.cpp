#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/freed_memory.h"
#include "rt/runtime.h"
#include "rt/time.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = 40ms;

// Work that ends while a return already waits frees its memory after that return has run: every
// request is still followed by a return at least a period after it, and a burst of requests costs
// one return a period, not one each.
TEST(RtFreedMemory, EveryRequestIsFollowedByAReturnAPeriodAfterIt) {
  rt::Runtime runtime{{.workers = 2}};
  struct Returns {
    std::mutex mu;
    std::vector<Clock::time_point> at;
  };
  auto returns = std::make_shared<Returns>();
  auto freed = rt::FreedMemory::create(kPeriod, [returns] {
    std::lock_guard lock(returns->mu);
    returns->at.push_back(Clock::now());
  });
  const auto last_request =
      runtime.block_on([](std::shared_ptr<rt::FreedMemory> freed) -> rt::Task<Clock::time_point> {
        auto ex = co_await rt::this_executor;
        freed->return_later(ex);
        co_await rt::sleep(kPeriod / 2);
        Clock::time_point last;
        for (int i = 0; i < 5; ++i) { // a burst, the first return still waiting
          last = Clock::now();
          freed->return_later(ex);
        }
        co_await rt::sleep(4 * kPeriod);
        co_return last;
      }(freed));
  std::lock_guard lock(returns->mu);
  ASSERT_FALSE(returns->at.empty());
  EXPECT_GE(returns->at.back() - last_request, kPeriod);
  EXPECT_LE(returns->at.size(), 2u);
}

} // namespace
