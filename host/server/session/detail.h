// What the engine's method bodies share and nobody else needs: the log target and the status
// shapes of the service's answers.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "server/error/status.h"
#include "server/session/read_models.h"
#include "server/session/session_server.h"

namespace server::session {

inline constexpr const char* kTarget = "server::session";

inline grpc::Status invalid_argument(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}
inline grpc::Status not_found(std::string message) {
  return {grpc::StatusCode::NOT_FOUND, std::move(message)};
}
inline grpc::Status failed_precondition(std::string message) {
  return {grpc::StatusCode::FAILED_PRECONDITION, std::move(message)};
}
inline grpc::Status internal(std::string message) {
  return {grpc::StatusCode::INTERNAL, std::move(message)};
}
inline grpc::Status session_not_found(const std::string& id) {
  return not_found("session `" + id + "` not found");
}

} // namespace server::session
