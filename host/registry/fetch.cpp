/*
 * Runs the blocking download as a job off the coroutine, then parses the body, mapping a failure
 * of either step to its own kind of RegistryError.
 */
#include "registry/fetch.h"

#include "log/log.h"
#include "registry/detail/http.h"
#include "util/utf8.h"

namespace registry {

rt::Task<std::expected<RegistryIndex, RegistryError>> fetch_registry(FetchSettings settings) {
  LOG_DEBUG("registry", "fetching registry index", {{"url", settings.url}});
  const detail::HttpLimits limits{.total = settings.timeout, .stall = std::nullopt};
  // The job owns copies of the address and limits, so it refers to nothing in the coroutine's
  // frame.
  auto download = [url = settings.url, limits] { return detail::http_get(url, limits); };
  auto response = co_await rt::spawn_blocking(std::move(download));
  if (!response)
    co_return std::unexpected(RegistryError::fetch(std::move(response.error())));

  auto index = RegistryIndex::from_json_str(util::utf8_lossy(response->body));
  if (!index)
    co_return std::unexpected(RegistryError::parse(std::move(index.error())));
  LOG_INFO("registry", "registry fetched",
           {{"agents", index->agents.size()}, {"version", index->version}});
  co_return std::move(*index);
}

} // namespace registry
