#include "server/pairing/pairing_server.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "server/pairing/log_throttle.h"
#include "server/security/pairing_state.h"

#include <fmt/format.h>

namespace server::pairing {

namespace {

using varo::pairing::v1::PairRequest;
using varo::pairing::v1::PairResponse;

constexpr const char* kTarget = "server::pairing";

// Logs the start of the device name and its whole length, so that a cut name reads as one. The
// presented token stays out of the log: a near miss could be most of a valid one.
void log_refusal(const security::PairingState& state, LogThrottle& throttle,
                 const PairRequest& request, const ServerError& error) {
  const auto suppressed = throttle.pass(state.now());
  if (!suppressed) {
    return;
  }
  const std::string_view name = request.device_name();
  LOG_WARN(kTarget, "pairing refused",
           {{"device_name", logging::outside(name)},
            {"device_name_bytes", name.size()},
            {"error", logging::display(error.to_string())},
            {"suppressed", *suppressed}});
}

// The checks of the request alone, before any state is looked at.
std::optional<ServerError> check_request(const PairRequest& request) {
  if (request.device_name().size() > kMaxDeviceNameBytes) {
    return ServerError::invalid_argument(
        fmt::format("device_name must be at most {} bytes", kMaxDeviceNameBytes));
  }
  if (request.pairing_token().empty()) {
    return ServerError::invalid_argument("pairing_token is required");
  }
  return std::nullopt;
}

std::expected<PairResponse, ServerError>
pair_now(security::PairingState& state, LogThrottle& throttle, const PairRequest& request) {
  auto token = state.issue_device_token(request.pairing_token(), request.device_name());
  if (!token) {
    auto refused = ServerError::unauthenticated(token.error().to_string());
    log_refusal(state, throttle, request, refused);
    return std::unexpected(std::move(refused));
  }
  LOG_INFO(kTarget, "paired device", {{"device_name", logging::outside(request.device_name())}});
  PairResponse response;
  response.set_device_token(std::move(*token));
  return response;
}

} // namespace

PairingServer::PairingServer(std::shared_ptr<security::PairingState> state)
    : state_(std::move(state)), refusals_(std::make_shared<LogThrottle>(kRefusalLogPeriod)) {}

Reply<PairResponse> PairingServer::pair(PairRequest request) const {
  if (auto refused = check_request(request)) {
    log_refusal(*state_, *refusals_, request, *refused);
    co_return std::unexpected(std::move(*refused));
  }
  // The job owns what it touches, since it may outlive this handle and the caller's wait. It is
  // a named local: g++ 12 destroys a capturing lambda twice when it is a temporary argument
  // inside a co_await expression.
  auto job = [state = state_, refusals = refusals_,
              request = std::make_shared<const PairRequest>(std::move(request))] {
    return pair_now(*state, *refusals, *request);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

} // namespace server::pairing
