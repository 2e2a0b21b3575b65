// The bodies of the session service's five terminal methods: terminal sessions (create, attach,
// restart, kill) and the read-only view of an agent's terminal.
//
//   server::terminal_session::TerminalRpcs rpcs(db, terminal_sessions, list_sender);
//   auto created = co_await rpcs.create_terminal_session(std::move(request));
//   auto stream = co_await rpcs.attach_terminal(std::move(client_events));
//   // stream: a status before the stream starts, or the receiver of the call's events
//
// Every failure before a stream starts is a status with the code and text the clients rely on;
// a started stream only ever ends normally.
#pragma once

#include "acp/manager/connection_manager.h"
#include "rt/broadcast.h"
#include "rt/channel.h"
#include "server/db/db.h"
#include "server/terminal_session/streaming.h"
#include "server/terminal_session/terminal_session.h"
#include "varo/session/v1/session.pb.h"

#include <grpcpp/support/status.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace server::terminal_session {

class TerminalRpcs {
public:
  template <class T> using Reply = rt::Task<std::expected<T, grpc::Status>>;
  using StreamReply = Reply<TerminalStream>;

  struct Options {
    // Where sessions without a workspace run; created when missing.
    std::function<std::expected<std::filesystem::path, std::error_code>()> chats_dir;
  };

  TerminalRpcs(db::Db db, std::shared_ptr<TerminalSessionManager> terminal_sessions,
               ListSender session_list_sender);
  TerminalRpcs(db::Db db, std::shared_ptr<TerminalSessionManager> terminal_sessions,
               ListSender session_list_sender, Options options);

  // An agent's terminal inside a live agent session of `connections`.
  [[nodiscard]] StreamReply
  stream_terminal(std::shared_ptr<acp::manager::ConnectionManager> connections,
                  varo::session::v1::StreamTerminalRequest request);
  [[nodiscard]] Reply<varo::session::v1::CreateTerminalSessionResponse>
  create_terminal_session(varo::session::v1::CreateTerminalSessionRequest request);
  [[nodiscard]] StreamReply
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
