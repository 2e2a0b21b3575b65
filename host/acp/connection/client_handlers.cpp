#include "acp/connection/client_handlers.h"

#include "acp/connection/agent_terminals.h"
#include "acp/connection/permission_handler.h"

namespace acp::connection {

protocol::Handlers client_handlers(const ClientHandlerContext& context) {
  protocol::Handlers handlers;
  // Taken in by the session's reader, in order with the updates sent before it.
  handlers.route_to_session("session/request_permission");
  handlers.on_request("session/request_permission",
                      [sessions = context.sessions, timeout = context.permission_timeout](
                          protocol::Json params, protocol::Connection) {
                        return handle_request_permission(std::move(params), sessions, timeout);
                      });
  if (context.terminals)
    register_terminal_handlers(handlers, context.terminals);
  return handlers;
}

} // namespace acp::connection
