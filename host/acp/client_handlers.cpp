#include "acp/client_handlers.h"

namespace acp::connection {

protocol::Handlers client_handlers(const ClientHandlerContext& context) {
  protocol::Handlers handlers;
  // Permission requests and agent terminals register here, in this order:
  // session/request_permission, terminal/create, terminal/output, terminal/wait_for_exit,
  // terminal/kill, terminal/release. Until a method is registered its requests are answered
  // with "Method not found".
  (void)context;
  return handlers;
}

} // namespace acp::connection
