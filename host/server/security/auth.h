// The authenticator in front of every service but pairing: a call must carry
// "authorization: Bearer <device token>" whose hash is a stored device-token hash, or it is
// refused with status 16 "missing or invalid device token" (one text for every refusal).
// An accepted call records the device's last-seen time (at most once every 5 s).
//
//   server::security::AuthInterceptor auth(pairing_state);
//   if (auto r = auth.call(server::security::Metadata::from(ctx->client_metadata())); !r)
//     return r.error();  // grpc::Status
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "server/security/bearer.h"

namespace server::security {

class PairingState;

inline constexpr const char* kInvalidDeviceToken = "missing or invalid device token";

class AuthInterceptor {
public:
  explicit AuthInterceptor(std::shared_ptr<PairingState> pairing);

  [[nodiscard]] std::expected<void, grpc::Status> call(const Metadata& metadata) const;

  // Tells `listener` the hashes of device tokens that stop being valid (the pairing state's
  // eviction), so that the calls they still hold can be ended.
  void on_revoked(std::function<void(const std::vector<std::string>& token_hashes)> listener) const;

private:
  std::shared_ptr<PairingState> pairing_;
};

} // namespace server::security
