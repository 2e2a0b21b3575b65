// The pairing state: the current pairing token and its expiry, the device tokens of paired
// devices (kept only as SHA-256 hashes, at most 32, oldest evicted) and the in-memory last-seen
// times. It builds the pairing URL, rotates an expired pairing token and issues device tokens.
//
//   auto state = PairingState::prepare({.data_dir = dir, .connect_host = "192.168.1.2",
//                                       .port = 50051, .fingerprint = fp});
//   (*state)->pair_url();  // "varo://pair?host=192.168.1.2&port=50051&..."
//   auto device_token = (*state)->issue_device_token(pairing_token, "phone");
//
// Three reader-writer locks (pairing, device tokens, last seen) are each held only to copy,
// compare or replace values, never across a file write. Writes of device_tokens.json take a
// lock of their own so that concurrent pairings land on disk newest last.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/relay_client/relay_pair_info.h"
#include "server/security/bearer.h"
#include "server/security/error.h"
#include "server/security/pairing_files.h"

namespace server::security {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds kPairingTokenLifetime{600};
inline constexpr std::chrono::seconds kDemoPairingTokenLifetime{2'592'000};
inline constexpr std::size_t kMaxDeviceTokens = 32;

// A new pairing or device token: two random version-4 UUIDs in simple form, joined
// (64 lower-case hex digits).
[[nodiscard]] std::string generate_token();

// Percent-escapes every byte except ASCII letters, digits and "-._~" (upper-case hex).
[[nodiscard]] std::string query_escape(std::string_view value);

// One paired device as the device list shows it.
struct DeviceEntry {
  std::string device_name;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  bool current = false;
  bool online = false;

  bool operator==(const DeviceEntry&) const = default;
};

struct PairingOptions {
  std::filesystem::path data_dir;
  std::string connect_host;
  std::uint16_t port = 0;
  std::string fingerprint;
  bool demo = false;
  std::optional<relay_client::RelayPairInfo> relay;
  SystemClock clock; // system_clock::now when empty
};

class PairingState {
public:
  // Loads or creates the pairing token (pairing.json) and loads the device tokens.
  [[nodiscard]] static std::expected<std::shared_ptr<PairingState>, SecurityError>
  prepare(PairingOptions options);

  [[nodiscard]] std::string pair_url() const;
  [[nodiscard]] std::chrono::system_clock::time_point pair_expires_at() const;

  // Replaces the pairing token when it has expired, or would within `margin` (a caller that
  // checks periodically passes its period, so the published token never lapses between two
  // checks); the new pairing URL when it did.
  std::optional<std::string> rotate_if_expired(std::chrono::seconds margin = {});

  // A new device token for a holder of the current pairing token, or why not.
  [[nodiscard]] std::expected<std::string, AuthError>
  issue_device_token(std::string_view pairing_token, std::string_view device_name);

  // Whether a token hash has a call open now: presence tracking's answer
  // (server::presence::ConnectionTracker::is_online), which sits above this module.
  using OnlineCheck = std::function<bool(std::string_view token_hash)>;

  // The paired devices, oldest first; "current" marks the token that `metadata` carries.
  [[nodiscard]] std::vector<DeviceEntry> list_devices(const Metadata& metadata,
                                                      const OnlineCheck& is_online) const;

  // For the authenticator.
  [[nodiscard]] bool has_device_token_hash(std::string_view token_hash) const;
  // Called, outside every lock of this state, with the hashes of device tokens that stopped
  // being valid (evicted by the cap), after they stopped; the calls they still hold must end.
  using RevokedListener = std::function<void(const std::vector<std::string>& token_hashes)>;
  void on_revoked(RevokedListener listener);
  // Records `now` as the hash's last-seen time unless the recorded one is at most 4 s old.
  void touch_last_seen(const std::string& token_hash, std::uint64_t now_unix_seconds);

  [[nodiscard]] std::chrono::system_clock::time_point now() const;
  [[nodiscard]] const std::filesystem::path& device_tokens_file() const {
    return device_tokens_path_;
  }
  [[nodiscard]] bool demo() const { return demo_; }

  struct Current {
    std::string token;
    std::chrono::system_clock::time_point expires_at;
  };
  PairingState(PairingOptions options, Current current, std::vector<StoredDeviceToken> tokens);

private:
  [[nodiscard]] std::chrono::seconds lifetime() const;
  void persist_tokens(StoredDeviceTokens snapshot, std::uint64_t generation);

  const std::filesystem::path data_dir_;
  const std::filesystem::path device_tokens_path_;
  const std::string connect_host_;
  const std::string fingerprint_;
  const std::optional<relay_client::RelayPairInfo> relay_;
  const std::uint16_t port_;
  const bool demo_;
  const SystemClock clock_;

  mutable std::shared_mutex pairing_lock_;
  Current current_;

  mutable std::shared_mutex token_lock_;
  std::vector<StoredDeviceToken> tokens_;
  std::uint64_t tokens_generation_ = 0; // bumped with every change of tokens_

  mutable std::shared_mutex last_seen_lock_;
  std::map<std::string, std::uint64_t, std::less<>> last_seen_;

  // Serialises writes of device_tokens.json so that an older snapshot never overwrites a newer
  // one (a pairing racing another would otherwise lose a device on disk).
  std::mutex persist_lock_;
  std::uint64_t persisted_generation_ = 0;

  std::mutex listeners_lock_;
  std::vector<RevokedListener> revoked_listeners_;
};

} // namespace server::security
