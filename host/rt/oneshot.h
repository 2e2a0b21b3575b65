// Oneshot: a single value handed from one sender to one receiver.
//
//   auto [tx, rx] = rt::Oneshot<Reply>::create();
//   tx.send(reply);                          // false if the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt if the sender was dropped unsent
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "rt/detail/wait.h"
#include "rt/task.h"

namespace rt {

enum class TryRecvError { Empty, Closed };

inline std::string_view to_string(TryRecvError e) {
  return e == TryRecvError::Empty ? "nothing received yet" : "sender gone";
}

namespace detail {

template <class T> struct OneshotState {
  enum class Tx { Pending, Sent, Dropped };

  std::mutex mu;
  std::optional<T> value;
  Tx tx = Tx::Pending;
  bool rx_alive = true;
  WaitList rx_waiters;
  WaitList closed_waiters;
};

} // namespace detail

template <class T> class OneshotSender {
  using State = detail::OneshotState<T>;

public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // False (and the value dropped) when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!st_)
      return false;
    std::lock_guard lk(st_->mu);
    if (!st_->rx_alive || st_->tx != State::Tx::Pending)
      return false;
    st_->value.emplace(std::move(value));
    st_->tx = State::Tx::Sent;
    st_->rx_waiters.wake_all();
    return true;
  }

  bool is_closed() const {
    if (!st_)
      return true;
    std::lock_guard lk(st_->mu);
    return !st_->rx_alive;
  }

  // Completes once the receiver is gone.
  Task<void> closed() const {
    auto st = st_;
    co_await detail::async_wait(st, st->mu, st->closed_waiters,
                                [s = st.get()] { return !s->rx_alive; });
  }

private:
  template <class U> friend class Oneshot;
  explicit OneshotSender(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void release() {
    if (!st_)
      return;
    {
      std::lock_guard lk(st_->mu);
      if (st_->tx == State::Tx::Pending) {
        st_->tx = State::Tx::Dropped;
        st_->rx_waiters.wake_all();
      }
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T> class OneshotReceiver {
  using State = detail::OneshotState<T>;

public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value; nullopt when the sender was dropped without sending (or it was taken already).
  Task<std::optional<T>> recv() {
    auto* s = st_.get();
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->value) {
          std::optional<T> v(std::move(s->value));
          s->value.reset();
          co_return v;
        }
        if (s->tx != State::Tx::Pending)
          co_return std::nullopt;
      }
      co_await detail::async_wait(st_, s->mu, s->rx_waiters,
                                  [s] { return s->tx != State::Tx::Pending; });
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
        detail::throw_aborted();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->value) {
      T v(std::move(*st_->value));
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->tx == State::Tx::Pending ? TryRecvError::Empty
                                                         : TryRecvError::Closed);
  }

  // Tells the sender nobody listens any more; a value already sent can still be taken.
  void close() {
    std::lock_guard lk(st_->mu);
    st_->rx_alive = false;
    st_->closed_waiters.wake_all();
  }

private:
  template <class U> friend class Oneshot;
  explicit OneshotReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void release() {
    if (!st_)
      return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->mu);
      st_->rx_alive = false;
      st_->closed_waiters.wake_all();
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T> class Oneshot {
public:
  static std::pair<OneshotSender<T>, OneshotReceiver<T>> create() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
  }
};

} // namespace rt
