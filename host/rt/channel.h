// BoundedQueue: a multi-producer, single-consumer queue with room for a fixed number of items.
//
//   auto [tx, rx] = rt::BoundedQueue<Event>::create(64);
//   co_await tx.send(event);                 // waits for room; gives the value back if rx is gone
//   while (auto e = co_await rx.recv()) ...  // nullopt once every Sender is gone and it is drained
//
// A receive cancelled by a timeout or a select loses nothing: the item stays queued.
// A send cancelled while waiting for room drops its value and queues nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "rt/detail/wait.h"
#include "rt/task.h"

namespace rt {

enum class TrySendError { Full, Closed };

inline std::string_view to_string(TrySendError e) {
  return e == TrySendError::Full ? "queue full" : "receiver closed";
}

namespace detail {

template <class T> struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  // Room for one more: under both bounds, and always for one item, however heavy.
  bool has_room() const { return items.size() < capacity && (items.empty() || bytes < max_bytes); }
  void push(T&& value) {
    const std::size_t weight = weigh ? weigh(value) : 0;
    items.push_back(std::move(value));
    weights.push_back(weight);
    bytes += weight;
    if (on_weight && weight)
      on_weight(weight, 0);
  }
  T pop() {
    T value(std::move(items.front()));
    items.pop_front();
    const std::size_t weight = weights.front();
    bytes -= weight;
    weights.pop_front();
    if (on_weight && weight)
      on_weight(0, weight);
    return value;
  }
  // Everything queued is dropped.
  void drop_all() {
    if (on_weight && bytes)
      on_weight(0, bytes);
    weights.clear();
    bytes = 0;
  }

  std::mutex mu;
  std::deque<T> items;
  std::deque<std::size_t> weights; // each item's weight, as `weigh` gave it when queued
  std::size_t bytes = 0;
  std::size_t capacity;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::function<std::size_t(const T&)> weigh;
  // Told, under the lock, of every change in what the queued items weigh.
  std::function<void(std::size_t grow, std::size_t shrink)> on_weight;
  std::size_t senders = 1;
  bool rx_closed = false;
  WaitList recv_waiters;
  WaitList send_waiters;
  WaitList closed_waiters;
};

} // namespace detail

template <class T> class Sender {
public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room. Gives the value back when the receiver is gone.
  Task<std::expected<void, T>> send(T value) {
    auto* s = st_.get();
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->rx_closed)
          co_return std::unexpected(std::move(value));
        if (s->has_room()) {
          s->push(std::move(value));
          s->recv_waiters.wake_one();
          co_return std::expected<void, T>{};
        }
      }
      co_await detail::async_wait(st_, s->mu, s->send_waiters, room_or_closed());
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        pass_room_on_and_abort();
    }
  }

  // Whether a send would not wait now.
  bool has_room() const {
    std::lock_guard lk(st_->mu);
    return !st_->rx_closed && st_->has_room();
  }

  // Waits until a send would not: true once there is room, false once the receiver is gone.
  // The room stays only while no other sender takes it.
  Task<bool> ready() {
    auto* s = st_.get();
    {
      std::lock_guard lk(s->mu);
      if (room_or_closed()())
        co_return !s->rx_closed;
    }
    co_await detail::async_wait(st_, s->mu, s->send_waiters, room_or_closed());
    if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
      pass_room_on_and_abort();
    std::lock_guard lk(s->mu);
    co_return !s->rx_closed;
  }

  // Moves from `value` only on success.
  std::expected<void, TrySendError> try_send(T&& value) {
    std::lock_guard lk(st_->mu);
    if (st_->rx_closed)
      return std::unexpected(TrySendError::Closed);
    if (!st_->has_room())
      return std::unexpected(TrySendError::Full);
    st_->push(std::move(value));
    st_->recv_waiters.wake_one();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->rx_closed;
  }

  // Completes once the receiver is gone or closed.
  Task<void> closed() const {
    auto st = st_;
    co_await detail::async_wait(st, st->mu, st->closed_waiters,
                                [s = st.get()] { return s->rx_closed; });
  }

  void swap(Sender& o) noexcept { st_.swap(o.st_); }

private:
  template <class U> friend class BoundedQueue;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  // What a waiting sender waits for; called under the queue's lock.
  auto room_or_closed() const {
    return [s = st_.get()] { return s->rx_closed || s->has_room(); };
  }

  // A sender woken and then cancelled: the room it was woken for goes to the next one in line.
  [[noreturn]] void pass_room_on_and_abort() {
    {
      std::lock_guard lk(st_->mu);
      if (st_->has_room())
        st_->send_waiters.wake_one();
    }
    detail::throw_aborted();
  }

  void release() {
    if (!st_)
      return;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0)
        st_->recv_waiters.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T> class Receiver {
public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; nullopt once the queue has ended (every sender gone, or closed, and drained).
  Task<std::optional<T>> recv() {
    auto* s = st_.get();
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (!s->items.empty()) {
          std::optional<T> v(s->pop());
          s->send_waiters.wake_one();
          co_return v;
        }
        if (s->senders == 0 || s->rx_closed)
          co_return std::nullopt;
      }
      co_await detail::async_wait(st_, s->mu, s->recv_waiters, [s] {
        return !s->items.empty() || s->senders == 0 || s->rx_closed;
      });
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        detail::throw_aborted();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->items.empty())
      return std::nullopt;
    std::optional<T> v(st_->pop());
    st_->send_waiters.wake_one();
    return v;
  }

  // Takes the queued items, oldest first, for as long as `more(next)` says yes, all under one
  // lock, so that a consumer taking a burst contends with its senders once, not once per item.
  template <class More> std::deque<T> try_recv_while(More more) {
    std::deque<T> taken;
    std::lock_guard lk(st_->mu);
    while (!st_->items.empty() && more(std::as_const(st_->items.front()))) {
      taken.push_back(st_->pop());
      st_->send_waiters.wake_one();
    }
    return taken;
  }

  // Refuses further sends; the items already queued can still be received.
  void close() {
    std::lock_guard lk(st_->mu);
    close_locked();
  }

  // True once nothing more can arrive and nothing is buffered.
  bool is_ended() const {
    std::lock_guard lk(st_->mu);
    return st_->items.empty() && (st_->senders == 0 || st_->rx_closed);
  }

private:
  template <class U> friend class BoundedQueue;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void close_locked() {
    if (st_->rx_closed)
      return;
    st_->rx_closed = true;
    st_->send_waiters.wake_all();
    st_->closed_waiters.wake_all();
    st_->recv_waiters.wake_all();
  }

  void release() {
    if (!st_)
      return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->mu);
      close_locked();
      dropped.swap(st_->items);
      st_->drop_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T> class BoundedQueue {
public:
  static std::pair<Sender<T>, Receiver<T>> create(std::size_t capacity) {
    if (capacity == 0)
      throw std::invalid_argument("rt::BoundedQueue needs a capacity above 0");
    auto st = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
  }
  // The same, also bounded by what the queued items weigh (`weigh` of each, taken when it is
  // queued): a sender waits while they weigh `max_bytes` or more, but one item always fits.
  static std::pair<Sender<T>, Receiver<T>> create(std::size_t capacity, std::size_t max_bytes,
                                                  std::function<std::size_t(const T&)> weigh) {
    auto queue = create(capacity);
    queue.first.st_->max_bytes = max_bytes;
    queue.first.st_->weigh = std::move(weigh);
    return queue;
  }
  // The same, telling `on_weight` (under the queue's lock, so it must not touch the queue) of
  // every change in what the queued items weigh: grown by one queued, shrunk by one taken or
  // by everything dropped when the receiver goes.
  static std::pair<Sender<T>, Receiver<T>>
  create(std::size_t capacity, std::size_t max_bytes, std::function<std::size_t(const T&)> weigh,
         std::function<void(std::size_t grow, std::size_t shrink)> on_weight) {
    auto queue = create(capacity, max_bytes, std::move(weigh));
    queue.first.st_->on_weight = std::move(on_weight);
    return queue;
  }
};

} // namespace rt
