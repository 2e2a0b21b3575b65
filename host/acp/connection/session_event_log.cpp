/*
 * Numbers session events from 1, keeps the latest within a count and a weight bound, and answers
 * replay requests; entries_ and weights_ grow and shrink together, and the charge is the sum of
 * the weights.
 */
#include "acp/connection/session_event_log.h"

#include "acp/session/sizes.h"

namespace acp::connection {

std::uint64_t SessionEventLog::append(const session::SessionEvent& event) {
  return append(event, session::payload_bytes(event));
}

std::uint64_t SessionEventLog::append(const session::SessionEvent& event, std::size_t weight) {
  std::uint64_t seq = next_seq_ == 0 ? 1 : next_seq_;
  next_seq_ = seq + 1;
  entries_.emplace_back(seq, event);
  weights_.push_back(sizeof(NumberedSessionEvent) + weight);
  std::size_t held = charge_.bytes() + weights_.back();
  while (entries_.size() > kCapacity || (held > max_bytes_ && entries_.size() > 1)) {
    held -= weights_.front();
    weights_.pop_front();
    entries_.pop_front();
  }
  charge_.set(held);
  return seq;
}

SessionEventBacklog SessionEventLog::backlog(std::uint64_t first_wanted) const {
  const std::uint64_t next = next_seq_ == 0 ? 1 : next_seq_;
  // Numbers have no gaps, so the oldest held follows from the count: with 130 given out and 128
  // held, next is 131 and oldest 3. Asking from 131 gives an empty list, from 2 or 132
  // Unavailable{130}.
  const std::uint64_t oldest = next - entries_.size();
  if (first_wanted >= 1 && first_wanted <= next && first_wanted >= oldest) {
    SessionEventBacklog::Events events;
    events.events.reserve(next - first_wanted);
    for (const auto& entry : entries_)
      if (entry.first >= first_wanted)
        events.events.push_back(entry);
    return {std::move(events)};
  }
  return {SessionEventBacklog::Unavailable{latest_seq()}};
}

} // namespace acp::connection
