// What the records of a prompt turn weigh, for the bounds on what one turn may hold: a lower bound
// of the length of their compact JSON form, found without writing it.
//
//   held += acp::session::payload_bytes(event);
//   if (acp::session::json_floor(acp::protocol::to_value(call)) > room) stop();
//
// Strings and keys count their bytes unescaped and every other scalar one character, so the
// written form is never shorter: a sum past a limit on the written form is past it for certain.
// Linear in the value's size.
#pragma once

#include <cstddef>

#include "acp/protocol/schema.h"
#include "acp/session/types.h"

namespace acp::session {

[[nodiscard]] std::size_t json_floor(const protocol::Json& value);

// The block's weight; plain text counts its bytes without building anything.
[[nodiscard]] std::size_t payload_bytes(const protocol::ContentBlock& block);
// The event's weight (its record as the agent sent it).
[[nodiscard]] std::size_t payload_bytes(const PromptEvent& event);
[[nodiscard]] std::size_t payload_bytes(const SessionEvent& event);

} // namespace acp::session
