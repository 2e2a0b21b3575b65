// The replay log of a session's events: the last 128 events with their gap-free numbers, and the
// answer to "give me everything from number F on" (`SessionEventBacklog`).
//
//   SessionEventLog log;
//   auto n = log.append(acp::session::TurnStarted{1});       // 1, 2, 3, ...
//   auto b = log.backlog(1);  // Events{...} or Unavailable{latest_seq}
//
// Not synchronised: the owning session guards it with a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include "acp/session/types.h"

namespace acp::connection {

using NumberedSessionEvent = std::pair<std::uint64_t, session::SessionEvent>;

// The answer to a replay request.
struct SessionEventBacklog {
  // Everything from the requested number on, ascending (possibly empty).
  struct Events {
    std::vector<NumberedSessionEvent> events;
    bool operator==(const Events&) const = default;
  };
  // The requested start lies outside what the log can answer; the caller rebuilds its state.
  struct Unavailable {
    std::uint64_t latest_seq = 0;
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<Events, Unavailable> answer;
  bool operator==(const SessionEventBacklog&) const = default;
};

class SessionEventLog {
public:
  static constexpr std::size_t kCapacity = 128;

  // Numbers the event (1 for the first), keeps a copy and drops the oldest beyond the capacity.
  std::uint64_t append(const session::SessionEvent& event);
  [[nodiscard]] SessionEventBacklog backlog(std::uint64_t first_wanted) const;
  // The latest number given out; 0 before the first event.
  [[nodiscard]] std::uint64_t latest_seq() const { return next_seq_ == 0 ? 0 : next_seq_ - 1; }
  [[nodiscard]] const std::deque<NumberedSessionEvent>& entries() const { return entries_; }

private:
  std::deque<NumberedSessionEvent> entries_;
  std::uint64_t next_seq_ = 0; // 0 counts as 1
};

} // namespace acp::connection
