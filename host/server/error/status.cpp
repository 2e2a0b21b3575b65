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

} // namespace server
