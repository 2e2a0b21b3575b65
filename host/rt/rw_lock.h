// A value behind an asynchronous read-write lock: readers share it, a writer has it alone.
//
//   auto index = std::make_shared<rt::RwLock<registry::RegistryIndex>>();
//   { auto r = co_await index->read(); use(r->agents); }      // released at the end of scope
//   { auto w = co_await index->write(); w->version = "2"; }
//   co_await index->replace(std::move(fresh_index));          // readers see old or new, whole
//
// The guards release the lock when they go; a lock wait cancelled by the caller takes nothing.
#pragma once

#include <utility>

#include "rt/sync.h"
#include "rt/task.h"

namespace rt {

template <class T> class RwLock {
public:
  class ReadGuard {
  public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

  private:
    friend class RwLock;
    ReadGuard(AsyncRwLock::ReadGuard guard, const T* value)
        : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteGuard {
  public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

  private:
    friend class RwLock;
    WriteGuard(AsyncRwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // A view is readable only while it lives: never keep one across work that waits on something
  // else.
  Task<ReadGuard> read() const {
    auto guard = co_await lock_.read();
    co_return ReadGuard(std::move(guard), &value_);
  }
  Task<WriteGuard> write() {
    auto guard = co_await lock_.write();
    co_return WriteGuard(std::move(guard), &value_);
  }
  // A copy of the whole value, taken under the read lock.
  Task<T> snapshot() const {
    auto guard = co_await lock_.read();
    co_return value_;
  }
  // Swaps in a whole new value under the write lock, after the readers before it are done.
  Task<void> replace(T value) {
    auto guard = co_await lock_.write();
    value_ = std::move(value);
  }

private:
  mutable AsyncRwLock lock_;
  T value_;
};

} // namespace rt
