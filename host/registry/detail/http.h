#pragma once
// One blocking HTTP GET through libcurl, for the registry fetch and the archive download.
// Each call builds its own client and releases it before returning. Only http and https are
// followed, redirects included, so an address from the registry cannot read local files.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace registry::detail {

struct HttpLimits {
  // Whole exchange: connecting, sending, the response head and the whole body.
  std::optional<std::chrono::milliseconds> total;
  // Longest stretch without a byte arriving (head or body) before the request is dropped.
  std::optional<std::chrono::milliseconds> stall;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The response whatever its status, or the client's error text.
[[nodiscard]] std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                                const HttpLimits& limits);

} // namespace registry::detail
