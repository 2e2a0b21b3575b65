// The tasks that carry a terminal's output to one client stream and, for an attached terminal
// session, the client's keystrokes and resizes to the terminal.
//
//   auto [tx, rx] = rt::BoundedQueue<TerminalStreamItem>::create(kTerminalStreamCapacity);
//   auto viewer = manager->register_attach(id, cols, rows).viewer;
//   start_terminal_output(ex, manager, id, viewer, std::move(subscription), std::move(tx));
//   rt::spawn(ex, pump_terminal_input(manager, id, viewer, std::move(client_events)));
//   // rx: snapshot, then deltas, sizes and exits; it ends when the terminal is removed
//
// The tasks put only messages on the stream, never a status. An output task ends as soon as its
// client is gone, also while the terminal is quiet.
#pragma once

#include "pty/terminal_manager.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "server/error/reply.h"
#include "server/terminal_session/terminal_session.h"
#include "varo/session/v1/session.pb.h"

#include <expected>
#include <memory>
#include <string>

namespace server::terminal_session {

inline constexpr std::size_t kTerminalStreamCapacity = 64;
// The most output one delta gathers, from what queued up behind its first chunk and what came
// while the client's stream was full (a chunk is never split, so the last one may take a delta
// past it). A client that reads in bursts (its window busy drawing) then falls behind only once
// this much more waits for it, whatever the size of the terminal's reads: the broadcast alone
// counts chunks, and a program printing short lines fills it with little output. A stream holds
// kTerminalStreamCapacity events, so a viewer that reads slowly makes the server hold at most 64
// of these (16 MiB) besides the broadcast.
inline constexpr std::size_t kTerminalDeltaBytes = 256 * 1024;

using TerminalStream = Stream<varo::session::v1::TerminalEvent>;
using TerminalStreamItem = std::expected<varo::session::v1::TerminalEvent, ServerError>;
using TerminalStreamSender = rt::Sender<TerminalStreamItem>;

// A snapshot event (cols and rows only when a size is recorded; the exit is not part of it).
[[nodiscard]] varo::session::v1::TerminalEvent
snapshot_event(const pty::TerminalSnapshot& snapshot);
[[nodiscard]] varo::session::v1::TerminalEvent exit_event(const pty::TerminalExit& exit);

// Queues the event, waiting for room; false when the client is gone.
rt::Task<bool> send_terminal_event(TerminalStreamSender& tx,
                                   varo::session::v1::TerminalEvent event);

// Starts the tasks that carry a terminal session's output to one attached client (`viewer`, as
// registered): the snapshot, then every event; a lag or a wholesale replacement of the output
// is repaired with a fresh subscription and snapshot. After each snapshot, and whenever it
// changes, the viewer learns whether it answers the queries in the output.
void start_terminal_output(const rt::Executor& ex, std::shared_ptr<TerminalSessionManager> manager,
                           std::string session_id, std::uint64_t viewer,
                           pty::TerminalSubscription subscription, TerminalStreamSender tx);

// The client's remaining events to the terminal, in order; uncounts the viewer at the end.
rt::Task<void> pump_terminal_input(std::shared_ptr<TerminalSessionManager> manager,
                                   std::string session_id, std::uint64_t viewer,
                                   rt::Receiver<varo::session::v1::TerminalClientEvent> events);

// An empty snapshot and the exit stored for a session whose terminal is not running.
rt::Task<void> send_ended_terminal(std::string exit_reason, TerminalStreamSender tx);

// An agent's terminal, read-only: ends after the first exit it sends.
rt::Task<void> stream_agent_terminal(std::shared_ptr<pty::TerminalManager> terminals,
                                     std::string terminal_id,
                                     pty::TerminalSubscription subscription,
                                     TerminalStreamSender tx);

} // namespace server::terminal_session
