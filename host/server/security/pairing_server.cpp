#include "server/security/pairing_server.h"

#include "log/log.h"
#include "server/security/pairing_state.h"

namespace server::pairing {

namespace {

constexpr const char* kTarget = "server::pairing";

} // namespace

PairingServer::PairingServer(std::shared_ptr<security::PairingState> state)
    : state_(std::move(state)) {}

std::expected<varo::pairing::v1::PairResponse, grpc::Status>
PairingServer::pair_blocking(const varo::pairing::v1::PairRequest& request) const {
  if (request.pairing_token().empty()) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "pairing_token is required"));
  }
  auto token = state_->issue_device_token(request.pairing_token(), request.device_name());
  if (!token) {
    // The presented token stays out of the log: a near miss could be most of a valid one.
    LOG_WARN(kTarget, "pairing refused",
             {{"device_name", request.device_name()},
              {"error", logging::display(token.error().error_message())}});
    return std::unexpected(token.error());
  }
  LOG_INFO(kTarget, "paired device", {{"device_name", request.device_name()}});
  varo::pairing::v1::PairResponse response;
  response.set_device_token(std::move(*token));
  return response;
}

rt::Task<std::expected<varo::pairing::v1::PairResponse, grpc::Status>>
PairingServer::pair(varo::pairing::v1::PairRequest request) const {
  // The job owns copies of what it touches, since it may outlive this handle. It is a named
  // local moved into spawn_blocking: g++ 12 destroys a capturing lambda twice when it is a
  // temporary argument inside a co_await expression.
  auto job = [server = *this, request = std::make_shared<const varo::pairing::v1::PairRequest>(
                                  std::move(request))] { return server.pair_blocking(*request); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

} // namespace server::pairing
