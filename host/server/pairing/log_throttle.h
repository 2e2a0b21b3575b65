// Keeps a repeated log line from flooding the log: the first event passes, then at most one per
// period, carrying how many were held back since the last one that passed.
//
//   server::pairing::LogThrottle throttle(std::chrono::minutes(1));
//   if (auto suppressed = throttle.pass(now))
//     LOG_WARN(kTarget, "pairing refused", {{"suppressed", *suppressed}});
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace server::pairing {

class LogThrottle {
public:
  explicit LogThrottle(std::chrono::seconds period) : period_(period) {}

  // The number of events held back since the last one that passed, when this one may be logged;
  // nothing when it is to be held back. A clock that went back lets the event pass.
  [[nodiscard]] std::optional<std::uint64_t> pass(std::chrono::system_clock::time_point now);

private:
  const std::chrono::seconds period_;
  std::mutex mutex_;
  std::optional<std::chrono::system_clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

} // namespace server::pairing
