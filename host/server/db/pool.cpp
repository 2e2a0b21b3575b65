/*
 * Lends out SQLite connections through leases and bounds how many exist. `open_` counts slots,
 * which cover idle, lent and still-opening connections. A caller takes an idle connection, opens
 * one in a free slot, or queues in `waiters_` until it is handed a connection or a slot. A lease
 * gives its connection back in its destructor, so the pool must outlive its leases. `mutex_`
 * guards the counter and both queues, while connections are opened and closed outside it.
 */
#include "server/db/pool.h"

#include <utility>

namespace server::db {

using Clock = std::chrono::steady_clock;

// Emptying the source's entry leaves one owner, so the moved-from lease returns nothing when
// destroyed.
Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), entry_(std::exchange(other.entry_, std::nullopt)) {}

Pool::Lease::~Lease() {
  if (entry_) {
    pool_->release(std::move(*entry_));
  }
}

Pool::Pool(Connector connector, PoolOptions options)
    : connector_(std::move(connector)), options_(options) {
  if (options_.max_connections == 0) {
    options_.max_connections = 1;
  }
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t Pool::waiting_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool Pool::expired(const Entry& entry, Clock::time_point now) const {
  return now - entry.opened >= options_.max_lifetime ||
         now - entry.last_used >= options_.idle_timeout;
}

bool Pool::reusable(const Entry& entry, Clock::time_point now) const {
  // A handle opened while the file was write-protected would refuse writes for its whole life, so
  // it serves only the caller that opened it.
  return entry.connection.is_idle() && !entry.connection.is_read_only() &&
         now - entry.opened < options_.max_lifetime;
}

// Call with `mutex_` held. A freed slot goes to the longest waiter without touching `open_`, since
// that waiter's new connection takes over the count; the count drops when nobody is queued.
void Pool::pass_slot_locked() {
  if (!waiters_.empty()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->may_open = true;
    first->ready.notify_one();
  } else {
    --open_;
  }
}

void Pool::take_expired_locked(Clock::time_point now, std::vector<Entry>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(*it, now)) {
      out.push_back(std::move(*it));
      it = idle_.erase(it);
      pass_slot_locked();
    } else {
      ++it;
    }
  }
}

// Requires a slot already counted in `open_`. A failed open passes the slot on, or waiters could
// sit until their deadline although there is room.
std::expected<Pool::Entry, sqlite::Error> Pool::open_in_slot() {
  auto connection = connector_();
  if (!connection) {
    std::lock_guard lock(mutex_);
    pass_slot_locked();
    return std::unexpected(std::move(connection.error()));
  }
  auto now = Clock::now();
  return Entry{std::move(*connection), now, now};
}

std::expected<Pool::Lease, sqlite::Error> Pool::acquire() {
  auto now = Clock::now();
  auto deadline = now + options_.acquire_timeout;
  std::vector<Entry> expired_idle; // closed after the lock is let go
  std::optional<Entry> reused;
  {
    std::unique_lock lock(mutex_);
    take_expired_locked(now, expired_idle);
    // A newcomer is served at once only when nobody is queued, so it cannot overtake a waiter.
    if (waiters_.empty() && !idle_.empty()) {
      reused = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < options_.max_connections) {
      ++open_;
    } else {
      Waiter self;
      waiters_.push_back(&self);
      auto position = std::prev(waiters_.end());
      // The predicate filters out spurious wakeups. On a timeout nothing was handed over and
      // `self` is still queued, so its pointer must be removed before it goes out of scope.
      if (!self.ready.wait_until(lock, deadline, [&] { return self.handed || self.may_open; })) {
        waiters_.erase(position);
        return std::unexpected(sqlite::Error{0, std::string(kPoolTimedOut)});
      }
      // Whoever woke us already took us off the queue.
      reused = std::move(self.handed);
    }
  }
  expired_idle.clear();

  if (reused) {
    // A connection left mid-transaction or past its life is replaced, keeping its slot.
    if (reusable(*reused, Clock::now())) {
      return Lease(this, std::move(*reused));
    }
    reused.reset();
  }
  auto entry = open_in_slot();
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  return Lease(this, std::move(*entry));
}

std::optional<Pool::Lease> Pool::try_acquire_idle() {
  std::optional<Entry> reused;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || idle_.empty()) {
      return std::nullopt;
    }
    const auto& last = idle_.back();
    if (expired(last, Clock::now()) || !reusable(last, Clock::now())) {
      return std::nullopt; // left for acquire(), which replaces it
    }
    reused = std::move(idle_.back());
    idle_.pop_back();
  }
  return Lease(this, std::move(*reused));
}

void Pool::release(Entry entry) {
  auto now = Clock::now();
  entry.last_used = now;
  bool keep = reusable(entry, now);
  std::vector<Entry> expired_idle;
  {
    std::lock_guard lock(mutex_);
    if (!keep) {
      pass_slot_locked();
    } else if (!waiters_.empty()) {
      // The connection goes straight to the first waiter and its slot stays counted, so `open_`
      // does not change.
      Waiter* first = waiters_.front();
      waiters_.pop_front();
      first->handed = std::move(entry);
      first->ready.notify_one();
    } else {
      idle_.push_back(std::move(entry));
      take_expired_locked(now, expired_idle);
    }
  }
  // `entry` (when not kept) and expired idle connections close here, outside the lock.
}

} // namespace server::db
