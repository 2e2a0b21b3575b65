#include "acp/client_handlers.h"

#include "acp/agent_terminals.h"

namespace acp::connection {

protocol::Handlers client_handlers(const ClientHandlerContext& context) {
  protocol::Handlers handlers;
  // session/request_permission registers here, ahead of the terminal methods; until it does,
  // permission requests are answered with "Method not found".
  if (context.terminals)
    register_terminal_handlers(handlers, context.terminals);
  return handlers;
}

} // namespace acp::connection
