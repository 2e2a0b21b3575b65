/*
 * Admits a call when the hash of its bearer token is known to the shared pairing state, which
 * holds all the data used here.
 */
#include "server/security/auth.h"

#include "server/security/hex.h"
#include "server/security/pairing_state.h"
#include "util/time.h"

namespace server::security {

AuthInterceptor::AuthInterceptor(std::shared_ptr<PairingState> pairing)
    : pairing_(std::move(pairing)) {}

std::expected<void, AuthError> AuthInterceptor::call(const Metadata& metadata) const {
  auto token = bearer_token(metadata);
  if (!token) {
    return std::unexpected(AuthError(AuthError::Kind::InvalidDeviceToken));
  }
  const auto hash = token_hash(*token);
  if (!pairing_->has_device_token_hash(hash)) {
    return std::unexpected(AuthError(AuthError::Kind::InvalidDeviceToken));
  }
  // Reached only once the hash is found, so refused calls leave no last-seen time. The time comes
  // from the pairing state's own clock.
  pairing_->touch_last_seen(hash, util::unix_seconds(pairing_->now()));
  return {};
}

void AuthInterceptor::on_revoked(
    std::function<void(const std::vector<std::string>& token_hashes)> listener) const {
  pairing_->on_revoked(std::move(listener));
}

} // namespace server::security
