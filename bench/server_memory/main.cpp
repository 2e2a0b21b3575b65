// What strangers, and finished prompts, cost the served binary's memory: `varo-cli serve` (demo
// mode, demo agent at zero delay) on a temporary data folder, with the server's peak RSS (VmHWM,
// reset before each step) and its RSS a few seconds after each.
//
//   bench_server_memory [--pair-connections N] [--pair-bytes B] [--reset-rounds R]
//                         [--resets-per-round K] [--prompt-batches P] [--prompts-per-batch Q]
//                         [--settle-seconds S]
//
// pair: N connections at once, each sending one Pair request of B bytes without a device token
// (default 128 of just under 4 MiB, the pairing service's limit). reset: R rounds of K streams
// opened and reset at once (HEADERS then RST_STREAM), on as many connections as the server lets
// them have. prompts: P batches, each a new demo-agent session sent Q prompts one after the
// other and then deleted.
#include "cli/test/served.h"

#include <fmt/format.h>

#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/proto/test/client.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
  int pair_connections = 128;
  std::size_t pair_bytes = 4 * 1024 * 1024 - 64;
  int reset_rounds = 3;
  int resets_per_round = 50'000;
  int prompt_batches = 3;
  int prompts_per_batch = 2000;
  int settle_seconds = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (arg == "--pair-connections") {
      o.pair_connections = static_cast<int>(value);
    } else if (arg == "--pair-bytes") {
      o.pair_bytes = static_cast<std::size_t>(value);
    } else if (arg == "--reset-rounds") {
      o.reset_rounds = static_cast<int>(value);
    } else if (arg == "--resets-per-round") {
      o.resets_per_round = static_cast<int>(value);
    } else if (arg == "--prompt-batches") {
      o.prompt_batches = static_cast<int>(value);
    } else if (arg == "--prompts-per-batch") {
      o.prompts_per_batch = static_cast<int>(value);
    } else if (arg == "--settle-seconds") {
      o.settle_seconds = static_cast<int>(value);
    } else {
      fmt::print(stderr, "bench_server_memory: unknown option {}\n", arg);
      std::exit(2);
    }
  }
  return o;
}

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return -1;
}

// Starts the peak RSS afresh.
void reset_peak(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

void report(const std::string& what, pid_t pid, double before, int settle_seconds) {
  const double peak = status_mib(pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  fmt::print("{}: RSS before {:.0f} MiB, peak {:.0f} MiB, {} s after {:.0f} MiB\n", what, before,
             peak, settle_seconds, status_mib(pid, "VmRSS"));
}

// Every connection sends its one request at the same moment.
void pair_flood(const cli::test::Served& server, const Options& o) {
  const pid_t pid = server.pid();
  const double before = status_mib(pid, "VmRSS");
  reset_peak(pid);
  const std::string body = server::proto::test::message_of_size(o.pair_bytes);
  std::vector<std::shared_ptr<grpc::Channel>> connections;
  for (int i = 0; i < o.pair_connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxSendMessageSize(-1);
    connections.push_back(server.channel(args));
    connections.back()->WaitForConnected(std::chrono::system_clock::now() + 10s);
  }
  std::vector<std::thread> callers;
  std::vector<grpc::StatusCode> codes(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    callers.emplace_back([&, i] {
      codes[i] = server::proto::test::raw_call(
                     connections[i], "/varo.pairing.v1.PairingService/Pair", {body}, std::nullopt)
                     .status.error_code();
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  int refused = 0;
  for (auto code : codes) {
    refused += code == grpc::StatusCode::RESOURCE_EXHAUSTED ? 1 : 0;
  }
  report(fmt::format("pair, {} connections of {} bytes ({} refused for room)", o.pair_connections,
                     o.pair_bytes, refused),
         pid, before, o.settle_seconds);
}

void reset_flood(const cli::test::Served& server, const Options& o) {
  const pid_t pid = server.pid();
  const int port = server.ready()["port"].get<int>();
  for (int round = 1; round <= o.reset_rounds; ++round) {
    const double before = status_mib(pid, "VmRSS");
    reset_peak(pid);
    int sent = 0;
    int connections = 0;
    while (sent < o.resets_per_round) {
      server::proto::test::RawHttp2 flood(port);
      ++connections;
      // Past its share the server closes the connection; what it took before counts.
      (void)flood.open_and_reset("/varo.pairing.v1.PairingService/Pair", 64);
      sent += 64;
    }
    report(
        fmt::format("rapid reset round {}, {} streams on {} connections", round, sent, connections),
        pid, before, o.settle_seconds);
  }
}

// Prompts to sessions that are deleted afterwards: what stays is what finished prompts left.
bool prompt_batches(const cli::test::Served& server, const Options& o) {
  namespace sv = varo::session::v1;
  const pid_t pid = server.pid();
  const std::string token = server.pair("bench");
  auto sessions = sv::SessionService::NewStub(server.channel());
  for (int batch = 1; batch <= o.prompt_batches; ++batch) {
    const double before = status_mib(pid, "VmRSS");
    reset_peak(pid);
    sv::CreateSessionRequest create;
    create.set_agent_id("varo-demo-agent");
    sv::CreateSessionResponse created;
    if (auto status = sessions->CreateSession(cli::test::context(token).get(), create, &created);
        !status.ok()) {
      fmt::print(stderr, "CreateSession: {}\n", status.error_message());
      return false;
    }
    for (int i = 0; i < o.prompts_per_batch; ++i) {
      sv::SendPromptRequest prompt;
      prompt.set_session_id(created.session().id());
      prompt.add_prompt()->mutable_text()->set_text(fmt::format("prompt {}", i));
      auto ctx = cli::test::context(token);
      auto stream = sessions->SendPrompt(ctx.get(), prompt);
      sv::PromptEvent event;
      while (stream->Read(&event)) {
      }
      if (auto status = stream->Finish(); !status.ok()) {
        fmt::print(stderr, "SendPrompt: {}\n", status.error_message());
        return false;
      }
    }
    sv::DeleteSessionRequest remove;
    remove.set_session_id(created.session().id());
    sv::DeleteSessionResponse removed;
    (void)sessions->DeleteSession(cli::test::context(token).get(), remove, &removed);
    report(fmt::format("prompts, batch {} of {} on a session then deleted", batch,
                       o.prompts_per_batch),
           pid, before, o.settle_seconds);
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path root =
      fs::temp_directory_path() / fmt::format("varo-server-memory-{}", ::getpid());
  fs::create_directories(root);
  bool ok = false;
  {
    cli::test::Served server(root, {.env = {{"VARO_DEMO_CHUNK_DELAY_MS", "0"}}});
    if (server.ready().is_null()) {
      fmt::print(stderr, "bench_server_memory: the server did not start\n");
      return 1;
    }
    fmt::print("server pid {}, RSS at start {:.0f} MiB\n", server.pid(),
               status_mib(server.pid(), "VmRSS"));
    const bool prompted = prompt_batches(server, o);
    pair_flood(server, o);
    reset_flood(server, o);
    server.stop(SIGTERM);
    ok = prompted;
  }
  fs::remove_all(root);
  return ok ? 0 : 1;
}
