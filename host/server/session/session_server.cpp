#include "server/session/session_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"
#include "registry/install.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/session/detail.h"
#include "server/session/prompt_road.h"
#include "server/terminal_session/rpcs.h"
#include "server/terminal_session/terminal_session.h"
#include "util/text.h"
#include "util/utf8.h"

namespace server::session {

SessionListSender session_list_events() {
  return rt::Broadcast<pb::SessionListEvent>::create(kSessionListCapacity);
}

std::string status_text(const grpc::Status& status) {
  static constexpr std::array<std::string_view, 17> kDescriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  const auto code = static_cast<std::size_t>(status.error_code());
  std::string out = fmt::format("code: '{}'", code < kDescriptions.size() ? kDescriptions[code]
                                                                          : "Unknown error");
  if (!status.error_message().empty())
    out += ", message: " + util::quoted_debug(status.error_message());
  return out;
}

std::string AttachAgentSessionError::debug() const {
  if (const auto* u = std::get_if<Unavailable>(&value_))
    return "Unavailable(" + util::quoted_debug(u->message) + ")";
  return "Missing";
}

namespace {

bool demo_mode_from_env() {
  const char* v = std::getenv("VARO_DEMO");
  if (v == nullptr)
    return false;
  std::string word(util::trim(v));
  for (auto& c : word)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::expected<registry::install::InstalledAgent, std::string> this_executable_demo_agent() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(ec.message());
  return registry::install::InstalledAgent{
      .agent_id = "varo-demo-agent", .command = self.string(), .args = {"demo-agent"}};
}

acp::manager::Resolver registry_resolver(registry::Agent agent) {
  return [agent = std::move(agent)]()
             -> rt::Task<std::expected<registry::install::InstalledAgent, acp::error::AcpError>> {
    auto installed = co_await registry::install::resolve_or_install(agent);
    if (!installed)
      co_return std::unexpected(acp::error::AcpError::connection_failed(
          "failed to install agent: " + installed.error().to_string()));
    co_return std::move(*installed);
  };
}

SessionServerOptions
with_defaults(SessionServerOptions options,
              const std::shared_ptr<terminal_session::TerminalSessionManager>& terminals) {
  if (!options.remove_terminal && terminals)
    options.remove_terminal = [weak = std::weak_ptr(terminals)](const std::string& id) {
      if (auto t = weak.lock())
        t->remove(id);
    };
  if (!options.demo_enabled)
    options.demo_enabled = demo_mode_from_env;
  if (!options.demo_agent)
    options.demo_agent = this_executable_demo_agent;
  if (!options.resolver)
    options.resolver = registry_resolver;
  return options;
}

grpc::Status unimplemented() {
  return {grpc::StatusCode::UNIMPLEMENTED, ""};
}

// Passes list events on until the client goes, the broadcast closes or the client lags behind.
rt::Task<void>
session_list_forwarder(rt::BroadcastReceiver<pb::SessionListEvent> rx,
                       rt::Sender<std::expected<pb::SessionListEvent, grpc::Status>> tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto next = co_await (rx.recv() || tx.closed());
    if (next.index() == 1)
      co_return; // the client has gone
    auto received = std::move(std::get<0>(next));
    if (!received) {
      if (received.error().kind == rt::RecvErrorKind::Lagged)
        LOG_WARN(kTarget, "session list stream lagged; ending stream",
                 {{"skipped", received.error().missed}});
      co_return;
    }
    auto sent = co_await tx.send(std::move(*received));
    if (!sent)
      co_return;
  }
}

} // namespace

SessionServer::SessionServer(std::shared_ptr<acp::manager::ConnectionManager> connections,
                             db::Db db, std::shared_ptr<Registry> registry,
                             std::shared_ptr<terminal_session::TerminalSessionManager> terminals,
                             SessionListSender session_list_sender, SessionServerOptions options)
    : connections_(std::move(connections)), db_(std::move(db)), registry_(std::move(registry)),
      terminal_sessions_(std::move(terminals)),
      session_list_sender_(std::move(session_list_sender)),
      metadata_watchers_(std::make_shared<rt::RwLock<WatchedSessions>>()),
      attach_locks_(std::make_shared<AttachLocks>()),
      options_(std::make_shared<const SessionServerOptions>(
          with_defaults(std::move(options), terminal_sessions_))) {
  if (terminal_sessions_)
    terminal_rpcs_ = std::make_shared<terminal_session::TerminalRpcs>(db_, terminal_sessions_,
                                                                      session_list_sender_);
  // A copy without the road, so the road's hooks do not keep the road itself alive.
  SessionServer engine = *this;
  PromptRoad::Hooks hooks{.live_session = [engine](db::SessionRow row)
                              -> rt::Task<std::expected<acp::connection::Session, grpc::Status>> {
                            return engine.live_agent_session(std::move(row));
                          },
                          .ensure_connected = [engine](std::string agent_id)
                              -> rt::Task<std::expected<void, grpc::Status>> {
                            return engine.ensure_connected(std::move(agent_id));
                          }};
  prompt_road_ = std::make_shared<PromptRoad>(
      connections_, db_, session_list_sender_, std::move(hooks),
      PromptRoad::Options{.turn_drain_quiet = options_->turn_drain_quiet});
}

rt::Task<std::expected<acp::connection::Session, grpc::Status>>
SessionServer::live_agent_session(db::SessionRow row) const {
  auto id = row.id;
  auto attached = co_await attach_agent_session(std::move(row));
  if (!attached)
    co_return std::unexpected(session_attach_error_status(id, attached.error()));
  co_return std::move(*attached);
}

Reply<pb::ListSessionsResponse>
SessionServer::list_sessions(pb::ListSessionsRequest request) const {
  std::optional<std::string> filter;
  if (request.has_agent_id() && !request.agent_id().empty())
    filter = request.agent_id();
  auto query1 = [filter](db::SyncDb& s) { return s.list_sessions(filter); };
  auto rows = co_await db_.run(std::move(query1));
  if (!rows)
    co_return std::unexpected(to_status(rows.error()));
  pb::ListSessionsResponse reply;
  for (const auto& row : *rows) {
    if (row.kind == db::kSessionKindTerminal) {
      *reply.add_sessions() = convert::session_row_to_proto(row);
      continue;
    }
    auto live = co_await connections_->get_session(row.id);
    *reply.add_sessions() =
        live ? hydrated_proto_session(*live, row) : convert::session_row_to_proto(row);
  }
  co_return reply;
}

StreamReply<pb::SessionListEvent>
SessionServer::subscribe_session_list(pb::SubscribeSessionListRequest) const {
  auto rx = session_list_sender_.subscribe();
  auto [tx, out] = rt::BoundedQueue<std::expected<pb::SessionListEvent, grpc::Status>>::create(
      kStreamQueueCapacity);
  auto ex = co_await rt::this_executor;
  rt::spawn(ex, session_list_forwarder(std::move(rx), std::move(tx)));
  co_return std::move(out);
}

// ---- the prompt road and the terminal methods ----

Reply<pb::AuthenticateResponse> SessionServer::authenticate(pb::AuthenticateRequest request) const {
  co_return co_await prompt_road_->authenticate(std::move(request));
}
StreamReply<pb::PromptEvent> SessionServer::send_prompt(pb::SendPromptRequest request) const {
  co_return co_await prompt_road_->send_prompt(std::move(request));
}
StreamReply<pb::PromptEvent> SessionServer::attach_prompt(pb::AttachPromptRequest request) const {
  co_return co_await prompt_road_->attach_prompt(std::move(request));
}
Reply<pb::CancelPromptResponse>
SessionServer::cancel_prompt(pb::CancelPromptRequest request) const {
  co_return co_await prompt_road_->cancel_prompt(std::move(request));
}
StreamReply<pb::SessionEvent>
SessionServer::subscribe_session(pb::SubscribeSessionRequest request) const {
  co_return co_await prompt_road_->subscribe_session(std::move(request));
}
Reply<pb::RespondPermissionResponse>
SessionServer::respond_permission(pb::RespondPermissionRequest request) const {
  co_return co_await prompt_road_->respond_permission(std::move(request));
}
StreamReply<pb::TerminalEvent>
SessionServer::stream_terminal(pb::StreamTerminalRequest request) const {
  if (!terminal_rpcs_)
    co_return std::unexpected(unimplemented());
  co_return co_await terminal_rpcs_->stream_terminal(connections_, std::move(request));
}
Reply<pb::CreateTerminalSessionResponse>
SessionServer::create_terminal_session(pb::CreateTerminalSessionRequest request) const {
  if (!terminal_rpcs_)
    co_return std::unexpected(unimplemented());
  co_return co_await terminal_rpcs_->create_terminal_session(std::move(request));
}
StreamReply<pb::TerminalEvent>
SessionServer::attach_terminal(rt::Receiver<pb::TerminalClientEvent> input) const {
  if (!terminal_rpcs_)
    co_return std::unexpected(unimplemented());
  co_return co_await terminal_rpcs_->attach_terminal(std::move(input));
}
Reply<pb::RestartTerminalResponse>
SessionServer::restart_terminal(pb::RestartTerminalRequest request) const {
  if (!terminal_rpcs_)
    co_return std::unexpected(unimplemented());
  co_return co_await terminal_rpcs_->restart_terminal(std::move(request));
}
Reply<pb::KillTerminalResponse>
SessionServer::kill_terminal(pb::KillTerminalRequest request) const {
  if (!terminal_rpcs_)
    co_return std::unexpected(unimplemented());
  co_return co_await terminal_rpcs_->kill_terminal(std::move(request));
}

} // namespace server::session
