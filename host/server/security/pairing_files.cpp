/*
 * Converts the pairing structs to and from JSON and moves them to and from disk. Writing goes from
 * struct through to_json to an atomic private write, and reading goes from file text through the
 * strict parser to a struct. The persist functions return their errors, whereas load_device_tokens
 * logs a failure and carries on with an empty list.
 */
#include "server/security/pairing_files.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "server/security/detail/files.h"
#include "server/security/detail/strict_json.h"
#include "server/security/log_target.h"
#include "util/files.h"
#include "util/time.h"
#include "util/try.h"

namespace server::security {

namespace {

std::string dump_pretty(const nlohmann::ordered_json& doc) {
  // Names come from clients; a name that is not UTF-8 is written with U+FFFD rather than lost.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string to_json(const StoredPairing& pairing) {
  // ordered_json keeps insertion order, so the keys reach the file in the order assigned here;
  // plain json would sort them.
  nlohmann::ordered_json doc;
  doc["token"] = pairing.token;
  doc["expires_at"] = pairing.expires_at;
  doc["demo"] = pairing.demo;
  return dump_pretty(doc);
}

std::string to_json(const StoredDeviceTokens& tokens) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& t : tokens.tokens) {
    nlohmann::ordered_json item;
    item["token_hash"] = t.token_hash;
    item["device_name"] = t.device_name;
    item["issued_at"] = t.issued_at;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["tokens"] = std::move(list);
  return dump_pretty(doc);
}

std::expected<StoredPairing, std::string> parse_stored_pairing(std::string_view text) {
  const auto doc = TRY(detail::parse_strict(text));
  // Named locals, not TRY inside the braces: leaving a half-built aggregate from a statement
  // expression is not something to rely on.
  auto token = TRY(detail::string_member(doc, "token"));
  const auto expires_at = TRY(detail::u64_member(doc, "expires_at"));
  const auto demo = TRY(detail::bool_member(doc, "demo"));
  return StoredPairing{.token = std::move(token), .expires_at = expires_at, .demo = demo};
}

std::expected<StoredDeviceTokens, std::string> parse_stored_device_tokens(std::string_view text) {
  const auto doc = TRY(detail::parse_strict(text));
  // The pointer refers into doc, which must stay alive until the loop below is done.
  const nlohmann::json* list = TRY(detail::member(doc, "tokens"));
  if (!list->is_array()) {
    return std::unexpected(std::string("invalid type for \"tokens\": expected an array"));
  }
  StoredDeviceTokens out;
  // One bad entry fails the whole parse; a partly filled list is not returned.
  for (const auto& item : *list) {
    auto hash = TRY(detail::string_member(item, "token_hash"));
    auto name = TRY(detail::string_member(item, "device_name"));
    const auto issued = TRY(detail::u64_member(item, "issued_at"));
    out.tokens.push_back(
        {.token_hash = std::move(hash), .device_name = std::move(name), .issued_at = issued});
  }
  return out;
}

std::filesystem::path pairing_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "pairing.json";
}

std::filesystem::path device_tokens_path(const std::filesystem::path& data_dir) {
  return data_dir / "device_tokens.json";
}

std::expected<void, SecurityError>
persist_pairing_token(const std::filesystem::path& data_dir, std::string_view token,
                      std::chrono::system_clock::time_point expires_at, bool demo) {
  // The folder has to exist before the file can be written into it. Each step returns its error at
  // once, so keep_private runs only on a file that was written.
  TRY(util::create_private_dirs(data_dir));
  const StoredPairing stored{
      .token = std::string(token), .expires_at = util::unix_seconds(expires_at), .demo = demo};
  const auto path = pairing_file_path(data_dir);
  TRY(util::write_private_file_atomic(path, to_json(stored)));
  TRY(detail::keep_private(path));
  return {};
}

std::expected<void, SecurityError> persist_device_tokens(const std::filesystem::path& path,
                                                         const StoredDeviceTokens& tokens) {
  TRY(util::create_private_dirs(path.parent_path()));
  TRY(util::write_private_file_atomic(path, to_json(tokens)));
  TRY(detail::keep_private(path));
  return {};
}

std::vector<StoredDeviceToken> load_device_tokens(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload returns false on failure instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    return {};
  }
  auto text = util::read_file(path);
  // Read and parse failures are both turned into text here and meet in the one warning below.
  // SecurityError serves only for its wording, as this function returns no error.
  std::string error;
  if (!text) {
    error = SecurityError::io(text.error()).to_string();
  } else if (auto parsed = parse_stored_device_tokens(*text); !parsed) {
    error = SecurityError::json(parsed.error()).to_string();
  } else {
    LOG_INFO(kTarget, "loaded paired device tokens", {{"devices", parsed->tokens.size()}});
    return std::move(parsed->tokens);
  }
  LOG_WARN(kTarget, "failed to load device tokens; devices must re-pair",
           {{"path", logging::display(path)}, {"error", logging::display(error)}});
  // An empty list lets start-up go on. The file on disk stays untouched until
  // persist_device_tokens next replaces it.
  return {};
}

} // namespace server::security
