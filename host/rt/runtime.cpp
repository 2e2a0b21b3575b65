#include "rt/runtime.h"

#include "log/log.h"
#include "rt/detail/inline_start.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace rt {
namespace {

// Threads start on demand up to the limit and then stay, idle ones picking up new jobs. They are
// named kBlockingThreadName, so that a look at the process tells this pool from other threads.
class BlockingPool {
public:
  explicit BlockingPool(std::size_t max_threads) : max_(std::max<std::size_t>(max_threads, 1)) {}
  ~BlockingPool() { stop(); }

  void post(std::move_only_function<void()> job) {
    std::unique_lock lk(mu_);
    if (stopping_) {
      lk.unlock();
      return; // job destroyed here, outside the lock
    }
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), kBlockingThreadName);
        work();
      });
    } else {
      cv_.notify_one();
    }
  }

  // Drops queued jobs and waits for the running ones.
  void stop() {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      t.join();
  }

private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_)
        return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_;
  bool stopping_ = false;
};

// Ties a worker pool to its runtime, so that an executor leads to the blocking pool and the
// worker pool it belongs to.
class RuntimeLink : public boost::asio::execution_context::service {
public:
  using key_type = RuntimeLink;
  static inline boost::asio::execution_context::id id;

  explicit RuntimeLink(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  Runtime* runtime = nullptr;

private:
  void shutdown() override {}
};

std::size_t worker_threads(std::size_t requested) {
  if (requested != 0)
    return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

// The workers share one scheduler told to expect a single thread (concurrency hint 1). That
// changes when a worker is woken, nothing else (its queue and reactor still lock): work that a
// worker schedules (a task it wakes or spawns, a completion it reads from the reactor) stays with
// it and runs once its current step is over, instead of waking a second worker on the spot, and
// a worker out of work goes back to waiting on the reactor itself. Under the scheduler's usual
// rule every such step woke another worker (to run the queued work, or to take over the reactor
// while this one ran a completion), which cost a keystroke's echo several thread switches. Work
// from outside the workers (grpc's threads, the blocking pool, block_on) still wakes an idle one.
struct Runtime::Impl {
  explicit Impl(const Options& o)
      : workers_count(worker_threads(o.workers)), blocking(o.blocking_threads), workers(1),
        busy(workers.get_executor()) {}

  void start() {
    // Signals go to the threads that ask for them, not to a worker.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    threads.reserve(workers_count);
    for (std::size_t i = 0; i < workers_count; ++i)
      threads.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
        workers.run();
      });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  std::size_t workers_count;
  // Declared before the workers so that it outlives the tasks destroyed with them.
  BlockingPool blocking;
  boost::asio::io_context workers;
  // Keeps the workers running while no work is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy;
  std::vector<std::thread> threads;
  std::once_flag shut;
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  boost::asio::use_service<RuntimeLink>(impl_->workers).runtime = this;
  impl_->start();
}

Runtime::~Runtime() {
  shutdown();
  // Destroying the pool destroys the tasks still pending on it.
  impl_.reset();
}

Executor Runtime::executor() const {
  return impl_->workers.get_executor();
}

void Runtime::shutdown() {
  if (running_in_worker()) {
    // Joining the workers from one of them would wait for itself.
    throw std::logic_error("rt::Runtime::shutdown called from one of its own workers");
  }
  std::call_once(impl_->shut, [this] {
    impl_->busy.reset();
    impl_->workers.stop();
    impl_->blocking.stop();
    for (auto& t : impl_->threads)
      t.join();
  });
}

Runtime& Runtime::of(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<RuntimeLink>(ctx))
    throw std::logic_error("executor does not belong to an rt::Runtime");
  return *boost::asio::use_service<RuntimeLink>(ctx).runtime;
}

namespace detail {

Executor workers_of(const Executor& ex) {
  // An inline start's task (rt::spawn_inline) gets its strand over the start's own executor,
  // which queues the task's first steps on the starting thread; a strand over it, which the
  // task's own spawns see, leads to the workers as any other.
  if (const auto* start = ex.target<InlineStartExecutor>())
    return *start;
  return Runtime::of(ex).executor();
}

std::string task_failed(const std::exception_ptr& e) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  LOG_ERROR("rt", "task ended by an exception", {{"error", text}});
  return text;
}

} // namespace detail

void Runtime::post_blocking(std::move_only_function<void()> job) {
  impl_->blocking.post(std::move(job));
}

std::size_t Runtime::worker_count() const {
  return impl_->workers_count;
}

bool Runtime::running_in_worker() const {
  return impl_->workers.get_executor().running_in_this_thread();
}

std::string JoinError::to_string() const {
  if (kind_ == Aborted)
    return "task aborted";
  return message.empty() ? "task failed with an exception"
                         : "task failed with an exception: " + message;
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace rt
