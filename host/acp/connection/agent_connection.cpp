#include "acp/connection/agent_connection.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/connection/agent_terminals.h"
#include "acp/connection/client_handlers.h"
#include "acp/connection/log_target.h"
#include "log/log.h"
#include "pty/terminal_manager.h"
#include "util/env.h"
#include "util/try.h"
#include "util/utf8.h"

namespace acp::connection {

namespace asio = boost::asio;
using protocol::Json;
using protocol::Result;
using protocol::RpcError;

namespace {

constexpr std::string_view kDefaultRustLog = "codex_acp=info,codex_core=info,info";

// An agent's lines at debug level: long enough to follow the protocol, short of the megabytes
// one line may hold.
constexpr std::size_t kLoggedLineBytes = 4096;

// What the connection task hands the launcher once initialize succeeded.
struct StartupResult {
  protocol::Connection connection;
  protocol::AgentCapabilities agent_capabilities;
  std::vector<protocol::AuthMethod> auth_methods;
};

// The initialize outcome; what ended the connection task when it never got that far.
using StartupSender = rt::OneshotSender<Result<StartupResult>>;
using ShutdownReceiver = rt::OneshotReceiver<std::monostate>;

// The last path component, as a path's file name is understood: trailing "." components are
// ignored, and a path ending in ".." or made only of a root has none.
std::optional<std::string> file_name_of(const std::string& command) {
  std::filesystem::path p(command);
  std::optional<std::string> last;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "." || part == p.root_name() || part == p.root_directory())
      continue;
    last = s;
  }
  if (!last || *last == "..")
    return std::nullopt;
  return last;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

rt::Task<void> drain_stderr(int fd, std::string agent_id, protocol::LineObserver observer) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
  protocol::LineSplitter lines(protocol::LineSplitter::kDefaultMaxLine);
  std::vector<char> buffer(16 * 1024);
  auto emit = [&](std::string_view line) {
    if (observer)
      observer(protocol::Direction::Stderr, line);
    else
      LOG_DEBUG(kTarget, "agent stderr",
                {{"agent_id", logging::display(agent_id)},
                 {"line", logging::outside(line, kLoggedLineBytes)}});
  };
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Error output is only ever logged: an over-long line is cut rather than ending the drain.
    if (n > 0 && !lines.feed(std::string_view(buffer.data(), n), emit))
      lines = protocol::LineSplitter(protocol::LineSplitter::kDefaultMaxLine);
    if (ec)
      break;
  }
  if (auto rest = lines.finish())
    emit(*rest);
}

// Sends initialize (racing a shutdown request), refuses any protocol version but ours, hands the
// connection to the launcher, then holds the connection open until shutdown is requested. Ends
// with an error only when initialize failed; `initialized` tells the caller it got that far.
rt::Task<Result<void>> initialize_step(protocol::Connection conn, StartupSender& startup_tx,
                                       ShutdownReceiver& shutdown_rx, bool& initialized) {
  using namespace asio::experimental::awaitable_operators;
  protocol::InitializeRequest request;
  request.protocol_version = protocol::kProtocolVersion;
  request.client_capabilities.fs = {.read_text_file = false, .write_text_file = false};
  request.client_capabilities.terminal = true;
  request.client_info = protocol::Implementation{.name = "varo", .version = "0.1.3"};

  auto first = co_await (shutdown_rx.recv() ||
                         conn.request_as<protocol::InitializeResponse>("initialize", request));
  if (first.index() == 0) {
    LOG_INFO(kTarget, "agent shutdown requested before initialize completed");
    co_return Result<void>{};
  }
  CO_TRY_ASSIGN(auto response, std::get<1>(std::move(first)));
  if (response.protocol_version != protocol::kProtocolVersion)
    co_return std::unexpected(
        RpcError::internal_error(Json("agent selected an unsupported ACP protocol version")));
  initialized = true;
  if (!startup_tx.send(StartupResult{conn, std::move(response.agent_capabilities),
                                     std::move(response.auth_methods)})) {
    LOG_INFO(kTarget, "agent startup receiver dropped; shutting down initialized connection");
    co_return Result<void>{};
  }
  (void)co_await shutdown_rx.recv();
  co_return Result<void>{};
}

// The connection ends when the agent's process exits, not only when its output ends. Waiting for
// the exit also ends the process group, so the output normally ends at once and what the agent
// wrote before exiting is still read; a descendant that left the group may keep the output open,
// which must not keep a dead agent connected.
rt::Task<Result<void>> close_when_exited(protocol::ChildProcess& child, protocol::Connection conn,
                                         std::string agent_id, std::chrono::milliseconds grace) {
  auto status = co_await child.wait();
  LOG_DEBUG(
      kTarget, "agent process exited",
      {{"agent_id", logging::display(agent_id)}, {"status", logging::display(status.to_string())}});
  if (!co_await rt::timeout(grace, conn.closed()))
    conn.close();
  co_await conn.closed();
  co_return Result<void>{};
}

// Owns one agent from start to end: starts the process and its stderr drain, serves the JSON-RPC
// connection while the initialize step runs, and on the way out (shutdown requested, connection
// ended or failed) closes the connection, releases the agent's terminals, stops the process group,
// ends the sessions and raises the closed flag. A failure is logged and, while the launcher still
// waits for initialize, handed to it as the cause of the failed launch.
rt::Task<void> connection_task(std::string agent_id, SdkAgent agent, StartupSender startup_tx,
                               ShutdownReceiver shutdown_rx, rt::WatchSender<bool> closed_tx,
                               std::shared_ptr<SessionTable> sessions,
                               std::shared_ptr<pty::TerminalManager> terminals,
                               std::shared_ptr<protocol::ByteBudget> budget, SpawnOptions options) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<RpcError> failure;
  auto child = protocol::ChildProcess::spawn(agent.process_spec());
  if (!child) {
    failure = child.error();
  } else {
    auto ex = co_await rt::this_executor;
    auto drain = rt::spawn(ex, drain_stderr(child->take_stderr(), agent_id, agent.observer));
    auto conn = protocol::Connection::create(
        ex, child->take_stdout(), child->take_stdin(),
        client_handlers({.agent_id = agent_id,
                         .sessions = sessions,
                         .terminals = terminals,
                         .permission_timeout = options.permission_timeout}),
        {.name = "varo",
         .max_queued_bytes = options.max_queued_bytes,
         .max_session_queue_bytes = options.max_session_queue_bytes,
         .budget = std::move(budget),
         .observer = agent.observer});
    bool initialized = false;
    auto ended =
        co_await (conn.run() || initialize_step(conn, startup_tx, shutdown_rx, initialized) ||
                  close_when_exited(*child, conn, agent_id, options.exit_output_grace));
    Result<void> outcome = std::visit([](auto& r) { return std::move(r); }, ended);
    if (outcome && ended.index() != 1 && !initialized)
      outcome = std::unexpected(RpcError::connection_closed()); // gone before initialize ended
    if (!outcome)
      failure = outcome.error();
    conn.close();
    // Terminals the agent started must not outlive its connection.
    co_await release_terminals_when_closed(conn, terminals);
    auto status = co_await child->shutdown(options.process);
    LOG_DEBUG(kTarget, "agent process ended",
              {{"agent_id", logging::display(agent_id)},
               {"status", logging::display(status.to_string())}});
    // The group is gone, so its error output ends; never wait on it for long regardless.
    if (!(co_await rt::timeout(std::chrono::milliseconds(200), drain.join())))
      drain.abort();
  }
  if (failure) {
    LOG_ERROR(kTarget, "agent connection terminated",
              {{"agent_id", logging::display(agent_id)},
               {"error", logging::display(failure->to_string())}});
    // Tells a launcher still waiting for initialize why it never came; ignored once it did.
    (void)startup_tx.send(std::unexpected(std::move(*failure)));
  }
  sessions->close_all();
  closed_tx.send(true);
}

} // namespace

SdkAgent installed_agent_to_sdk_agent(const registry::install::InstalledAgent& agent) {
  SdkAgent out;
  auto name = file_name_of(agent.command);
  out.name = name && util::is_valid_utf8(*name) ? *name : "agent";
  out.command = agent.command;
  out.args = agent.args;
  bool has_rust_log = false;
  for (const auto& [key, value] : agent.env) {
    out.env.emplace_back(key, value);
    has_rust_log = has_rust_log || key == "RUST_LOG";
  }
  if (agent_debug_enabled()) {
    if (!has_rust_log) {
      std::string filter(kDefaultRustLog);
      if (auto v = util::env_var("VARO_AGENT_RUST_LOG"))
        filter = *v;
      else if (auto r = util::env_var("RUST_LOG"))
        filter = *r;
      out.env.emplace_back("RUST_LOG", std::move(filter));
    }
    // Lines can hold prompts and file contents: they stay at debug level.
    out.observer = [agent_id = agent.agent_id](protocol::Direction d, std::string_view line) {
      LOG_DEBUG(kTarget, "agent stdio",
                {{"agent_id", logging::display(agent_id)},
                 {"direction", logging::display(protocol::to_string(d))},
                 {"line", logging::outside(line, kLoggedLineBytes)}});
    };
  }
  return out;
}

bool agent_debug_enabled() {
  auto value = util::env_var("VARO_AGENT_DEBUG");
  if (!value)
    return false;
  const std::string v = ascii_lower(util::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// ---- AgentProcessHandle ----------------------------------------------------------------------

AgentProcessHandle::AgentProcessHandle(ShutdownSender tx, std::string id, rt::JoinHandle<void> t,
                                       std::chrono::milliseconds shutdown_timeout)
    : shutdown_tx(std::move(tx)), agent_id(std::move(id)), task(std::move(t)),
      shutdown_timeout_(shutdown_timeout) {}

AgentProcessHandle::~AgentProcessHandle() {
  request_shutdown();
  if (task) {
    task->abort();
    task.reset();
  }
}

void AgentProcessHandle::request_shutdown() {
  if (auto tx = std::exchange(shutdown_tx, std::nullopt))
    (void)tx->send(std::monostate{}); // a task that already ended just does not listen
}

rt::Task<void> AgentProcessHandle::shutdown() && {
  request_shutdown();
  if (!task)
    co_return;
  auto joined = std::exchange(task, std::nullopt);
  auto outcome = co_await rt::timeout(shutdown_timeout_, joined->join());
  if (!outcome) {
    LOG_WARN(kTarget, "timed out waiting for agent shutdown; aborting connection task",
             {{"agent_id", logging::display(agent_id)},
              {"timeout_ms", static_cast<std::int64_t>(shutdown_timeout_.count())}});
    joined->abort();
    (void)co_await joined->join();
    co_return;
  }
  if (*outcome) {
    LOG_INFO(kTarget, "agent process stopped", {{"agent_id", logging::display(agent_id)}});
  } else if (outcome->error() == rt::JoinError::Panicked) {
    LOG_WARN(kTarget, "agent connection task failed",
             {{"agent_id", logging::display(agent_id)},
              {"error", logging::display(outcome->error().to_string())}});
  } else {
    LOG_INFO(kTarget, "agent connection task cancelled",
             {{"agent_id", logging::display(agent_id)}});
  }
}

// ---- AgentConnection -------------------------------------------------------------------------

AgentConnection::AgentConnection(std::string id, protocol::Connection conn,
                                 protocol::AgentCapabilities caps,
                                 std::vector<protocol::AuthMethod> auth,
                                 std::shared_ptr<SessionTable> table,
                                 std::shared_ptr<pty::TerminalManager> terms,
                                 std::chrono::milliseconds permission_wait, std::size_t turn_bytes,
                                 rt::WatchReceiver<bool> closed_rx, AgentProcessHandle process,
                                 std::shared_ptr<protocol::ByteBudget> charged_to,
                                 session::FieldBounds bounds, std::size_t event_log_bytes)
    : agent_id(std::move(id)), connection(std::move(conn)), agent_capabilities(std::move(caps)),
      auth_methods(std::move(auth)), sessions(std::move(table)), terminals(std::move(terms)),
      permission_timeout(permission_wait), max_turn_bytes(turn_bytes), closed(std::move(closed_rx)),
      budget(std::move(charged_to)), field_bounds(bounds), max_event_log_bytes(event_log_bytes),
      task_(process.task.value_or(rt::JoinHandle<void>{})), process_(std::move(process)) {}

void AgentConnection::kill_process() {
  // Aborting the task unwinds it, and the child process it owns kills its group on the way out.
  task_.abort();
}

bool AgentConnection::is_closed() const {
  return closed.borrow();
}

rt::Task<void> AgentConnection::wait_closed() const {
  auto rx = closed;
  if (rx.borrow_and_update())
    co_return;
  while (co_await rx.changed()) {
    if (rx.borrow())
      co_return;
  }
}

rt::Task<void> AgentConnection::shutdown() {
  std::optional<AgentProcessHandle> handle;
  {
    auto guard = co_await process_mutex_.lock();
    handle = std::exchange(process_, std::nullopt);
  }
  if (!handle)
    co_return;
  sessions->close_all();
  co_await std::move(*handle).shutdown();
}

// ---- spawn_agent -----------------------------------------------------------------------------

rt::Task<AcpResult<std::shared_ptr<AgentConnection>>>
spawn_agent(registry::install::InstalledAgent installed, SpawnOptions options) {
  const std::string agent_id = installed.agent_id;
  LOG_INFO(
      kTarget, "spawning agent process",
      {{"agent_id", logging::display(agent_id)}, {"cmd", logging::display(installed.command)}});
  SdkAgent agent = installed_agent_to_sdk_agent(installed);

  auto [startup_tx, startup_rx] = rt::Oneshot<Result<StartupResult>>::create();
  auto [shutdown_tx, shutdown_rx] = rt::Oneshot<std::monostate>::create();
  auto [closed_tx, closed_rx] = rt::Watch<bool>::create(false);
  auto sessions = std::make_shared<SessionTable>();
  auto ex = co_await rt::this_executor;
  auto terminals = std::make_shared<pty::TerminalManager>(ex);
  auto budget = protocol::ByteBudget::create(
      options.max_agent_bytes, options.agent_budget ? options.agent_budget : options.total_budget);
  auto task = rt::spawn(ex, connection_task(agent_id, std::move(agent), std::move(startup_tx),
                                            std::move(shutdown_rx), std::move(closed_tx), sessions,
                                            terminals, budget, options));
  AgentProcessHandle handle(std::move(shutdown_tx), agent_id, std::move(task),
                            options.shutdown_timeout);

  std::optional<rt::OneshotReceiver<Result<StartupResult>>> receiver(std::move(startup_rx));
  auto started = co_await rt::timeout(options.initialize_timeout, receiver->recv());
  receiver.reset(); // stop listening before anything else
  if (!started) {
    LOG_WARN(kTarget, "timed out waiting for agent initialize",
             {{"agent_id", logging::display(agent_id)},
              {"timeout_ms", static_cast<std::int64_t>(options.initialize_timeout.count())}});
    co_await std::move(handle).shutdown();
    co_return std::unexpected(error::AcpError::timeout("agent initialize"));
  }
  if (!*started || !**started) {
    co_await std::move(handle).shutdown();
    auto failed = error::AcpError::connection_failed("failed to establish connection");
    if (*started)
      failed = std::move(failed).caused_by((**started).error());
    co_return std::unexpected(std::move(failed));
  }
  StartupResult result = std::move(***started);
  co_return std::make_shared<AgentConnection>(
      agent_id, std::move(result.connection), std::move(result.agent_capabilities),
      std::move(result.auth_methods), std::move(sessions), std::move(terminals),
      options.permission_timeout, options.max_turn_bytes, std::move(closed_rx), std::move(handle),
      std::move(budget), options.field_bounds, options.max_event_log_bytes);
}

} // namespace acp::connection
