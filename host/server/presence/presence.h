// Presence: which paired devices have a call open right now. Every call that carries a bearer
// token is counted under the token's hash from its start until its response is gone (streams
// included); a change counter moves each time a hash comes online (first open call) or goes
// offline (last call ended), and device-list streams wait on it.
//
//   auto tracker = server::presence::ConnectionTracker::create();
//   server::presence::PresenceLayer layer(tracker);
//   auto guard = layer.enter(metadata);  // keep it for as long as the call lives
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/watch.h"
#include "server/security/bearer.h"

namespace server::presence {

class ConnectionTracker;

// One counted call; releasing it (destruction) counts the call out.
class PresenceGuard {
public:
  PresenceGuard(std::shared_ptr<ConnectionTracker> tracker, std::string token_hash);
  PresenceGuard(PresenceGuard&& other) noexcept;
  PresenceGuard& operator=(PresenceGuard&& other) noexcept;
  PresenceGuard(const PresenceGuard&) = delete;
  PresenceGuard& operator=(const PresenceGuard&) = delete;
  ~PresenceGuard();

  [[nodiscard]] const std::string& token_hash() const { return token_hash_; }

private:
  void release();

  std::shared_ptr<ConnectionTracker> tracker_;
  std::string token_hash_;
};

using ChangeReceiver = rt::WatchReceiver<std::uint64_t>;

class ConnectionTracker : public std::enable_shared_from_this<ConnectionTracker> {
public:
  [[nodiscard]] static std::shared_ptr<ConnectionTracker> create();

  [[nodiscard]] PresenceGuard begin(std::string token_hash);
  void end(const std::string& token_hash);
  [[nodiscard]] bool is_online(std::string_view token_hash) const;
  // How many token hashes have an open call.
  [[nodiscard]] std::size_t online_count() const;

  // A receiver of the change counter on which the present value counts as seen.
  [[nodiscard]] ChangeReceiver subscribe() const;
  [[nodiscard]] std::uint64_t changes() const;

  // Use create(); public only for make_shared.
  explicit ConnectionTracker(std::pair<rt::WatchSender<std::uint64_t>, ChangeReceiver> changes);

private:
  void bump();

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_; // present only while count >= 1
  rt::WatchSender<std::uint64_t> changes_;
  ChangeReceiver keep_alive_;
};

// The token hash of a call's "authorization" value, read as the authenticator reads it.
[[nodiscard]] std::optional<std::string> bearer_token_hash(const security::Metadata& metadata);

// Wraps every call of every service (pairing included, and calls the authenticator will refuse):
// `enter` gives the guard the call must hold until its response is gone; nothing for a call
// without a bearer token.
class PresenceLayer {
public:
  explicit PresenceLayer(std::shared_ptr<ConnectionTracker> tracker);

  [[nodiscard]] std::optional<PresenceGuard> enter(const security::Metadata& metadata) const;
  [[nodiscard]] const std::shared_ptr<ConnectionTracker>& tracker() const { return tracker_; }

private:
  std::shared_ptr<ConnectionTracker> tracker_;
};

} // namespace server::presence
