// The host's runtime: a worker pool running coroutine tasks and a separate pool for blocking work.
//
//   rt::Runtime runtime;                       // one worker per core
//   auto ex = co_await rt::this_executor;      // inside a task: the executor it runs on
//   auto handle = rt::spawn(ex, serve(listener));  // not cancelled with its spawner
//   auto rows = co_await rt::spawn_blocking([&] { return db.query(); });
//   auto r = co_await rt::timeout(5s, read_line(stream));  // std::expected<T, rt::TimedOut>
//   runtime.block_on(main_task());             // from a thread outside the runtime
// Every spawned task runs on a strand of its own: its code, and the branches of a select
// (`a || b`) inside it, never run on two threads at once. Work a worker schedules (a task it
// wakes or spawns, a completion it reads) waits for it to end its current step rather than
// waking another worker; work from other threads wakes an idle one. There is no ambient runtime:
// work is started on an executor its caller names, and the blocking pool is the awaiting task's.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/detail/wait.h"
#include "rt/task.h"
#include "rt/time.h"

namespace rt {

// The names the runtime's threads carry (as /proc/PID/task/*/comm shows them).
inline constexpr const char* kWorkerThreadName = "varo-worker";
inline constexpr const char* kBlockingThreadName = "varo-blocking";

struct RuntimeOptions {
  std::size_t workers = 0;           // 0: one per core
  std::size_t blocking_threads = 64; // upper bound; threads start on demand
};

class Runtime {
public:
  using Options = RuntimeOptions;

  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  // Runs `task` to its end on the workers and blocks the calling thread meanwhile; rethrows what
  // the task threw. Throws std::logic_error on one of this runtime's own workers.
  template <class T> T block_on(Task<T> task);

  // Stops the workers (tasks still pending never run again; they are destroyed with the
  // runtime), drops queued blocking jobs and waits for the running ones. Idempotent. Throws
  // std::logic_error on one of this runtime's own workers.
  void shutdown();

  // Queues a job on the blocking pool (dropped if the runtime is shut down).
  void post_blocking(std::move_only_function<void()> job);

  // The runtime whose workers `ex` (or a strand over them) runs on. Throws std::logic_error for
  // an executor of anything else.
  static Runtime& of(const Executor& ex);

  std::size_t worker_count() const;

  // True on the runtime's own worker threads.
  bool running_in_worker() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why a join gives no value: the task was aborted, or it ended by an exception (whose text is
// kept, and was logged when the task ended).
struct JoinError {
  enum Kind { Aborted, Panicked };

  Kind kind_ = Aborted;
  std::string message; // what the exception said; empty for an abort

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  bool operator==(const JoinError&) const = default;
  friend bool operator==(const JoinError& e, Kind k) { return e.kind_ == k; }
};

// The executor a task runs on: `auto ex = co_await rt::this_executor;`.
inline constexpr auto& this_executor = boost::asio::this_coro::executor;

namespace detail {

template <class T> using JoinResult = std::expected<T, JoinError>;

// The text of the exception a task ended by; logs it, since nobody may ever join the task.
std::string task_failed(const std::exception_ptr& e);

// The runtime's worker pool under `ex` (which may be a strand over it), so that a task spawned
// from inside another gets a strand of its own rather than one nested in its parent's.
Executor workers_of(const Executor& ex);

template <class T> struct JoinState {
  explicit JoinState(Executor ex) : strand(std::move(ex)) {}

  void finish(JoinResult<T>&& r) {
    std::lock_guard lk(mu);
    result.emplace(std::move(r));
    finished = true;
    waiters.wake_all();
  }

  bool abort_requested() {
    std::lock_guard lk(mu);
    return aborted;
  }

  std::mutex mu;
  WaitList waiters;
  std::optional<JoinResult<T>> result;
  bool finished = false;
  bool taken = false;
  bool aborted = false;
  Executor strand;
  boost::asio::cancellation_signal signal; // only touched on `strand`
};

template <class T> Task<void> run_joined(std::shared_ptr<JoinState<T>> st, Task<T> task) {
  if (st->abort_requested()) {
    st->finish(std::unexpected(JoinError{JoinError::Aborted, {}}));
    co_return;
  }
  std::optional<JoinResult<T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    if (st->abort_requested()) {
      result.emplace(std::unexpected(JoinError{JoinError::Aborted, {}}));
    } else {
      result.emplace(
          std::unexpected(JoinError{JoinError::Panicked, task_failed(std::current_exception())}));
    }
  }
  st->finish(std::move(*result));
}

template <class T> Task<void> run_to_promise(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

template <class R> struct BlockingState {
  template <class F> void run(F& fn) {
    std::exception_ptr ex;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace(true);
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      ex = std::current_exception();
    }
    std::lock_guard lk(mu);
    result = std::move(value);
    error = ex;
    done = true;
    waiters.wake_all();
  }

  std::mutex mu;
  WaitList waiters;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr error;
};

} // namespace detail

// A spawned task's handle. Dropping it detaches the task.
template <class T = void> class JoinHandle {
public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  // Asks the task to stop at its next wait; its join then gives JoinError::Aborted (unless it
  // had already finished). Safe from any thread.
  void abort() {
    if (!st_)
      return;
    {
      std::lock_guard lk(st_->mu);
      if (st_->finished || st_->aborted)
        return;
      st_->aborted = true;
    }
    boost::asio::post(st_->strand,
                      [st = st_] { st->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  bool is_finished() const {
    if (!st_)
      return true;
    std::lock_guard lk(st_->mu);
    return st_->finished;
  }

  // Waits for the task's end and takes its result (once). Cancelling this wait leaves the task
  // running.
  Task<std::expected<T, JoinError>> join() {
    auto st = st_;
    if (!st)
      throw std::logic_error("join on an empty JoinHandle");
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->finished) {
          if (st->taken)
            throw std::logic_error("JoinHandle joined twice");
          st->taken = true;
          co_return std::move(*st->result);
        }
      }
      co_await detail::async_wait(st, st->mu, st->waiters, [s = st.get()] { return s->finished; });
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        detail::throw_aborted();
    }
  }

  explicit operator bool() const { return st_ != nullptr; }

private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` on a new strand of the runtime that `ex` belongs to. The task never starts inside
// this call: it is queued, even when the caller runs on one of the same workers.
template <class T> JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  Executor strand = boost::asio::make_strand(detail::workers_of(ex));
  auto st = std::make_shared<detail::JoinState<T>>(strand);
  boost::asio::post(strand, [st, strand, task = std::move(task)]() mutable {
    // The completion handler holds the state: co_spawn's cancellation plumbing lives in the
    // state's signal and must outlive the coroutine.
    boost::asio::co_spawn(strand, detail::run_joined<T>(st, std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              st->signal.slot(), [keep = st](const std::exception_ptr&) {}));
  });
  return JoinHandle<T>(std::move(st));
}

// Runs `fn` on the blocking pool of the runtime the caller runs on; the caller resumes on its own
// executor. Cancelling the wait abandons the result; `fn` still runs to its end.
template <class F> Task<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::BlockingState<R>>();
  auto ex = co_await this_executor;
  Runtime::of(ex).post_blocking([st, fn = std::move(fn)]() mutable { st->run(fn); });
  co_await detail::async_wait(st, st->mu, st->waiters, [s = st.get()] { return s->done; });
  std::lock_guard lk(st->mu);
  if (st->error)
    std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*st->result);
}

template <class T> T Runtime::block_on(Task<T> task) {
  if (running_in_worker()) {
    // It would wait for work that only this blocked thread could run.
    throw std::logic_error("rt::Runtime::block_on called from one of its own workers");
  }
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(executor()),
                        detail::run_to_promise<T>(std::move(task), std::move(promise)),
                        boost::asio::detached);
  return future.get();
}

} // namespace rt
