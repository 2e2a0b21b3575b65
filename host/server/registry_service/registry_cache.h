// The copy of the last fetched registry index in the data folder (registry/registry.json), so
// agents can be listed at once after a start and without a network, and the one background
// refresh that start-up runs outside demo mode.
//
//   auto index = server::registry_service::load_cached_registry();
//   if (!index) index = server::registry_service::empty_registry_index();
//   auto shared = server::registry_service::make_shared_index(std::move(*index));
//   server::registry_service::spawn_registry_sync(executor, shared, failure);
//
// Failures here are logged (target "server") and never reported to the caller.
#pragma once

#include <filesystem>
#include <optional>

#include "registry/fetch.h"
#include "registry/index.h"
#include "rt/runtime.h"
#include "server/registry_service/shared_index.h"

namespace server::registry_service {

// The cached index, read from server::registry_cache_path(); none when it is missing or
// unreadable.
[[nodiscard]] std::optional<::registry::RegistryIndex> load_cached_registry();
[[nodiscard]] std::optional<::registry::RegistryIndex>
load_cached_registry_from(const std::filesystem::path& path);

// Version "loading" and no agents: what clients see until the first refresh succeeds.
[[nodiscard]] ::registry::RegistryIndex empty_registry_index();

// Writes the index (indented JSON) to the cache path, creating its folder. Blocking.
void write_registry_cache(const ::registry::RegistryIndex& index);
void write_registry_cache_to(const std::filesystem::path& path,
                             const ::registry::RegistryIndex& index);

// The refresh: fetch, write the cache, swap the shared index. Run once; a failed fetch changes
// nothing but `failure`, which it names (a success clears it).
rt::Task<void> registry_sync_task(SharedRegistryIndex shared, SharedFetchFailure failure,
                                  ::registry::FetchSettings fetch = {});
// Starts registry_sync_task on `executor` and returns at once; nobody needs to join it.
rt::JoinHandle<void> spawn_registry_sync(const rt::Executor& executor, SharedRegistryIndex shared,
                                         SharedFetchFailure failure,
                                         ::registry::FetchSettings fetch = {});

} // namespace server::registry_service
