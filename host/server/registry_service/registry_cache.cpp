/*
 * Keeps a copy of the agent registry index on disk and refreshes it from the network. Loading
 * turns a file into an index or into nothing, and writing turns an index into JSON text and then
 * into a file; both report a failure only in the log. registry_sync_task ties this to the shared
 * state: it fetches, records or clears the failure text, writes the file on the blocking pool and
 * only then swaps the shared index.
 */
#include "server/registry_service/registry_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "log/log.h"
#include "server/error/error.h"
#include "server/paths/paths.h"
#include "util/files.h"

namespace server::registry_service {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCacheTarget = "server";

void warn_write(const fs::path& path, const ServerError& error) {
  LOG_WARN(kCacheTarget, "failed to write agent registry cache",
           {{"path", logging::display(path)}, {"error", logging::display(error.to_string())}});
}

void warn_load(const fs::path& path, const std::string& error) {
  LOG_WARN(kCacheTarget, "failed to load cached agent registry",
           {{"path", logging::display(path)}, {"error", logging::display(error)}});
}

} // namespace

std::optional<::registry::RegistryIndex> load_cached_registry() {
  return load_cached_registry_from(registry_cache_path());
}

std::optional<::registry::RegistryIndex> load_cached_registry_from(const fs::path& path) {
  // The stat comes first so that a missing file, normal on a first start, returns without the
  // warning that a failed read gives.
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0)
    return std::nullopt; // no cache yet: nothing to say
  auto bytes = util::read_file(path);
  if (!bytes) {
    warn_load(path, bytes.error().message());
    return std::nullopt;
  }
  // Text that does not parse ends like an unreadable file: a warning and no index, so the caller
  // needs a fallback of its own.
  auto index = ::registry::RegistryIndex::from_json_slice(*bytes);
  if (!index) {
    warn_load(path, index.error().to_string());
    return std::nullopt;
  }
  LOG_INFO(kCacheTarget, "loaded cached agent registry",
           {{"path", logging::display(path)},
            {"agents", index->agents.size()},
            {"version", index->version}});
  return std::move(*index);
}

::registry::RegistryIndex empty_registry_index() {
  return ::registry::RegistryIndex{.version = "loading", .agents = {}};
}

void write_registry_cache(const ::registry::RegistryIndex& index) {
  write_registry_cache_to(registry_cache_path(), index);
}

void write_registry_cache_to(const fs::path& path, const ::registry::RegistryIndex& index) {
  std::error_code ec;
  // A bare file name has no parent, so there is no folder to create; a folder that already exists
  // is no error.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      warn_write(path, ServerError::io(ec));
      return;
    }
  }
  // The text is built before the file is opened, because opening truncates it: an index that
  // cannot be serialised leaves the earlier cache as it was.
  std::string text;
  try {
    text = index.to_json_pretty();
  } catch (const std::exception& e) {
    warn_write(path, ServerError::json(e.what()));
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    // An error code of 0 would mean success, so EIO stands in when errno was not set.
    const int err = errno;
    warn_write(path, ServerError::io(std::error_code(err ? err : EIO, std::generic_category())));
    return;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a full disk may show up only here. The stream remembers a
  // failure of either write or close for the one check below.
  out.close();
  if (!out)
    warn_write(path, ServerError::io(std::make_error_code(std::errc::io_error)));
}

rt::Task<void> registry_sync_task(SharedRegistryIndex shared, SharedFetchFailure failure,
                                  ::registry::FetchSettings fetch) {
  LOG_INFO(kCacheTarget, "fetching agent registry");
  auto index = co_await ::registry::fetch_registry(std::move(fetch));
  if (!index) {
    const std::string text = index.error().to_string();
    LOG_ERROR(kCacheTarget, "failed to fetch registry", {{"error", logging::display(text)}});
    failure->set(text);
    co_return;
  }
  failure->set(std::nullopt);
  // The job borrows index, so it has to be awaited before index is moved into the shared lock.
  auto write = [&index] { write_registry_cache(*index); };
  co_await rt::spawn_blocking(std::move(write));
  // Read before the move below takes the contents away.
  const auto agents = index->agents.size();
  const std::string version = index->version;
  co_await shared->replace(std::move(*index));
  LOG_INFO(kCacheTarget, "registry loaded", {{"agents", agents}, {"version", version}});
}

rt::JoinHandle<void> spawn_registry_sync(const rt::Executor& executor, SharedRegistryIndex shared,
                                         SharedFetchFailure failure,
                                         ::registry::FetchSettings fetch) {
  return rt::spawn(executor,
                   registry_sync_task(std::move(shared), std::move(failure), std::move(fetch)));
}

} // namespace server::registry_service
