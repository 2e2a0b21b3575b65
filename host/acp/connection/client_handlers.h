// The requests an agent sends to us (the client) on one connection, in the order they are tried:
// session/request_permission, then the five terminal/* methods. Anything else an agent asks gets
// "Method not found"; the protocol's file-system methods are deliberately not served.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "acp/connection/session.h"
#include "acp/protocol/rpc_peer.h"

namespace pty {
class TerminalManager;
}

namespace acp::connection {

// What the handlers of one connection share with it.
struct ClientHandlerContext {
  std::string agent_id;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<pty::TerminalManager> terminals;
  // How long a permission request waits for a client's answer.
  std::chrono::milliseconds permission_timeout = std::chrono::seconds(600);
};

// The handler chain of an agent connection. Each handler answers its request exactly once.
[[nodiscard]] protocol::Handlers client_handlers(const ClientHandlerContext& context);

} // namespace acp::connection
