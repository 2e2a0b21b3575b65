#pragma once
// Downloads the public agent registry index once and reads it. Keeps no state: callers decide
// what to do with the result (cache it, replace the shared index).
//
//   auto index = co_await registry::fetch_registry();
//   if (!index) LOG_WARN("server", "registry refresh failed", {{"error",
//   index.error().to_string()}});

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "registry/index.h"
#include "rt/runtime.h"

namespace registry {

inline constexpr std::string_view REGISTRY_INDEX_URL =
    "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json";

struct FetchSettings {
  std::string url = std::string(REGISTRY_INDEX_URL);
  // For the whole exchange of one fetch, body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// One GET of the index; `Fetch` for every failure up to the end of the body (the status code
// is not examined), `Parse` for a body that is not an index.
[[nodiscard]] rt::Task<std::expected<RegistryIndex, RegistryError>>
fetch_registry(FetchSettings settings = {});

} // namespace registry
