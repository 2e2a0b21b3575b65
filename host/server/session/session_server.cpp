#include "server/session/session_server.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "acp/session/bounds.h"
#include "log/log.h"
#include "registry/install.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/session/detail.h"
#include "server/session/prompt_road.h"
#include "server/session/session_streams.h"
#include "server/terminal_session/rpcs.h"
#include "server/terminal_session/terminal_session.h"
#include "util/text.h"
#include "util/utf8.h"

namespace server::session {

SessionListSender session_list_events() {
  return rt::Broadcast<pb::SessionListEvent>::create(kSessionListCapacity);
}

std::string error_text(const ServerError& error) {
  std::string_view description = "Internal error";
  switch (error.kind()) {
  case ServerError::Kind::InvalidArgument:
    description = "Client specified an invalid argument";
    break;
  case ServerError::Kind::NotFound:
    description = "Some requested entity was not found";
    break;
  case ServerError::Kind::AlreadyExists:
    description = "Some entity that we attempted to create already exists";
    break;
  case ServerError::Kind::FailedPrecondition:
    description = "The system is not in a state required for the operation's execution";
    break;
  case ServerError::Kind::Unimplemented:
    description = "Operation is not implemented or not supported";
    break;
  default:
    break;
  }
  std::string out = fmt::format("code: '{}'", description);
  if (const auto message = error.to_string(); !message.empty())
    out += ", message: " + util::quoted_debug(message);
  return out;
}

std::string AttachAgentSessionError::debug() const {
  if (const auto* u = std::get_if<Unavailable>(&value_))
    return "Unavailable(" + util::quoted_debug(u->message) + ")";
  return is_missing() ? "Missing" : "Deleted";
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

// The engine as the prompt road sees it.
class EngineLink final : public AgentLink {
public:
  explicit EngineLink(SessionServer engine) : engine_(std::move(engine)) {}

  Reply<acp::connection::Session> live_session(db::SessionRow row) const override {
    auto id = row.id;
    auto attached = co_await engine_.attach_agent_session(std::move(row));
    if (!attached)
      co_return std::unexpected(engine_.session_attach_error(id, attached.error()));
    co_return std::move(*attached);
  }
  Reply<void> ensure_connected(std::string agent_id) const override {
    return engine_.ensure_connected(std::move(agent_id));
  }

private:
  SessionServer engine_;
};

// Every client takes replies of up to 64 MiB. A listing carries sessions whole while it stays
// under this; past it, a session comes without what its agent offers (options, modes and
// commands, each bounded per session), which opening or following the session gives.
constexpr std::size_t kListDetailBytes = std::size_t{32} << 20;
// And the listing never passes this, whatever the store holds: the sessions updated longest ago
// are left out past it (tens of thousands of sessions fit).
constexpr std::size_t kListBytes = std::size_t{48} << 20;
// A stored session id longer than an agent may give one now (an earlier version took any) is
// not listed: a cut id would name another session, and three such ids of 30 MiB filled the
// listing past what any client takes.
constexpr std::size_t kMaxListedIdBytes = acp::session::FieldBounds{}.session_id;
// How much stored option text one listing reads, so that it takes about a second at most whatever
// is stored.
constexpr std::size_t kListReadBytes = std::size_t{64} << 20;

// The size `session` adds to a listing that holds `listed` bytes, after leaving out what does
// not fit.
std::size_t within_list_budget(pb::Session& session, std::size_t listed) {
  std::size_t size = session.ByteSizeLong();
  if (listed + size > kListDetailBytes) {
    session.clear_config_options();
    session.clear_modes();
    session.clear_available_commands();
    size = session.ByteSizeLong();
  }
  return size;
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
          with_defaults(std::move(options), terminal_sessions_))),
      freed_(rt::FreedMemory::create(options_->freed_memory_return_period)) {
  if (terminal_sessions_)
    terminal_rpcs_ = std::make_shared<terminal_session::TerminalRpcs>(
        db_, terminal_sessions_, session_list_sender_,
        terminal_session::TerminalRpcs::Options{.connections = connections_});
  // The link holds a copy made before the road exists, so the road does not keep itself alive.
  prompt_road_ = std::make_shared<PromptRoad>(
      connections_, db_, std::make_shared<const EngineLink>(*this),
      PromptRoad::Options{.turn_drain_quiet = options_->turn_drain_quiet,
                          .max_reply_bytes = options_->max_reply_bytes,
                          .freed = freed_});
}

Reply<pb::ListSessionsResponse>
SessionServer::list_sessions(pb::ListSessionsRequest request) const {
  std::optional<std::string> filter;
  if (request.has_agent_id() && !request.agent_id().empty())
    filter = request.agent_id();
  auto read_sessions = [filter](db::SyncDb& s) { return s.list_sessions(filter); };
  auto rows = co_await db_.run(std::move(read_sessions));
  if (!rows)
    co_return std::unexpected(ServerError::internal(rows.error()));
  pb::ListSessionsResponse reply;
  std::size_t size = 0;
  std::size_t read = 0;
  for (auto& row : *rows) {
    if (row.id.size() > kMaxListedIdBytes)
      continue;
    std::optional<acp::connection::Session> live;
    if (row.kind != db::kSessionKindTerminal)
      live = co_await connections_->get_session(row.id);
    if (!live) {
      // Past the budget a stored row's options are not even read: one written by an older server
      // may hold tens of megabytes of them.
      if (read + row.config_options_json.size() > kListReadBytes)
        row.config_options_json = "[]";
      read += row.config_options_json.size();
    }
    pb::Session session =
        live ? hydrated_proto_session(*live, row) : convert::session_row_to_proto(row);
    const std::size_t added = within_list_budget(session, size);
    if (size + added > kListBytes)
      break;
    size += added;
    *reply.add_sessions() = std::move(session);
  }
  co_return reply;
}

StreamReply<pb::SessionListEvent>
SessionServer::subscribe_session_list(pb::SubscribeSessionListRequest) const {
  auto rx = session_list_sender_.subscribe();
  auto [tx, out] = stream_channel<pb::SessionListEvent>();
  auto ex = co_await rt::this_executor;
  rt::spawn(ex, stream_session_list(std::move(rx), std::move(tx)));
  co_return std::move(out);
}

} // namespace server::session
