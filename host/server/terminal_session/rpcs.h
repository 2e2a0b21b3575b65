// The bodies of the session service's five terminal methods: terminal sessions (create, attach,
// restart, kill) and the read-only view of an agent's terminal.
//
//   server::terminal_session::TerminalRpcs rpcs(db, terminal_sessions, list_sender);
//   auto created = co_await rpcs.create_terminal_session(std::move(request));
//   auto stream = co_await rpcs.attach_terminal(std::move(client_events));
//   // stream: an error before the stream starts, or the receiver of the call's events
//
// Every failure before a stream starts is a ServerError with the kind and text the clients rely
// on; a started stream only ever ends normally.
#pragma once

#include "acp/manager/connection_manager.h"
#include "rt/broadcast.h"
#include "rt/channel.h"
#include "server/db/db.h"
#include "server/error/reply.h"
#include "server/terminal_session/streaming.h"
#include "server/terminal_session/terminal_session.h"
#include "varo/session/v1/session.pb.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace server::terminal_session {

class TerminalRpcs {
public:
  struct Options {
    // Where sessions without a workspace run; created when missing.
    std::function<std::expected<std::filesystem::path, std::error_code>()> chats_dir;
    // The live agent sessions whose terminals StreamTerminal shows; none shows none.
    std::shared_ptr<acp::manager::ConnectionManager> connections;
  };

  TerminalRpcs(db::Db db, std::shared_ptr<TerminalSessionManager> terminal_sessions,
               ListSender session_list_sender);
  TerminalRpcs(db::Db db, std::shared_ptr<TerminalSessionManager> terminal_sessions,
               ListSender session_list_sender, Options options);

  // An agent's terminal inside a live agent session of `Options::connections`.
  [[nodiscard]] StreamReply<varo::session::v1::TerminalEvent>
  stream_terminal(varo::session::v1::StreamTerminalRequest request);
  [[nodiscard]] Reply<varo::session::v1::CreateTerminalSessionResponse>
  create_terminal_session(varo::session::v1::CreateTerminalSessionRequest request);
  [[nodiscard]] StreamReply<varo::session::v1::TerminalEvent>
  attach_terminal(rt::Receiver<varo::session::v1::TerminalClientEvent> client_events);
  [[nodiscard]] Reply<varo::session::v1::RestartTerminalResponse>
  restart_terminal(varo::session::v1::RestartTerminalRequest request);
  [[nodiscard]] Reply<varo::session::v1::KillTerminalResponse>
  kill_terminal(varo::session::v1::KillTerminalRequest request);

private:
  db::Db db_;
  std::shared_ptr<TerminalSessionManager> terminal_sessions_;
  ListSender session_list_sender_;
  Options options_;
};

} // namespace server::terminal_session
