// The tasks behind the session engine's long-lived streams: a live session's events (replayed
// from a sequence number, then live, repaired from the replay log when the reader falls behind),
// the server's session list, and the replay of a running prompt turn.
//
//   auto [backlog, rx] = session.subscribe_session_events_from(from_seq);
//   auto [tx, out] = stream_channel<pb::SessionEvent>();
//   rt::spawn(ex, stream_session_events(manager, session, std::move(backlog), std::move(rx),
//                                       std::move(tx)));
//
// Each task is the only writer of its stream and never writes a status: it ends the stream by
// returning (dropping its sender). The event and list streams notice a reader that went away
// while they wait; the prompt replay notices it at its next send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "acp/connection/session.h"
#include "acp/manager/connection_manager.h"
#include "rt/broadcast.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "server/session/turn_task.h"
#include "varo/session/v1/session.pb.h"

namespace server::session {

// Sends one backlog (retained events, or the snapshot of the session's state standing in for
// them) and advances `last_seq`; false when the reader is gone.
rt::Task<bool> deliver_session_backlog(const acp::connection::SessionEventBacklog& backlog,
                                       StreamSender<varo::session::v1::SessionEvent>& sender,
                                       const acp::connection::Session& session,
                                       std::uint64_t& last_seq);

// Runs until the session's agent connection closes, its event broadcast closes (the session was
// forgotten), or the reader is gone (noticed also while the session is idle). Every sequence number
// is sent at most once, in increasing order (the events of one snapshot share theirs).
rt::Task<void>
stream_session_events(std::shared_ptr<acp::manager::ConnectionManager> manager,
                      acp::connection::Session session,
                      acp::connection::SessionEventBacklog backlog,
                      rt::BroadcastReceiver<acp::connection::NumberedSessionEvent> events,
                      StreamSender<varo::session::v1::SessionEvent> sender);

// Forwards the server's session-list events until the broadcast closes, the reader is gone
// (noticed at once), or the reader fell behind (the stream then ends: the client lists the
// sessions again).
rt::Task<void>
stream_session_list(rt::BroadcastReceiver<varo::session::v1::SessionListEvent> events,
                    StreamSender<varo::session::v1::SessionListEvent> sender);

// Sends the turn's events from the cursor on, ending after the turn's closing event, when the
// cursor has nothing more, or when the reader is gone. Never touches the turn itself. A reader
// that fell behind the turn is told the gap (see TurnGap) and is not sent the closing event: its
// stream ends once `reply_stored`'s sender is gone (the turn's reply is in the store), at once
// without one.
rt::Task<void> replay_prompt_turn(std::string session_id, std::string agent_message_id,
                                  acp::connection::PromptEventCursor cursor,
                                  StreamSender<varo::session::v1::PromptEvent> sender,
                                  std::optional<rt::WatchReceiver<bool>> reply_stored);

} // namespace server::session
