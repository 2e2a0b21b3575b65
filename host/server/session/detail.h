// What the engine's method bodies share and nobody else needs: the log target, a text's length
// in characters and the refusal of an unknown session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/error/quote.h"
#include "server/error/reply.h"
#include "server/session/read_models.h"
#include "server/session/session_server.h"
#include "util/utf8.h"

namespace server::session {

inline constexpr const char* kTarget = "server::session";

// Characters, not bytes: what the log lines report as a text's length.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n)
    pos += util::decode_utf8(text, pos).length;
  return n;
}

inline ServerError session_not_found(const std::string& id) {
  return ServerError::not_found("session `" + quote_part(id) + "` not found");
}

} // namespace server::session
