// The host's identity at the relay: an Ed25519 key kept as its 32-byte seed in `relay_key`, and
// the host id derived from its public key.
//
//   auto key = load_or_create_key(server::varo_dir() / "relay_key");  // expected<SigningKey, ...>
//   auto id = host_id_for_pubkey(key->public_key());                  // 26 chars of a-z, 2-7
//   auto sig = key->sign(message);                                    // 64 bytes
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/relay_client/error.h"

struct evp_pkey_st;

namespace server::relay_client {

inline constexpr std::size_t kSeedSize = 32;

class SigningKey {
public:
  // Fails unless `seed` holds exactly 32 bytes.
  [[nodiscard]] static std::expected<SigningKey, RelayError> from_seed(std::string_view seed);

  // The 32 raw public-key bytes.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

  // The 64-byte Ed25519 signature of `message`.
  [[nodiscard]] std::string sign(std::string_view message) const;

private:
  SigningKey(std::shared_ptr<evp_pkey_st> key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  // Immutable once made, so copies share it.
  std::shared_ptr<evp_pkey_st> key_;
  std::string public_key_;
};

// SHA-256 of the public key, its first 16 bytes in unpadded RFC 4648 base32, lower-cased.
[[nodiscard]] std::string host_id_for_pubkey(std::string_view public_key);

// Loads the seed from `path`, or creates it when (and only when) the file does not exist: a new
// random seed, written to a file made with mode 0600 that did not exist before. Any other
// failure to look at or read the file is an error and leaves the file as it is, so that a
// passing fault never costs the host its identity at the relay. A loaded file gets mode 0600.
[[nodiscard]] std::expected<SigningKey, RelayError>
load_or_create_key(const std::filesystem::path& path);

} // namespace server::relay_client
