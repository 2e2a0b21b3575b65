/*
 * Callers wait in a list, and one condition variable wakes them all whenever the state changes;
 * each then rechecks whether it is at the front and may start. A caller leaves the queue as it
 * starts and is counted in readers_ or writer_ until its Turn is destroyed, which calls end.
 */
#include "server/db/turns.h"

#include <utility>

namespace server::db {

Turns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), writes_(other.writes_) {}

Turns::Turn::~Turn() {
  if (turns_ != nullptr) {
    turns_->end(writes_);
  }
}

std::size_t Turns::waiting_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool Turns::front_may_start_locked() const {
  if (queue_.empty() || writer_) {
    return false;
  }
  return !queue_.front().writes || readers_ == 0;
}

std::optional<Turns::Turn> Turns::take(bool writes, Deadline deadline) {
  std::unique_lock lock(mutex_);
  queue_.push_back(Waiter{writes});
  // A list iterator stays valid while other callers join or leave, so it identifies this one
  // throughout the wait.
  auto self = std::prev(queue_.end());
  // The condition is tested before the clock, so a deadline already past still yields a turn that
  // is free.
  bool started = changed_.wait_until(
      lock, deadline, [&] { return self == queue_.begin() && front_may_start_locked(); });
  queue_.erase(self);
  if (!started) {
    // Leaving may put a caller that can start at the front.
    changed_.notify_all();
    return std::nullopt;
  }
  if (writes) {
    writer_ = true;
  } else {
    ++readers_;
    // A reader right behind may start beside this one.
    changed_.notify_all();
  }
  return Turn(this, writes);
}

std::optional<Turns::Turn> Turns::try_read() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || writer_) {
    return std::nullopt;
  }
  ++readers_;
  return Turn(this, false);
}

void Turns::end(bool writes) {
  {
    std::lock_guard lock(mutex_);
    if (writes) {
      writer_ = false;
    } else {
      --readers_;
    }
  }
  changed_.notify_all();
}

} // namespace server::db
