/*
 * Decides under a lock whether an event may be logged: with a 60 s period, events at 0, 10 and 61
 * s return 0, nothing and 1.
 */
#include "server/pairing/log_throttle.h"

namespace server::pairing {

std::optional<std::uint64_t> LogThrottle::pass(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now >= *last_ && now - *last_ < period_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_back_, 0);
}

} // namespace server::pairing
