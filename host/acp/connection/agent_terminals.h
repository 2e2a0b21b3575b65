// The agent side of terminals: the five ACP terminal requests an agent may send to us, served
// from its connection's terminal manager, and the mirroring of terminal output that agents report
// inside tool-call updates into process-less terminals of the same manager.
//
//   protocol::Handlers handlers;
//   acp::connection::register_terminal_handlers(handlers, terminals);   // after the permission one
//   ...
//   acp::connection::register_content_terminals(*terminals, session_id, tool_call.content);
//   acp::connection::feed_terminal_update(*terminals, session_id, update);
//
// Terminals live as long as the connection: `release_terminals_when_closed` kills and releases
// them once the connection has ended.
#pragma once

#include "acp/protocol/rpc_peer.h"
#include "acp/protocol/schema.h"
#include "pty/terminal_manager.h"
#include "rt/runtime.h"

#include <memory>
#include <string>
#include <vector>

namespace acp::connection {

using TerminalManagerPtr = std::shared_ptr<pty::TerminalManager>;

// terminal/create, terminal/output, terminal/wait_for_exit, terminal/kill, terminal/release,
// in that order. A manager error is answered as "Internal error" carrying its display text.
void register_terminal_handlers(protocol::Handlers& handlers, TerminalManagerPtr terminals);

[[nodiscard]] rt::Task<protocol::Result<protocol::Json>>
handle_terminal_create(protocol::Json params, TerminalManagerPtr terminals);
[[nodiscard]] rt::Task<protocol::Result<protocol::Json>>
handle_terminal_output(protocol::Json params, TerminalManagerPtr terminals);
// Answers only once the terminal has an exit (its program ended, or a mirrored exit arrived).
[[nodiscard]] rt::Task<protocol::Result<protocol::Json>>
handle_terminal_wait_for_exit(protocol::Json params, TerminalManagerPtr terminals);
[[nodiscard]] rt::Task<protocol::Result<protocol::Json>>
handle_terminal_kill(protocol::Json params, TerminalManagerPtr terminals);
[[nodiscard]] rt::Task<protocol::Result<protocol::Json>>
handle_terminal_release(protocol::Json params, TerminalManagerPtr terminals);

[[nodiscard]] protocol::TerminalExitStatus terminal_exit_to_status(const pty::TerminalExit& exit);

// Mirrors the output deltas, full outputs, aggregated "formatted_output" and exits an agent
// reports in a tool-call update. Malformed reports are skipped silently.
void feed_terminal_update(pty::TerminalManager& terminals, const std::string& session_id,
                          const protocol::ToolCallUpdate& update);

// Makes sure every terminal the content refers to exists (as an empty mirrored terminal if new).
void register_content_terminals(pty::TerminalManager& terminals, const std::string& session_id,
                                const std::vector<protocol::ToolCallContent>& content);

// Waits until the connection has ended, then kills and releases all its terminals.
rt::Task<void> release_terminals_when_closed(protocol::Connection connection,
                                             TerminalManagerPtr terminals);

} // namespace acp::connection
