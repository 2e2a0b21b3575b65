// Hands the memory the process freed back to the system a while after work that freed much of it
// ended. glibc keeps freed blocks in its arenas for reuse: after a burst of large buffers (a
// stranger's large request, an agent's long reply) the process would otherwise go on holding
// hundreds of megabytes nobody uses.
//
//   auto freed = rt::FreedMemory::create(std::chrono::seconds(3));
//   freed->return_later(ex);   // when a large piece of work has let its memory go
//
// A request asks for a return one period later unless one is asked for already, so returns run at
// most once a period however often work ends; the return runs on the blocking pool, never on a
// worker or another library's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "rt/runtime.h"

namespace rt {

class FreedMemory : public std::enable_shared_from_this<FreedMemory> {
public:
  [[nodiscard]] static std::shared_ptr<FreedMemory> create(std::chrono::milliseconds period);
  explicit FreedMemory(std::chrono::milliseconds period) : period_(period) {}

  void return_later(const Executor& ex);

private:
  static Task<void> give_back(std::shared_ptr<FreedMemory> self);

  const std::chrono::milliseconds period_;
  std::atomic<bool> asked_{false};
};

} // namespace rt
