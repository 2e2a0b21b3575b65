// What the engine's method bodies share and nobody else needs: the log target and the refusal of
// an unknown session.
#pragma once

#include <string>

#include "server/error/quote.h"
#include "server/error/reply.h"
#include "server/session/read_models.h"
#include "server/session/session_server.h"

namespace server::session {

inline constexpr const char* kTarget = "server::session";

inline ServerError session_not_found(const std::string& id) {
  return ServerError::not_found("session `" + quote_part(id) + "` not found");
}

} // namespace server::session
