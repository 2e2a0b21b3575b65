/*
 * Turns errors into gRPC statuses: refusals get a code of their own and keep their text, while the
 * other kinds go through internal_status, which puts the caller's context in front.
 */
#include "server/error/status.h"

namespace server {

grpc::Status internal_status(std::string_view context, const std::string& text) {
  if (context.empty()) {
    return {grpc::StatusCode::INTERNAL, text};
  }
  std::string message(context);
  message += ": ";
  message += text;
  return {grpc::StatusCode::INTERNAL, message};
}

grpc::Status to_status(const ServerError& error, std::string_view context) {
  // A context passed by the handler is left out here, so the client reads the refusal's words
  // alone.
  const auto refused = [&error](grpc::StatusCode code) {
    return grpc::Status(code, error.to_string());
  };
  switch (error.kind()) {
  case ServerError::Kind::InvalidArgument:
    return refused(grpc::StatusCode::INVALID_ARGUMENT);
  case ServerError::Kind::NotFound:
    return refused(grpc::StatusCode::NOT_FOUND);
  case ServerError::Kind::AlreadyExists:
    return refused(grpc::StatusCode::ALREADY_EXISTS);
  case ServerError::Kind::FailedPrecondition:
    return refused(grpc::StatusCode::FAILED_PRECONDITION);
  case ServerError::Kind::Unimplemented:
    return refused(grpc::StatusCode::UNIMPLEMENTED);
  case ServerError::Kind::Unauthenticated:
    return refused(grpc::StatusCode::UNAUTHENTICATED);
  // Kind::Internal lands here too, as would a new kind that is given no case above.
  default:
    return internal_status(context, error.to_string());
  }
}

} // namespace server
