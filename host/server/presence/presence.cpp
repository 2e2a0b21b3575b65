/*
 * Counts open calls per token hash and moves a change counter when a hash gains its first call or
 * loses its last. PresenceLayer::enter hashes the bearer token and calls begin, which hands back a
 * guard; destroying or overwriting that guard leads to end. The map is guarded by a mutex, and the
 * counter is moved only after the mutex is released.
 */
#include "server/presence/presence.h"

#include "server/security/hex.h"

namespace server::presence {

PresenceGuard::PresenceGuard(std::shared_ptr<ConnectionTracker> tracker, std::string token_hash)
    : tracker_(std::move(tracker)), token_hash_(std::move(token_hash)) {}

PresenceGuard::PresenceGuard(PresenceGuard&& other) noexcept
    : tracker_(std::move(other.tracker_)), token_hash_(std::move(other.token_hash_)) {}

PresenceGuard& PresenceGuard::operator=(PresenceGuard&& other) noexcept {
  if (this != &other) {
    // The call held so far is counted out before the new one is taken over. Without the
    // self-check, a guard assigned to itself would end its own call.
    release();
    tracker_ = std::move(other.tracker_);
    token_hash_ = std::move(other.token_hash_);
  }
  return *this;
}

PresenceGuard::~PresenceGuard() {
  release();
}

void PresenceGuard::release() {
  // Moving the pointer out leaves tracker_ null, so a second release, or one on a moved-from
  // guard, does nothing.
  if (auto tracker = std::move(tracker_)) {
    tracker->end(token_hash_);
  }
}

ConnectionTracker::ConnectionTracker(
    std::pair<rt::WatchSender<std::uint64_t>, ChangeReceiver> changes)
    : changes_(std::move(changes.first)), keep_alive_(std::move(changes.second)) {}

std::shared_ptr<ConnectionTracker> ConnectionTracker::create() {
  return std::make_shared<ConnectionTracker>(rt::Watch<std::uint64_t>::create(0));
}

PresenceGuard ConnectionTracker::begin(std::string token_hash) {
  bool came_online = false;
  {
    std::lock_guard lock(mutex_);
    // A hash not yet in the map gets an entry with count 0, which is how the first call is
    // recognised.
    auto& count = counts_[token_hash];
    came_online = count == 0;
    ++count;
  }
  // The map has changed before the counter moves, so a receiver woken by it does not read the
  // state from before the change.
  if (came_online) {
    bump();
  }
  // shared_from_this requires that a shared_ptr owns the tracker, as create() arranges.
  return PresenceGuard(shared_from_this(), std::move(token_hash));
}

void ConnectionTracker::end(const std::string& token_hash) {
  bool went_offline = false;
  {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(token_hash);
    if (it == counts_.end()) {
      return;
    }
    if (it->second > 1) {
      --it->second;
    } else {
      // Dropping the entry keeps the map bounded by the calls open now, however many distinct
      // (possibly refused) tokens have been presented.
      counts_.erase(it);
      went_offline = true;
    }
  }
  if (went_offline) {
    bump();
  }
}

bool ConnectionTracker::is_online(std::string_view token_hash) const {
  std::lock_guard lock(mutex_);
  return counts_.find(token_hash) != counts_.end();
}

std::size_t ConnectionTracker::online_count() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

void ConnectionTracker::bump() {
  changes_.send_modify([](std::uint64_t& value) { ++value; });
}

ChangeReceiver ConnectionTracker::subscribe() const {
  return changes_.subscribe();
}

std::uint64_t ConnectionTracker::changes() const {
  return keep_alive_.borrow();
}

std::optional<std::string> bearer_token_hash(const security::Metadata& metadata) {
  if (auto token = security::bearer_token(metadata)) {
    return security::token_hash(*token);
  }
  return std::nullopt;
}

PresenceLayer::PresenceLayer(std::shared_ptr<ConnectionTracker> tracker)
    : tracker_(std::move(tracker)) {}

std::optional<PresenceGuard> PresenceLayer::enter(const security::Metadata& metadata) const {
  auto hash = bearer_token_hash(metadata);
  if (!hash) {
    return std::nullopt;
  }
  return tracker_->begin(std::move(*hash));
}

} // namespace server::presence
