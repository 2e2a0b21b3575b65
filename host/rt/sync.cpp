#include "rt/sync.h"

namespace rt {

struct AsyncMutex::State {
  std::mutex mu;
  bool locked = false;
  detail::WaitList waiters;

  // Hands the lock to the first waiter, or frees it.
  void release_locked() {
    if (!waiters.wake_one())
      locked = false;
  }
};

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

void AsyncMutex::release(std::shared_ptr<State>& st) {
  if (!st)
    return;
  {
    std::lock_guard lk(st->mu);
    st->release_locked();
  }
  st.reset();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = st_;
  if (auto g = try_lock())
    co_return std::move(*g);
  co_await detail::async_wait(st, st->mu, st->waiters, [s = st.get()] {
    if (s->locked || !s->waiters.empty())
      return false;
    s->locked = true;
    return true;
  });
  // From here the lock is ours, whether handed over or taken free.
  Guard guard(st);
  if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    detail::throw_aborted(); // guard passes it on
  co_return std::move(guard);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->mu);
  if (st_->locked || !st_->waiters.empty())
    return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(st_->mu);
  return st_->locked;
}

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
} // namespace

struct AsyncRwLock::State {
  State() { waiters.on_cancel(&State::grant_thunk, this); }

  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  detail::WaitList waiters;

  bool can_read() const { return !writer && waiters.empty(); }
  bool can_write() const { return !writer && readers == 0 && waiters.empty(); }

  // Admits waiters from the front in arrival order: a run of readers, or one writer.
  void grant() {
    while (auto* w = waiters.front()) {
      if (w->tag() == kReader) {
        if (writer)
          return;
        ++readers;
      } else {
        if (writer || readers > 0)
          return;
        writer = true;
      }
      waiters.wake_one();
    }
  }

  // A cancelled writer at the front may have held back the readers behind it.
  static void grant_thunk(void* self) { static_cast<State*>(self)->grant(); }
};

AsyncRwLock::AsyncRwLock() : st_(std::make_shared<State>()) {}

void AsyncRwLock::release_read(std::shared_ptr<State>& st) {
  if (!st)
    return;
  {
    std::lock_guard lk(st->mu);
    --st->readers;
    st->grant();
  }
  st.reset();
}

void AsyncRwLock::release_write(std::shared_ptr<State>& st) {
  if (!st)
    return;
  {
    std::lock_guard lk(st->mu);
    st->writer = false;
    st->grant();
  }
  st.reset();
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto st = st_;
  if (auto g = try_read())
    co_return std::move(*g);
  co_await detail::async_wait(
      st, st->mu, st->waiters,
      [s = st.get()] {
        if (!s->can_read())
          return false;
        ++s->readers;
        return true;
      },
      kReader);
  ReadGuard guard(st);
  if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    detail::throw_aborted();
  co_return std::move(guard);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto st = st_;
  if (auto g = try_write())
    co_return std::move(*g);
  co_await detail::async_wait(
      st, st->mu, st->waiters,
      [s = st.get()] {
        if (!s->can_write())
          return false;
        s->writer = true;
        return true;
      },
      kWriter);
  WriteGuard guard(st);
  if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
    detail::throw_aborted();
  co_return std::move(guard);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(st_->mu);
  if (!st_->can_read())
    return std::nullopt;
  ++st_->readers;
  return ReadGuard(st_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(st_->mu);
  if (!st_->can_write())
    return std::nullopt;
  st_->writer = true;
  return WriteGuard(st_);
}

} // namespace rt
