// The one in-memory agent registry index the server shares: start-up, the start-up refresh, the
// registry service and the session engine. Readers always see one whole index; writers only
// swap in a whole new one.
//
//   auto shared = server::registry_service::make_shared_index(std::move(index));
//   auto copy = co_await shared->snapshot();              // under the read lock
//   {
//     auto view = co_await shared->read();                // many readers at once
//     if (const auto* a = view->find_agent("x")) { ... }
//   }                                                     // lock released here
//   co_await shared->replace(std::move(fresh));           // under the write lock
#pragma once

#include <memory>
#include <utility>

#include "registry/index.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace server::registry_service {

class RegistryIndexLock {
public:
  // The index stays readable only while the view lives; never keep a view across work that
  // waits on something else (an install, a disk check).
  class ReadView {
  public:
    ReadView(rt::AsyncRwLock::ReadGuard guard, const ::registry::RegistryIndex& index)
        : guard_(std::move(guard)), index_(&index) {}
    const ::registry::RegistryIndex& operator*() const { return *index_; }
    const ::registry::RegistryIndex* operator->() const { return index_; }

  private:
    rt::AsyncRwLock::ReadGuard guard_;
    const ::registry::RegistryIndex* index_;
  };

  explicit RegistryIndexLock(::registry::RegistryIndex index = {}) : index_(std::move(index)) {}

  [[nodiscard]] rt::Task<ReadView> read() const {
    auto guard = co_await lock_.read();
    co_return ReadView(std::move(guard), index_);
  }
  // A copy of the whole index, taken under the read lock.
  [[nodiscard]] rt::Task<::registry::RegistryIndex> snapshot() const {
    auto guard = co_await lock_.read();
    co_return index_;
  }
  // Swaps in `index` under the write lock, after the readers before it are done.
  rt::Task<void> replace(::registry::RegistryIndex index) {
    auto guard = co_await lock_.write();
    index_ = std::move(index);
  }

private:
  mutable rt::AsyncRwLock lock_;
  ::registry::RegistryIndex index_;
};

using SharedRegistryIndex = std::shared_ptr<RegistryIndexLock>;

[[nodiscard]] inline SharedRegistryIndex make_shared_index(::registry::RegistryIndex index) {
  return std::make_shared<RegistryIndexLock>(std::move(index));
}

} // namespace server::registry_service
