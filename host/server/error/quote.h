// How much of a client's own text (an id, a name, a path) a status message or a log event
// repeats: a request may carry megabytes, and a status message must fit in the reply's trailers.
//
//   fmt::format("session `{}` not found", server::quote_part(request.session_id()))
//   // a 100 kB id: "session `aaaa...(256 bytes)...` not found"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::size_t kQuotedTextBytes = 256;

// The text itself when it is at most kQuotedTextBytes long; otherwise its start, cut on a
// character boundary, and "...".
[[nodiscard]] std::string quote_part(std::string_view text);

} // namespace server
