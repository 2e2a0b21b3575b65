#include "rt/freed_memory.h"

#include <malloc.h>

namespace rt {

std::shared_ptr<FreedMemory> FreedMemory::create(std::chrono::milliseconds period,
                                                 std::function<void()> give_back) {
  return std::make_shared<FreedMemory>(period, std::move(give_back));
}

FreedMemory::FreedMemory(std::chrono::milliseconds period, std::function<void()> give_back)
    : period_(period), give_back_(give_back ? std::move(give_back)
                                            : std::function<void()>([] { ::malloc_trim(0); })) {}

void FreedMemory::return_later(const Executor& ex) {
  if (asked_.fetch_add(1) == 0)
    (void)spawn(ex, returns(shared_from_this()));
}

Task<void> FreedMemory::returns(std::shared_ptr<FreedMemory> self) {
  for (;;) {
    auto served = self->asked_.load();
    co_await sleep(self->period_);
    co_await spawn_blocking([&give = self->give_back_] { give(); });
    // A request that came while this round waited may have freed its memory after the return:
    // it gets a round of its own. One that comes after this finds no round and starts one.
    if (self->asked_.compare_exchange_strong(served, 0))
      co_return;
  }
}

} // namespace rt
