// The authenticator in front of every service but pairing: a call must carry
// "authorization: Bearer <device token>" whose hash is a stored device-token hash, or it is
// refused with status 16 "missing or invalid device token" (one text for every refusal).
// An accepted call records the device's last-seen time (at most once every 5 s).
//
//   server::security::AuthInterceptor auth(pairing_state);
//   if (auto r = auth.call(server::security::Metadata::from(ctx->client_metadata())); !r)
//     return r.error();  // AuthError: "missing or invalid device token"
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/security/bearer.h"
#include "server/security/error.h"

namespace server::security {

class PairingState;

class AuthInterceptor {
public:
  explicit AuthInterceptor(std::shared_ptr<PairingState> pairing);

  [[nodiscard]] std::expected<void, AuthError> call(const Metadata& metadata) const;

  // Tells `listener` the hashes of device tokens that stop being valid (the pairing state's
  // eviction), so that the calls they still hold can be ended.
  void on_revoked(std::function<void(const std::vector<std::string>& token_hashes)> listener) const;

private:
  std::shared_ptr<PairingState> pairing_;
};

} // namespace server::security
