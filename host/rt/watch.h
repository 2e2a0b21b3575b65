// Watch: one value that changes over time; receivers see the latest one and can wait for a change.
//
//   auto [tx, rx] = rt::Watch<bool>::create(false);
//   tx.send(true);
//   while (co_await rx.changed()) use(rx.borrow());   // false once the sender is gone
//
// Receivers are copyable; each copy tracks what it has seen on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/detail/wait.h"
#include "rt/task.h"

namespace rt {
namespace detail {

template <class T> struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
};

} // namespace detail

template <class T> class WatchReceiver {
public:
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    st_.swap(o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_)
      return;
    std::lock_guard lk(st_->mu);
    --st_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }

  // Waits for a value this receiver has not seen and marks it seen. A change made before the
  // sender went away is still reported; after that, false.
  Task<bool> changed() {
    auto* s = st_.get();
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (!s->sender_alive)
          co_return false;
      }
      co_await detail::async_wait(st_, s->mu, s->waiters, [s, seen = seen_] {
        return s->version != seen || !s->sender_alive;
      });
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        detail::throw_aborted();
    }
  }

private:
  template <class U> friend class WatchSender;
  template <class U> friend class Watch;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  void attach() {
    if (!st_)
      return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T> class WatchSender {
public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Replaces the value and wakes the receivers; true when at least one receiver exists.
  bool send(T value) {
    std::lock_guard lk(st_->mu);
    std::swap(st_->value, value); // the old value is destroyed after the lock is released
    ++st_->version;
    st_->waiters.wake_all();
    return st_->receivers > 0;
  }

  // Changes the value in place and wakes receivers. `fn` runs under the channel's lock: keep it
  // short and do not touch this channel from it.
  template <class F> void send_modify(F&& fn) {
    std::lock_guard lk(st_->mu);
    std::forward<F>(fn)(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
  }

  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return WatchReceiver<T>(st_, st_->version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

private:
  template <class U> friend class Watch;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_)
      return;
    {
      std::lock_guard lk(st_->mu);
      st_->sender_alive = false;
      st_->waiters.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T> class Watch {
public:
  static std::pair<WatchSender<T>, WatchReceiver<T>> create(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    st->receivers = 1;
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
  }
};

} // namespace rt
