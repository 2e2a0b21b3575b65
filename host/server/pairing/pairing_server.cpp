#include "server/pairing/pairing_server.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "server/security/pairing_state.h"

namespace server::pairing {

namespace {

constexpr const char* kTarget = "server::pairing";

using varo::pairing::v1::PairRequest;
using varo::pairing::v1::PairResponse;

std::expected<PairResponse, grpc::Status> pair_now(security::PairingState& state,
                                                   const PairRequest& request) {
  if (request.pairing_token().empty()) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "pairing_token is required"));
  }
  auto token = state.issue_device_token(request.pairing_token(), request.device_name());
  if (!token) {
    // The presented token stays out of the log: a near miss could be most of a valid one.
    LOG_WARN(kTarget, "pairing refused",
             {{"device_name", request.device_name()},
              {"error", logging::display(token.error().error_message())}});
    return std::unexpected(token.error());
  }
  LOG_INFO(kTarget, "paired device", {{"device_name", request.device_name()}});
  PairResponse response;
  response.set_device_token(std::move(*token));
  return response;
}

} // namespace

PairingServer::PairingServer(std::shared_ptr<security::PairingState> state)
    : state_(std::move(state)) {}

rt::Task<std::expected<PairResponse, grpc::Status>> PairingServer::pair(PairRequest request) const {
  // The job owns what it touches, since it may outlive this handle and the caller's wait. It is
  // a named local: g++ 12 destroys a capturing lambda twice when it is a temporary argument
  // inside a co_await expression.
  auto job = [state = state_, request = std::make_shared<const PairRequest>(std::move(request))] {
    return pair_now(*state, *request);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

} // namespace server::pairing
