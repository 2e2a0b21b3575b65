#include "rt/freed_memory.h"

#include <malloc.h>

namespace rt {

std::shared_ptr<FreedMemory> FreedMemory::create(std::chrono::milliseconds period) {
  return std::make_shared<FreedMemory>(period);
}

void FreedMemory::return_later(const Executor& ex) {
  if (!asked_.exchange(true))
    (void)spawn(ex, give_back(shared_from_this()));
}

Task<void> FreedMemory::give_back(std::shared_ptr<FreedMemory> self) {
  co_await sleep(self->period_);
  // Work that ends from here on asks for the next return.
  self->asked_ = false;
  co_await spawn_blocking([] { ::malloc_trim(0); });
}

} // namespace rt
