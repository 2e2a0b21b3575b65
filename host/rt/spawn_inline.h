// Starting a task on the calling thread: for a thread outside the runtime (one of grpc's) whose
// task mostly answers at once, which saves handing the task to a worker and waking it.
//
//   auto handle = rt::spawn_inline(runtime_executor, answer(call));
//
// The task runs here, on its strand, until it waits for something that is not there yet (every
// step it can take at once included), and on the runtime's workers from there on. It is the
// runtime's all along: what it spawns goes to the workers, its joins and aborts are a spawned
// task's. It must not block before it first waits.
#pragma once

#include <utility>

#include "rt/detail/inline_start.h"
#include "rt/runtime.h"

namespace rt {

template <class T> JoinHandle<T> spawn_inline(const Executor& ex, Task<T> task) {
  detail::InlineStart start(detail::workers_of(ex));
  // spawn() makes the task's strand over this executor, so its start queues with `start`.
  auto handle = spawn(Executor(detail::InlineStartExecutor(detail::workers_of(ex), start.id())),
                      std::move(task));
  start.run();
  return handle;
}

} // namespace rt
