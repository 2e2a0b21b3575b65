// The route list of varo.session.v1.SessionService: every method bound to the object that owns
// its body (the engine, its prompt road, its terminal method bodies). A new method is its line
// here and its body.
//
//   auto route = server::session::routes(engine);   // for proto::GrpcServer's routes
#pragma once

#include "server/proto/frame.h"
#include "server/session/session_server.h"

namespace server::session {

// Without a terminal-session manager the terminal methods are not served (UNIMPLEMENTED).
[[nodiscard]] proto::ServiceRoute routes(const SessionServer& engine);

} // namespace server::session
