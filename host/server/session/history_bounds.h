// What one stored reply and one opened history may hold, so that every stored session can be
// opened again by a client whose messages are limited to 64 MiB.
//
//   auto kept = server::session::cut_reply(std::move(parts), kMaxStoredReplyBytes);
//   server::session::bound_history(messages, kMaxHistoryBytes);   // OpenSession's messages
//
// A reply is cut where its stored form would pass its limit, and says so in a text part of its
// own; a history larger than one answer keeps its newest messages and says how many older ones
// it leaves out. Both marks are plain text the app shows like any other.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/convert/stored.h"
#include "varo/session/v1/session.pb.h"

namespace server::session {

// The stored JSON of one agent reply.
inline constexpr std::size_t kMaxStoredReplyBytes = 16 * 1024 * 1024;
// The wire size of the messages of one OpenSession answer; the rest of the 64 MiB a client takes
// is left to the session's own fields.
inline constexpr std::size_t kMaxHistoryBytes = 48 * 1024 * 1024;

// The text part that ends a reply cut at `max_bytes`.
[[nodiscard]] std::string reply_cut_mark(std::size_t max_bytes);
inline constexpr std::string_view kMessageCutMark =
    "\n\n[This message is cut here: the session's history is larger than one answer can carry.]";

// The parts unchanged when their stored JSON fits in `max_bytes`; otherwise whole parts while they
// fit, then as much of the next one's text as fits (a text content or thought part, cut between
// characters), then the cut mark, all within `max_bytes` (at least a few hundred bytes).
[[nodiscard]] std::vector<convert::StoredMessagePart>
cut_reply(std::vector<convert::StoredMessagePart> parts, std::size_t max_bytes);

// Keeps the newest messages (oldest first) whose wire size fits in `max_bytes`. The newest
// message that does not fit whole keeps the parts that fit, the text of the first one that does
// not cut, and the message cut mark; older ones are replaced by one agent message saying how many
// are left out. Messages that fit are left as they are.
void bound_history(std::vector<varo::session::v1::Message>& messages, std::size_t max_bytes);

} // namespace server::session
