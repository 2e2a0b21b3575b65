// Folding one prompt turn into the parts of the agent's reply message, and replacing references
// to agent terminals in it by their output before it is stored.
//
//   server::session::PromptTurnAccumulator acc;
//   while (auto ev = co_await cursor.next()) acc.observe_event(ev->second);
//   server::session::fold_terminal_output(*session.terminals(), acc.parts);
//   auto text = server::convert::serialize_message_parts(acc.parts);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "acp/session/types.h"
#include "server/convert/stored.h"

namespace pty {
class TerminalManager;
}

namespace server::session {

// Owned by the one task that runs the turn; needs no lock.
struct PromptTurnAccumulator {
  // Position in `parts` of the turn's plan; a later plan replaces it there.
  std::optional<std::size_t> plan_index;
  std::vector<convert::StoredMessagePart> parts;
  // Position in `parts` of each announced tool call; updates are applied there.
  std::unordered_map<std::string, std::size_t> tool_call_index;

  // Never fails: an update for a tool call not seen in this turn is dropped.
  void observe_event(const acp::session::PromptEvent& event);
};

// Replaces each terminal reference in the tool-call parts by a text block holding what that
// terminal printed; a terminal that is unknown or printed nothing stays a reference.
void fold_terminal_output(const pty::TerminalManager& terminals,
                          std::vector<convert::StoredMessagePart>& parts);

} // namespace server::session
