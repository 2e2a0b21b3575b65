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
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "registry/index.h"
#include "rt/rw_lock.h"
#include "rt/task.h"

namespace server::registry_service {

using RegistryIndexLock = rt::RwLock<::registry::RegistryIndex>;

using SharedRegistryIndex = std::shared_ptr<RegistryIndexLock>;

// Why the last refresh of the index from the network failed, until one succeeds: an empty list
// then says why it is empty (offline, say) instead of looking like a registry with no agents.
class RegistryFetchFailure {
public:
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  [[nodiscard]] std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

using SharedFetchFailure = std::shared_ptr<RegistryFetchFailure>;

[[nodiscard]] inline SharedRegistryIndex make_shared_index(::registry::RegistryIndex index) {
  return std::make_shared<RegistryIndexLock>(std::move(index));
}

} // namespace server::registry_service
