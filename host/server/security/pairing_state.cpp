/*
 * Keeps the pairing token and the paired devices' token hashes at run time. prepare reuses or
 * creates the pairing token, loads the hashes and builds the shared object. After that pair_url
 * publishes the token, rotate_if_expired replaces it, and issue_device_token trades it for a
 * device token. Changes happen in memory under a short lock, and files are written with that lock
 * released.
 */
#include "server/security/pairing_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "server/security/detail/files.h"
#include "server/security/hex.h"
#include "server/security/log_target.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/time.h"
#include "util/try.h"

namespace server::security {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Dropping the four hyphens from the 36-character form leaves 32 hex digits.
std::string simple_uuid() {
  auto id = util::uuid_v4();
  std::erase(id, '-');
  return id;
}

// The stored expiry as a time point; nothing when it does not fit one (such a token is treated
// as expired rather than as living forever).
std::optional<TimePoint> expiry_from_unix(std::uint64_t seconds) {
  // With a 64-bit nanosecond clock this is 9,223,372,036 s, and the conversion below would
  // overflow beyond it. The comparison is done unsigned, so a huge stored value cannot turn
  // negative and pass.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  if (seconds >= static_cast<std::uint64_t>(kMax.count())) {
    return std::nullopt;
  }
  return TimePoint{} + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::chrono::seconds lifetime_for(bool demo) {
  return demo ? kDemoPairingTokenLifetime : kPairingTokenLifetime;
}

} // namespace

// A version-4 UUID has 122 random bits, so the 64 digits carry 244.
std::string generate_token() {
  return simple_uuid() + simple_uuid();
}

std::string query_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // As a signed char, a byte above 0x7F would be negative and print wrongly. For example, the
    // UTF-8 bytes C3 A9 become "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// data_dir is copied, not moved, because the next member's initialiser reads it again. An empty
// clock is replaced here too, since this constructor is public and can be called without prepare.
PairingState::PairingState(PairingOptions options, Current current,
                           std::vector<StoredDeviceToken> tokens)
    : data_dir_(options.data_dir), device_tokens_path_(device_tokens_path(options.data_dir)),
      connect_host_(std::move(options.connect_host)), fingerprint_(std::move(options.fingerprint)),
      relay_(std::move(options.relay)), port_(options.port), demo_(options.demo),
      clock_(options.clock ? std::move(options.clock)
                           : SystemClock(&std::chrono::system_clock::now)),
      current_(std::move(current)), tokens_(std::move(tokens)) {}

std::expected<std::shared_ptr<PairingState>, SecurityError>
PairingState::prepare(PairingOptions options) {
  if (!options.clock) {
    options.clock = &std::chrono::system_clock::now;
  }
  const auto now = options.clock();
  const auto pairing_path = pairing_file_path(options.data_dir);

  std::optional<Current> current;
  std::error_code ec;
  if (std::filesystem::exists(pairing_path, ec)) {
    // An unreadable or malformed pairing.json makes prepare fail, unlike a bad device token file,
    // which only costs the stored pairings.
    const auto text = TRY(util::read_file(pairing_path));
    auto stored = parse_stored_pairing(text);
    if (!stored) {
      return std::unexpected(SecurityError::json(stored.error()));
    }
    const auto expiry = expiry_from_unix(stored->expires_at);
    // The stored token is reused only if it was made for the same mode, as demo tokens live
    // 2,592,000 s (30 days) and others 600 s. One that expires exactly now is replaced.
    if (stored->demo == options.demo && expiry && now < *expiry) {
      TRY(detail::keep_private(pairing_path));
      current = Current{.token = std::move(stored->token), .expires_at = *expiry};
    }
  }
  if (!current) {
    current = Current{.token = generate_token(), .expires_at = now + lifetime_for(options.demo)};
    TRY(persist_pairing_token(options.data_dir, current->token, current->expires_at, options.demo));
  }

  auto tokens = load_device_tokens(device_tokens_path(options.data_dir));
  return std::make_shared<PairingState>(std::move(options), std::move(*current), std::move(tokens));
}

std::chrono::system_clock::time_point PairingState::now() const {
  return clock_();
}

std::chrono::seconds PairingState::lifetime() const {
  return lifetime_for(demo_);
}

std::string PairingState::pair_url() const {
  // Token and expiry are copied together so that the URL never mixes two pairings; the formatting
  // then needs no lock.
  Current current;
  {
    std::shared_lock lock(pairing_lock_);
    current = current_;
  }
  auto url = fmt::format("varo://pair?host={}&port={}&authority={}&fingerprint={}&token={}"
                         "&expires={}",
                         query_escape(connect_host_), port_, query_escape("varo.local"),
                         query_escape(fingerprint_), query_escape(current.token),
                         util::unix_seconds(current.expires_at));
  if (relay_) {
    url += fmt::format("&relay={}&host_id={}", query_escape(relay_->relay),
                       query_escape(relay_->host_id));
  }
  return url;
}

std::chrono::system_clock::time_point PairingState::pair_expires_at() const {
  std::shared_lock lock(pairing_lock_);
  return current_.expires_at;
}

std::optional<std::string> PairingState::rotate_if_expired(std::chrono::seconds margin) {
  {
    std::shared_lock lock(pairing_lock_);
    // With a margin of 60 s, a token with 45 s left is rotated and one with exactly 60 s left is
    // kept.
    if (!(current_.expires_at < clock_() + margin)) {
      return std::nullopt;
    }
  }
  Current next{.token = generate_token(), .expires_at = clock_() + lifetime()};
  // A failed write is only logged: the new token still takes effect in memory below.
  if (auto r = persist_pairing_token(data_dir_, next.token, next.expires_at, demo_); !r) {
    LOG_WARN(kTarget, "failed to persist rotated pairing token",
             {{"error", logging::display(r.error().to_string())}});
  }
  {
    std::unique_lock lock(pairing_lock_);
    current_ = std::move(next);
  }
  LOG_INFO(kTarget, "pairing token expired; rotated");
  // pair_url takes pairing_lock_ itself, so the exclusive lock must be released by now or this
  // would deadlock.
  return pair_url();
}

std::expected<std::string, AuthError>
PairingState::issue_device_token(std::string_view pairing_token, std::string_view device_name) {
  {
    // Expiry is tested first, so after it has passed even a wrong token is reported as expired. A
    // successful pairing leaves current_ as it is, and further devices can use the same token
    // until it expires or is rotated.
    std::shared_lock lock(pairing_lock_);
    if (current_.expires_at < clock_()) {
      return std::unexpected(AuthError(AuthError::Kind::PairingTokenExpired));
    }
    // With digests compared, where the comparison stops does not depend on how many leading
    // characters of the token match.
    if (token_hash(pairing_token) != token_hash(current_.token)) {
      return std::unexpected(AuthError(AuthError::Kind::InvalidPairingToken));
    }
  }

  auto device_token = generate_token();
  StoredDeviceTokens snapshot;
  std::uint64_t generation = 0;
  std::vector<std::string> evicted;
  {
    std::unique_lock lock(token_lock_);
    // Only the hash is stored; the plain token leaves through the return value and cannot be
    // recovered later.
    tokens_.push_back({.token_hash = token_hash(device_token),
                       .device_name = std::string(device_name),
                       .issued_at = util::unix_seconds(clock_())});
    // Usually 33 entries lose one. A loaded file is not capped, so 40 stored entries plus this one
    // lose the 9 oldest.
    if (tokens_.size() > kMaxDeviceTokens) {
      const auto end =
          tokens_.begin() + static_cast<std::ptrdiff_t>(tokens_.size() - kMaxDeviceTokens);
      for (auto it = tokens_.begin(); it != end; ++it) {
        evicted.push_back(it->token_hash);
      }
      tokens_.erase(tokens_.begin(), end);
    }
    // Snapshot and number are taken under the same lock, so a higher generation includes the
    // changes of the lower ones.
    snapshot.tokens = tokens_;
    generation = ++tokens_generation_;
  }
  if (!evicted.empty()) {
    LOG_WARN(kTarget,
             "device token cap reached; evicted oldest tokens (those devices must re-pair)",
             {{"evicted", evicted.size()}});
    // Calling a copy keeps listeners_lock_ free, so a listener may itself call on_revoked.
    std::vector<RevokedListener> listeners;
    {
      std::lock_guard lock(listeners_lock_);
      listeners = revoked_listeners_;
    }
    for (const auto& listener : listeners) {
      listener(evicted);
    }
  }
  persist_tokens(std::move(snapshot), generation);
  return device_token;
}

void PairingState::persist_tokens(StoredDeviceTokens snapshot, std::uint64_t generation) {
  std::lock_guard lock(persist_lock_);
  // If generation 6 is written before 5, the late 5 stops here and does not bring back the older
  // list.
  if (generation <= persisted_generation_) {
    return; // a newer list, which holds this change too, is already on disk
  }
  if (auto r = persist_device_tokens(device_tokens_path_, snapshot); !r) {
    LOG_WARN(kTarget, "failed to persist device tokens; paired devices will not survive restart",
             {{"path", logging::display(device_tokens_path_)},
              {"error", logging::display(r.error().to_string())}});
    // The number is not advanced, so an older snapshot still waiting for the lock may be written.
    return;
  }
  persisted_generation_ = generation;
}

std::vector<DeviceEntry> PairingState::list_devices(const Metadata& metadata,
                                                    const OnlineCheck& is_online) const {
  std::optional<std::string> caller_hash;
  if (auto token = bearer_token(metadata)) {
    caller_hash = token_hash(*token);
  }
  // Both locks are held while is_online runs, so that callback must not call methods of this state
  // that take either one.
  std::shared_lock seen_lock(last_seen_lock_);
  std::shared_lock token_lock(token_lock_);
  std::vector<DeviceEntry> out;
  out.reserve(tokens_.size());
  for (const auto& stored : tokens_) {
    DeviceEntry entry{.device_name = stored.device_name, .paired_at = stored.issued_at};
    if (auto it = last_seen_.find(stored.token_hash); it != last_seen_.end()) {
      entry.last_seen_at = it->second;
    }
    // Without a bearer token caller_hash is empty and no entry is marked current.
    entry.current = caller_hash && *caller_hash == stored.token_hash;
    entry.online = is_online(stored.token_hash);
    out.push_back(std::move(entry));
  }
  return out;
}

void PairingState::on_revoked(RevokedListener listener) {
  std::lock_guard lock(listeners_lock_);
  revoked_listeners_.push_back(std::move(listener));
}

bool PairingState::has_device_token_hash(std::string_view hash) const {
  std::shared_lock lock(token_lock_);
  return std::any_of(tokens_.begin(), tokens_.end(),
                     [&](const StoredDeviceToken& t) { return t.token_hash == hash; });
}

void PairingState::touch_last_seen(const std::string& token_hash, std::uint64_t now) {
  {
    std::shared_lock lock(last_seen_lock_);
    if (auto it = last_seen_.find(token_hash); it != last_seen_.end()) {
      // With 100 recorded, 104 is skipped and 105 stored. A clock that went back counts as age 0,
      // as the unsigned subtraction would wrap.
      const auto age = now > it->second ? now - it->second : 0;
      if (age <= 4) {
        return;
      }
    }
  }
  // The shared lock must be gone before this one is taken, since a shared_mutex cannot be
  // upgraded.
  std::unique_lock lock(last_seen_lock_);
  last_seen_[token_hash] = now;
}

} // namespace server::security
