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
#include "server/session/history_bounds.h"

namespace pty {
class TerminalManager;
}

namespace server::session {

// Owned by the one task that runs the turn; needs no lock. It keeps no more of a reply than is
// stored of it: once the parts weigh more than `max_bytes` (by acp::session's weights, which never
// exceed what they take stored), later events are dropped, and the store cuts the reply with its
// mark (cut_reply). The event that crosses the limit is taken, a text cut just past it.
struct PromptTurnAccumulator {
  // Position in `parts` of the turn's plan; a later plan replaces it there.
  std::optional<std::size_t> plan_index;
  std::vector<convert::StoredMessagePart> parts;
  // Position in `parts` of each announced tool call; updates are applied there.
  std::unordered_map<std::string, std::size_t> tool_call_index;
  std::size_t max_bytes = kMaxStoredReplyBytes;

  // Never fails: an update for a tool call not seen in this turn is dropped.
  void observe_event(const acp::session::PromptEvent& event);
  // Some of the turn's events were missed (its reader fell behind): the parts end with a note
  // that says so, and nothing later is kept, so the stored reply has no silent gap.
  void lose_rest();
  // Whether later events are dropped.
  [[nodiscard]] bool closed() const { return closed_; }

private:
  // `weight` for a new part; `merged` when the part joins the last one.
  void add(convert::StoredMessagePart part, std::size_t weight, std::size_t merged);
  void reweigh(std::size_t index);

  std::vector<std::size_t> part_bytes_; // each part's weight
  std::size_t bytes_ = 0;               // their sum
  bool closed_ = false;
};

// The note that ends a reply whose turn was not followed to its end.
inline constexpr std::string_view kReplyGapMark =
    "\n\n[The reply is cut here: the agent sent it faster than the server could take it in.]";

// Replaces each terminal reference in the tool-call parts by a text block holding what that
// terminal printed; a terminal that is unknown or printed nothing stays a reference.
void fold_terminal_output(const pty::TerminalManager& terminals,
                          std::vector<convert::StoredMessagePart>& parts);

} // namespace server::session
