// A scriptable ACP agent for tests, on acp::protocol's agent role. Usage: acp_fake_agent SCRIPT
// where SCRIPT is a JSON file:
//
//   {
//     "record": "/tmp/x/requests.jsonl",     // optional: every incoming message, one per line
//                                            // (the first line names this process: "_pid")
//     "ids_per_process": true,               // optional: session/new ids "fake-<pid>-N", so a
//                                            // restarted agent's ids do not repeat earlier ones
//     "linger": true,                        // optional: ignore SIGTERM and keep running after
//                                            // the input ends (an agent that will not stop)
//     "deaf": {"requests": N, "method_bytes": M},
//                                            // optional: answer initialize, then never read again
//                                            // and send N requests of unknown M-byte methods
//                                            // (recording "_flood_sent" once all are written)
//     "initialize": REPLY, "session/new": REPLY, "session/load": REPLY, "session/resume": REPLY,
//     "session/prompt": REPLY, "session/set_mode": REPLY, "session/set_config_option": REPLY,
//     "session/close": REPLY, "authenticate": REPLY
//   }
//   REPLY = {
//     "updates": [SessionUpdate, ...],  // sent as session/update to the request's session first
//     "update_delay_ms": 0,              // pause before each update
//     "flood": {"update": SessionUpdate, "times": N},
//                                        // instead of "updates": that update N times, written
//                                        // straight to the output as fast as the reader takes
//                                        // it (an agent streaming a reply of any length)
//     "permissions": [{"toolCall": ..., "options": [...], "sessionId": optional}, ...],
//                                        // asked all at once after the updates; when all are
//                                        // answered, one agent_message_chunk per request reports
//                                        // "permission <i>: <optionId>" or "permission <i>:
//                                        cancelled"
//     "delay_ms": 0,                     // pause before answering
//     "until_file": "/tmp/x/gate",       // before answering, wait until this file exists (a
//                                        // test opens the gate once it has set up a race)
//     "result": {...} | "error": {"code": .., "message": ..} | "silent": true | "exit": CODE
//   }
//
// Without a REPLY a method gets a plain default answer (initialize: protocol 1 and no
// capabilities; session/new: a fresh "fake-N" id, also added to a scripted result without one;
// session/prompt: "end_turn"; session/set_config_option: no options, so the client keeps its list;
// others: {}). "exit" ends the process (after a short pause that lets queued lines out) without
// answering.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "acp/protocol/rpc_peer.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace {

using acp::protocol::Json;
using acp::protocol::Result;
using acp::protocol::RpcError;

struct Agent {
  Json script;
  std::mutex record_mutex;
  std::atomic<int> next_session{1};

  void record(const std::string& method, const Json& params) {
    if (!script.contains("record"))
      return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(script["record"].get<std::string>(), std::ios::app);
    out << Json{{"method", method}, {"params", params}}.dump() << "\n";
  }
};

Json default_result(Agent& agent, const std::string& method) {
  if (method == "initialize")
    return {{"protocolVersion", 1},
            {"agentCapabilities", Json::object()},
            {"authMethods", Json::array()}};
  if (method == "session/new") {
    // Another process of the same script counts from 1 again: its ids would be taken.
    const std::string prefix = agent.script.value("ids_per_process", false)
                                   ? "fake-" + std::to_string(::getpid()) + "-"
                                   : "fake-";
    return {{"sessionId", prefix + std::to_string(agent.next_session++)}};
  }
  if (method == "session/prompt")
    return {{"stopReason", "end_turn"}};
  if (method == "session/set_config_option")
    return {{"configOptions", Json::array()}};
  return Json::object();
}

rt::Task<void> pause_ms(const Json& reply, const char* key) {
  if (reply.contains(key) && reply[key].get<int>() > 0)
    co_await rt::sleep(std::chrono::milliseconds(reply[key].get<int>()));
}

// Writes `line` `times` times to standard output, waiting whenever the pipe is full: paced by the
// reader, as a real agent writing to a pipe is, and holding one line however many it sends.
// Nothing else is written meanwhile: the request it answers is still open.
bool write_repeatedly(const std::string& line, std::uint64_t times) {
  for (std::uint64_t i = 0; i < times; ++i) {
    std::size_t at = 0;
    while (at < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
      } else {
        return false;
      }
    }
  }
  return true;
}

rt::Task<void> ask_permission(acp::protocol::Connection peer, Json params,
                              std::shared_ptr<std::vector<std::string>> outcomes, std::size_t i) {
  std::string* outcome = &(*outcomes)[i];
  auto answer = co_await peer.request("session/request_permission", std::move(params));
  if (!answer) {
    *outcome = "error " + answer.error().to_string();
    co_return;
  }
  const auto& o = (*answer)["outcome"];
  *outcome = o.value("outcome", "") == "selected" ? o.value("optionId", "") : "cancelled";
}

rt::Task<Result<Json>> serve(std::shared_ptr<Agent> agent, std::string method, Json params,
                             acp::protocol::Connection peer) {
  agent->record(method, params);
  Json reply = agent->script.value(method, Json::object());
  Json result = reply.contains("result") ? reply["result"] : default_result(*agent, method);
  std::string session_id = params.is_object() ? params.value("sessionId", "") : "";
  // A scripted session/new answer without an id gets a fresh one, as the default answer does.
  if (method == "session/new" && result.is_object() && !result.contains("sessionId"))
    result["sessionId"] = default_result(*agent, method)["sessionId"];
  if (method == "session/new" && result.is_object())
    session_id = result.value("sessionId", "");

  for (const auto& update : reply.value("updates", Json::array())) {
    co_await pause_ms(reply, "update_delay_ms");
    (void)peer.notify("session/update", Json{{"sessionId", session_id}, {"update", update}});
  }

  if (reply.contains("flood")) {
    const Json& flood = reply["flood"];
    const std::string line =
        Json{{"jsonrpc", "2.0"},
             {"method", "session/update"},
             {"params", {{"sessionId", session_id}, {"update", flood["update"]}}}}
            .dump() +
        "\n";
    const auto times = flood.value("times", std::uint64_t{0});
    auto write = [line, times] { return write_repeatedly(line, times); };
    if (!co_await rt::spawn_blocking(std::move(write)))
      std::_Exit(1);
  }

  const Json permissions = reply.value("permissions", Json::array());
  if (!permissions.empty()) {
    // Shared with the asking tasks, which outlive this handler if the connection ends first.
    auto outcomes = std::make_shared<std::vector<std::string>>(permissions.size());
    std::vector<rt::JoinHandle<void>> asks;
    for (std::size_t i = 0; i < permissions.size(); ++i) {
      Json p = permissions[i];
      if (!p.contains("sessionId"))
        p["sessionId"] = session_id;
      asks.push_back(rt::spawn(peer.executor(), ask_permission(peer, std::move(p), outcomes, i)));
    }
    for (auto& a : asks)
      (void)co_await a.join();
    for (std::size_t i = 0; i < outcomes->size(); ++i)
      (void)peer.notify(
          "session/update",
          Json{{"sessionId", session_id},
               {"update",
                {{"sessionUpdate", "agent_message_chunk"},
                 {"content",
                  {{"type", "text"},
                   {"text", "permission " + std::to_string(i) + ": " + (*outcomes)[i]}}}}}});
  }

  if (reply.contains("until_file")) {
    const std::filesystem::path gate = reply["until_file"].get<std::string>();
    while (!std::filesystem::exists(gate))
      co_await rt::sleep(std::chrono::milliseconds(1));
  }
  co_await pause_ms(reply, "delay_ms");
  if (reply.contains("exit")) {
    co_await rt::sleep(std::chrono::milliseconds(100));
    std::_Exit(reply["exit"].get<int>());
  }
  if (reply.value("silent", false)) {
    // Never answer; the client gives up or the connection ends.
    for (;;)
      co_await rt::sleep(std::chrono::hours(1));
  }
  if (reply.contains("error"))
    co_return std::unexpected(RpcError::from_json(reply["error"]));
  co_return result;
}

// Reads the initialize request, answers it and floods the client with requests it cannot
// answer, reading nothing more: every answer it is sent stays with the client. Ends when the
// client closes the pipe (SIGPIPE), else waits to be killed.
[[noreturn]] void run_deaf(Agent& agent, const Json& deaf) {
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
    line.push_back(c);
  const Json init = Json::parse(line, nullptr, false);
  const Json id = init.is_object() ? init.value("id", Json(1)) : Json(1);
  std::string out = Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"result",
                          {{"protocolVersion", 1},
                           {"agentCapabilities", Json::object()},
                           {"authMethods", Json::array()}}}}
                        .dump() +
                    "\n";
  const std::string method(deaf.value("method_bytes", 16), 'm');
  const int requests = deaf.value("requests", 0);
  ::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i <= requests; ++i) {
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n <= 0)
        std::_Exit(1);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    out = Json{{"jsonrpc", "2.0"}, {"id", 1000 + i}, {"method", method}, {"params", Json::object()}}
              .dump() +
          "\n";
  }
  agent.record("_flood_sent", requests);
  for (;;)
    ::pause();
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: acp_fake_agent SCRIPT\n");
    return 2;
  }
  auto agent = std::make_shared<Agent>();
  {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    agent->script = Json::parse(text.str(), nullptr, false);
    if (agent->script.is_discarded() || !agent->script.is_object()) {
      std::fprintf(stderr, "unreadable script %s\n", argv[1]);
      return 2;
    }
  }
  agent->record("_pid", ::getpid());
  if (agent->script.contains("deaf"))
    run_deaf(*agent, agent->script["deaf"]);
  const bool linger = agent->script.value("linger", false);
  if (linger)
    ::signal(SIGTERM, SIG_IGN);
  rt::Runtime runtime;
  acp::protocol::Handlers handlers;
  handlers.fallback_request(
      [agent](std::string method, Json params, acp::protocol::Connection peer) {
        return serve(agent, std::move(method), std::move(params), std::move(peer));
      });
  handlers.fallback_notification(
      [agent](std::string method, Json params, acp::protocol::Connection) -> rt::Task<void> {
        agent->record(method, params);
        co_return;
      });
  int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  auto conn = acp::protocol::Connection::create(runtime.executor(), in, out, std::move(handlers),
                                                {.name = "fake-agent"});
  auto result = runtime.block_on(conn.run());
  while (linger)
    ::pause();
  return result ? 0 : 1;
}
