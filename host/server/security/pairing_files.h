// The two pairing files of the data folder and their JSON forms.
//
// pairing.json:       {"token": ..., "expires_at": <unix s>, "demo": <bool>}
// device_tokens.json: {"tokens": [{"token_hash": ..., "device_name": ..., "issued_at": <unix s>}]}
//
// Both are written pretty (two-space indent, no final newline), with mode 0600 from creation and
// replaced atomically, and read strictly (every key required, unknown keys skipped, repeated keys
// and trailing text refused).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/security/error.h"

namespace server::security {

struct StoredPairing {
  std::string token;
  std::uint64_t expires_at = 0; // Unix seconds
  bool demo = false;

  bool operator==(const StoredPairing&) const = default;
};

struct StoredDeviceToken {
  std::string token_hash;
  std::string device_name;
  std::uint64_t issued_at = 0; // Unix seconds

  bool operator==(const StoredDeviceToken&) const = default;
};

struct StoredDeviceTokens {
  std::vector<StoredDeviceToken> tokens; // oldest first

  bool operator==(const StoredDeviceTokens&) const = default;
};

[[nodiscard]] std::string to_json(const StoredPairing& pairing);
[[nodiscard]] std::string to_json(const StoredDeviceTokens& tokens);
// The reader's message on failure.
[[nodiscard]] std::expected<StoredPairing, std::string> parse_stored_pairing(std::string_view text);
[[nodiscard]] std::expected<StoredDeviceTokens, std::string>
parse_stored_device_tokens(std::string_view text);

[[nodiscard]] std::filesystem::path pairing_file_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path device_tokens_path(const std::filesystem::path& data_dir);

// Writes pairing.json in `data_dir` (created when missing).
[[nodiscard]] std::expected<void, SecurityError>
persist_pairing_token(const std::filesystem::path& data_dir, std::string_view token,
                      std::chrono::system_clock::time_point expires_at, bool demo);

// Writes device_tokens.json (its folder created when missing).
[[nodiscard]] std::expected<void, SecurityError>
persist_device_tokens(const std::filesystem::path& path, const StoredDeviceTokens& tokens);

// The stored device tokens in file order; a missing file is an empty list, an unreadable or
// invalid one is an empty list and a warning. Never fails.
[[nodiscard]] std::vector<StoredDeviceToken> load_device_tokens(const std::filesystem::path& path);

} // namespace server::security
