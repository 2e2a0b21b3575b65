// Locks for data shared between tasks across waits.
//
//   rt::AsyncMutex mutex;
//   auto guard = co_await mutex.lock();   // FIFO; released when `guard` goes away
//
//   rt::AsyncRwLock lock;
//   auto r = co_await lock.read();        // many readers, or
//   auto w = co_await lock.write();       // one writer; served in arrival order
//
// A lock wait can be cancelled (timeout, select, abort). A waiter cancelled after the lock was
// already handed to it gives it on to the next in line.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/detail/wait.h"
#include "rt/task.h"

namespace rt {
namespace detail {

// One acquisition of a lock, given back (through Release, which also empties the pointer) when
// destroyed or unlocked.
template <class State, void (*Release)(std::shared_ptr<State>&)> class LockGuard {
public:
  explicit LockGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  LockGuard(LockGuard&& o) noexcept : st_(std::move(o.st_)) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  void unlock() { Release(st_); }

private:
  std::shared_ptr<State> st_;
};

} // namespace detail

class AsyncMutex {
  struct State;
  static void release(std::shared_ptr<State>& st);

public:
  using Guard = detail::LockGuard<State, &AsyncMutex::release>;

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

private:
  std::shared_ptr<State> st_;
};

class AsyncRwLock {
  struct State;
  static void release_read(std::shared_ptr<State>& st);
  static void release_write(std::shared_ptr<State>& st);

public:
  using ReadGuard = detail::LockGuard<State, &AsyncRwLock::release_read>;
  using WriteGuard = detail::LockGuard<State, &AsyncRwLock::release_write>;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

private:
  std::shared_ptr<State> st_;
};

} // namespace rt
