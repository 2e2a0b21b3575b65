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

class AsyncMutex {
  struct State;

public:
  class Guard {
  public:
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

  private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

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

public:
  class ReadGuard {
  public:
    ReadGuard(ReadGuard&& o) noexcept : st_(std::move(o.st_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock();

  private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  class WriteGuard {
  public:
    WriteGuard(WriteGuard&& o) noexcept : st_(std::move(o.st_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock();

  private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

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
