// Broadcast: every receiver sees every item sent after it subscribed, as its own copy.
//
//   auto tx = rt::Broadcast<std::shared_ptr<const Event>>::create(256);
//   auto rx = tx.subscribe();
//   tx.send(event);                       // number of receivers reached; 0 = dropped
//   auto r = co_await rx.recv();          // expected<T, RecvError>
//
// The buffer keeps the last `capacity` items, or fewer once the sender lets the older go
// (keep_newest). A receiver that fell further behind gets RecvError{Lagged, missed} once and then
// continues from the oldest item still kept. Closed comes
// after the last sender is gone and the receiver has read everything. Wrap large events in
// std::shared_ptr<const E>: each receiver copies the item.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rt/detail/wait.h"
#include "rt/task.h"

namespace rt {

enum class RecvErrorKind { Lagged, Closed, Empty };

struct RecvError {
  using Kind = RecvErrorKind;
  static constexpr Kind Lagged = Kind::Lagged;
  static constexpr Kind Closed = Kind::Closed;
  static constexpr Kind Empty = Kind::Empty;

  Kind kind;
  std::uint64_t missed = 0; // Lagged only

  bool operator==(const RecvError&) const = default;
  std::string to_string() const {
    switch (kind) {
    case Kind::Lagged:
      return "receiver lagged behind by " + std::to_string(missed) + " items";
    case Kind::Closed:
      return "channel closed";
    case Kind::Empty:
      return "channel empty";
    }
    return "receive failed";
  }
};

namespace detail {

template <class T> struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap), capacity(cap) {}

  std::uint64_t oldest() const { return std::max(tail > capacity ? tail - capacity : 0, floor); }

  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::size_t capacity;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::uint64_t floor = 0; // items before it were let go
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};

} // namespace detail

template <class T> class BroadcastReceiver {
public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  Task<std::expected<T, RecvError>> recv() {
    auto* s = st_.get();
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvErrorKind::Empty)
        co_return r;
      co_await detail::async_wait(st_, s->mu, s->waiters,
                                  [s, next = next_] { return next < s->tail || s->senders == 0; });
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        detail::throw_aborted();
    }
  }

  std::expected<T, RecvError> try_recv() {
    auto* s = st_.get();
    std::lock_guard lk(s->mu);
    std::uint64_t oldest = s->oldest();
    if (next_ < oldest) {
      RecvError e{RecvErrorKind::Lagged, oldest - next_};
      next_ = oldest;
      return std::unexpected(e);
    }
    if (next_ < s->tail) {
      T v = *s->ring[next_ % s->capacity];
      ++next_;
      return v;
    }
    return std::unexpected(
        RecvError{s->senders == 0 ? RecvErrorKind::Closed : RecvErrorKind::Empty});
  }

private:
  template <class U> friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  void release() {
    if (!st_)
      return;
    {
      std::lock_guard lk(st_->mu);
      --st_->receivers;
    }
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T> class BroadcastSender {
public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      BroadcastSender copy(o);
      st_.swap(copy.st_);
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // The number of receivers the item reached; 0 means it was dropped.
  std::size_t send(T value) {
    auto* s = st_.get();
    std::optional<T> evicted;
    std::lock_guard lk(s->mu);
    if (s->receivers == 0)
      return 0;
    auto& slot = s->ring[s->tail % s->capacity];
    evicted.swap(slot); // destroyed after the lock is released
    slot.emplace(std::move(value));
    ++s->tail;
    s->waiters.wake_all();
    return s->receivers;
  }

  // Lets every item but the newest `keep` go now, for a sender that bounds what the buffer holds
  // by more than the number of items; receivers behind them are told they lagged.
  void keep_newest(std::size_t keep) {
    auto* s = st_.get();
    std::vector<T> evicted; // destroyed after the lock is released
    std::lock_guard lk(s->mu);
    const std::uint64_t from = s->tail > keep ? s->tail - keep : 0;
    for (std::uint64_t seq = s->oldest(); seq < from; ++seq) {
      auto& slot = s->ring[seq % s->capacity];
      if (slot) {
        evicted.push_back(std::move(*slot));
        slot.reset();
      }
    }
    s->floor = std::max(s->floor, from);
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

private:
  template <class U> friend class Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_)
      return;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0)
        st_->waiters.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T> class Broadcast {
public:
  static BroadcastSender<T> create(std::size_t capacity) {
    if (capacity == 0)
      throw std::invalid_argument("rt::Broadcast needs a capacity above 0");
    return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
  }
};

} // namespace rt
