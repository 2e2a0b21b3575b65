// The replay log of a session's events: the last 128 events with their gap-free numbers, as many
// of them as fit in a byte bound (the latest is always kept), and the answer to "give me
// everything from number F on" (`SessionEventBacklog`).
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
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "acp/protocol/byte_budget.h"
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
  // What the kept events may weigh (acp::session::payload_bytes). Real events are a few hundred
  // bytes, an option list a few KiB; a client that missed more than this rebuilds its state from
  // the session, as it does past 128 events. An agent's largest event (an option list at the
  // list bounds, about 3.3 MB) still fits a few times.
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  explicit SessionEventLog(std::size_t max_bytes = kMaxBytes,
                           std::shared_ptr<protocol::ByteBudget> budget = nullptr)
      : max_bytes_(max_bytes), charge_(std::move(budget)) {}

  // Numbers the event (1 for the first), keeps a copy and drops the oldest beyond the capacity
  // or the byte bound.
  std::uint64_t append(const session::SessionEvent& event);
  // The same with the event's weight worked out already.
  std::uint64_t append(const session::SessionEvent& event, std::size_t weight);
  [[nodiscard]] SessionEventBacklog backlog(std::uint64_t first_wanted) const;
  // The latest number given out; 0 before the first event.
  [[nodiscard]] std::uint64_t latest_seq() const { return next_seq_ == 0 ? 0 : next_seq_ - 1; }
  [[nodiscard]] const std::deque<NumberedSessionEvent>& entries() const { return entries_; }
  [[nodiscard]] std::size_t held_bytes() const { return charge_.bytes(); }

private:
  std::size_t max_bytes_;
  std::deque<NumberedSessionEvent> entries_;
  std::deque<std::size_t> weights_;
  protocol::ByteCharge charge_;
  std::uint64_t next_seq_ = 0; // 0 counts as 1
};

} // namespace acp::connection
