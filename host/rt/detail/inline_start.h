// What rt::spawn_inline runs a task's start with: a thread outside the runtime takes the task
// through its first steps itself instead of handing it to a worker.
//
// An InlineStart marks the calling thread for one task (by a number of its own) while it lives.
// The task's strand is made over an InlineStartExecutor carrying that number: whatever the
// strand schedules while the thread is so marked (the task's start, and each step it can take at
// once) is queued with the InlineStart, and run() runs it on this thread until nothing is left,
// i.e. until the task waits for something another thread has to bring. Scheduled from any other
// thread, or once the InlineStart is gone, the strand goes to the runtime's workers as usual.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "rt/task.h"

namespace rt::detail {

class InlineStart {
public:
  // `workers`: where what is still queued goes should run() not see it through (a function it
  // ran threw).
  explicit InlineStart(Executor workers);
  ~InlineStart();
  InlineStart(const InlineStart&) = delete;
  InlineStart& operator=(const InlineStart&) = delete;

  [[nodiscard]] std::uint64_t id() const { return id_; }

  // Runs what was queued, and what that queues in turn, until nothing is.
  void run();

  // The start with this number marking the calling thread; none when there is none.
  [[nodiscard]] static InlineStart* find(std::uint64_t id);

  void queue(std::move_only_function<void()> fn) { queued_.push_back(std::move(fn)); }

private:
  Executor workers_;
  std::uint64_t id_;
  InlineStart* outer_; // the start this one interrupted on the same thread, if any
  std::deque<std::move_only_function<void()>> queued_;
};

// The runtime's worker pool, except while the InlineStart numbered `start` marks the calling
// thread. It never runs a function inside execute(), and hands the properties asked of it
// (blocking, work tracking, relationship) on to the workers. It reports the blocking property
// as asked, as the workers' executor does: a strand over it reads it to tell a dispatch, which
// may run at once inside the strand, from a post or a defer, which must not (a waiter woken
// under its primitive's lock is deferred, and must not resume there).
class InlineStartExecutor {
  using Blocking = boost::asio::execution::blocking_t;
  using Work = boost::asio::execution::outstanding_work_t;
  using Relationship = boost::asio::execution::relationship_t;

public:
  InlineStartExecutor(Executor workers, std::uint64_t start) noexcept
      : workers_(std::move(workers)), start_(start) {}

  template <class F> void execute(F&& f) const {
    if (InlineStart* start = InlineStart::find(start_)) {
      start->queue([f = std::forward<F>(f)]() mutable { std::move(f)(); });
      return;
    }
    workers_.execute(std::forward<F>(f));
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(workers_, boost::asio::execution::context);
  }
  Blocking query(Blocking) const noexcept {
    if (never_)
      return boost::asio::execution::blocking.never;
    return boost::asio::execution::blocking.possibly;
  }

  InlineStartExecutor require(Blocking::never_t p) const {
    return with(boost::asio::require(workers_, p), true);
  }
  InlineStartExecutor prefer(Blocking::possibly_t p) const {
    return with(boost::asio::prefer(workers_, p), false);
  }
  InlineStartExecutor prefer(Work::tracked_t p) const {
    return with(boost::asio::prefer(workers_, p), never_);
  }
  InlineStartExecutor prefer(Work::untracked_t p) const {
    return with(boost::asio::prefer(workers_, p), never_);
  }
  InlineStartExecutor prefer(Relationship::fork_t p) const {
    return with(boost::asio::prefer(workers_, p), never_);
  }
  InlineStartExecutor prefer(Relationship::continuation_t p) const {
    return with(boost::asio::prefer(workers_, p), never_);
  }

  friend bool operator==(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return a.start_ == b.start_ && a.never_ == b.never_ && a.workers_ == b.workers_;
  }

private:
  InlineStartExecutor with(Executor workers, bool never) const {
    InlineStartExecutor out(std::move(workers), start_);
    out.never_ = never;
    return out;
  }

  Executor workers_;
  std::uint64_t start_;
  bool never_ = false;
};

} // namespace rt::detail
