// Hands the memory the process freed back to the system a while after work that freed much of it
// ended. glibc keeps freed blocks in its arenas for reuse: after a burst of large buffers (a
// stranger's large request, an agent's long reply) the process would otherwise go on holding
// hundreds of megabytes nobody uses.
//
//   auto freed = rt::FreedMemory::create(std::chrono::seconds(3));
//   freed->return_later(ex);   // when a large piece of work has let its memory go
//
// Every request is followed by a return at least one period after it, and returns run at most
// once a period however often work ends: requests that come while a return waits are served by
// one more round. The return runs on the blocking pool, never on a worker or another library's
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "rt/runtime.h"

namespace rt {

class FreedMemory : public std::enable_shared_from_this<FreedMemory> {
public:
  // `give_back` hands the memory back (malloc_trim unless a test counts the returns instead).
  [[nodiscard]] static std::shared_ptr<FreedMemory>
  create(std::chrono::milliseconds period, std::function<void()> give_back = nullptr);
  FreedMemory(std::chrono::milliseconds period, std::function<void()> give_back);

  void return_later(const Executor& ex);

private:
  static Task<void> returns(std::shared_ptr<FreedMemory> self);

  const std::chrono::milliseconds period_;
  const std::function<void()> give_back_;
  std::atomic<std::uint64_t> asked_{0}; // requests not yet served by a return
};

} // namespace rt
