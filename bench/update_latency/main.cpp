// Agent update to client event over TLS gRPC: the latency from an agent's write of a
// `session/update` chunk to a client's receipt of it, and the highest update rate that 8
// followers still receive within 10 ms.
//
//   bench_update_latency [seconds_per_step]   (default 3)
//
// This program is three things at once. Run plainly, it is the driver: it starts itself as the
// served binary (`serve`, the same entry point as `varo-cli`, in demo mode) on a temporary data
// folder, pins and pairs a client over loopback TLS, creates a session and sends prompts. Run as
// `serve`, it is that server. Run as `demo-agent` (how the demo mode starts its agent: the
// server's own executable), it is a scripted ACP agent: a prompt "COUNT RATE" is answered with
// COUNT agent message chunks written RATE per second, each carrying the monotonic clock's time
// of its write, then "end_turn".
//
// Followers: the SendPrompt call itself, plus AttachPrompt calls for the second to the eighth;
// each on a thread of its own, over the one pinned connection. Every chunk a follower receives
// gives one latency (its receipt time less the time written into it; both processes read the
// same monotonic clock). The agent waits a moment before its first chunk so that every follower
// is attached; chunks a follower got replayed from before it attached are not counted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "cli/entry.h"
#include "cli/test/served.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace {

namespace pb = varo::session::v1;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstChunkAfter = std::chrono::milliseconds(300);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- the scripted agent ----

void write_line(const std::string& line) {
  std::string out = line + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    auto n = ::write(1, out.data() + off, out.size() - off);
    if (n <= 0) {
      std::_Exit(1);
    }
    off += static_cast<std::size_t>(n);
  }
}

void answer(const Json& id, Json result) {
  write_line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump());
}

void prompt(const Json& id, const Json& params) {
  const std::string session = params.value("sessionId", "");
  long count = 0;
  double rate = 1;
  for (const auto& block : params.value("prompt", Json::array())) {
    if (block.value("type", "") == "text") {
      std::sscanf(block.value("text", "").c_str(), "%ld %lf", &count, &rate);
    }
  }
  const auto head = fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":)"
                                R"({{"sessionId":{},"update":{{"sessionUpdate":)"
                                R"("agent_message_chunk","content":{{"type":"text","text":"@)",
                                Json(session).dump());
  const auto start = Clock::now() + kFirstChunkAfter;
  const auto step = std::chrono::duration<double>(1.0 / rate);
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<Clock::duration>(step * double(i)));
    write_line(head + std::to_string(now_ns()) + R"( "}}}})");
  }
  answer(id, Json{{"stopReason", "end_turn"}});
}

int scripted_agent() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = Json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method")) {
      continue;
    }
    const auto method = message["method"].get<std::string>();
    if (!message.contains("id")) {
      continue; // notifications (cancel) change nothing here
    }
    const auto& id = message["id"];
    const auto params = message.value("params", Json::object());
    if (method == "initialize") {
      answer(id, Json{{"protocolVersion", params.value("protocolVersion", Json(1))},
                      {"agentCapabilities", Json::object()},
                      {"authMethods", Json::array()}});
    } else if (method == "session/new") {
      answer(id, Json{{"sessionId", "scripted-" + std::to_string(::getpid())}});
    } else if (method == "session/prompt") {
      prompt(id, params);
    } else {
      write_line(Json{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", {{"code", -32601}, {"message", "Method not found"}}}}
                     .dump());
    }
  }
  return 0;
}

// ---- the driver ----

struct Step {
  int followers = 0;
  double rate = 0;
  std::vector<double> latencies_ms; // every follower's, together
  std::size_t expected = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Reads one follower's events; the chunks sent after `not_before` give latencies. False when
// the call carried no event at all.
bool follow(grpc::ClientReaderInterface<pb::PromptEvent>& stream, std::int64_t not_before,
            std::vector<double>& out) {
  pb::PromptEvent event;
  bool any = false;
  while (stream.Read(&event)) {
    const auto received = now_ns();
    any = true;
    if (!event.has_agent_message_chunk()) {
      continue;
    }
    const auto& text = event.agent_message_chunk().content().text().text();
    if (text.empty() || text[0] != '@') {
      continue;
    }
    const auto written = std::strtoll(text.c_str() + 1, nullptr, 10);
    if (written >= not_before) {
      out.push_back(double(received - written) / 1e6);
    }
  }
  return any;
}

bool run_step(pb::SessionService::Stub& stub, const std::string& token, const std::string& session,
              Step& step, double seconds) {
  const long count = std::max<long>(50, static_cast<long>(step.rate * seconds));
  step.expected = static_cast<std::size_t>(count) * static_cast<std::size_t>(step.followers);
  pb::SendPromptRequest request;
  request.set_session_id(session);
  request.add_prompt()->mutable_text()->set_text(fmt::format("{} {}", count, step.rate));
  auto ctx = cli::test::context(token, std::chrono::seconds(600));
  const auto sent_at = now_ns();
  auto stream = stub.SendPrompt(ctx.get(), request);

  std::vector<std::vector<double>> per(static_cast<std::size_t>(step.followers));
  std::vector<std::thread> threads;
  // The chunks written once every follower could be attached.
  const auto not_before =
      sent_at + std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstChunkAfter).count() / 2;
  for (int f = 1; f < step.followers; ++f) {
    threads.emplace_back([&, f] {
      // A call made before the turn is under way finds no prompt to follow: try again.
      for (int attempt = 0; attempt < 100; ++attempt) {
        auto c = cli::test::context(token, std::chrono::seconds(600));
        pb::AttachPromptRequest attach;
        attach.set_session_id(session);
        auto followed = stub.AttachPrompt(c.get(), attach);
        const bool read = follow(*followed, not_before, per[static_cast<std::size_t>(f)]);
        (void)followed->Finish();
        if (read) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  (void)follow(*stream, not_before, per[0]);
  const auto status = stream->Finish();
  for (auto& t : threads) {
    t.join();
  }
  if (!status.ok()) {
    std::fprintf(stderr, "SendPrompt failed: %s\n", status.error_message().c_str());
    return false;
  }
  for (auto& p : per) {
    step.latencies_ms.insert(step.latencies_ms.end(), p.begin(), p.end());
  }
  return true;
}

void print(Step& step) {
  const auto got = step.latencies_ms.size();
  const double p50 = percentile(step.latencies_ms, 0.50);
  const double p99 = percentile(step.latencies_ms, 0.99);
  const double max = step.latencies_ms.empty() ? 0 : step.latencies_ms.back();
  std::printf("%s\n", fmt::format("  {} follower(s), {:6.0f} updates/s ({:7.0f} events/s out): "
                                  "p50 {:6.3f} ms  p99 {:7.3f} ms  max {:7.3f} ms  ({} of {} "
                                  "events timed)",
                                  step.followers, step.rate, step.rate * step.followers, p50, p99,
                                  max, got, step.expected)
                          .c_str());
}

int drive(double seconds) {
  namespace fs = std::filesystem;
  const auto root =
      fs::temp_directory_path() / ("bench-update-latency-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int rc = 0;
  {
    cli::test::Served server(root, {.binary = fs::read_symlink("/proc/self/exe")});
    if (!server.ready().is_object()) {
      std::fprintf(stderr, "the served binary did not start (see %s)\n",
                   (root / "serve.err").c_str());
      return 1;
    }
    auto channel = server.channel();
    auto [token, paired] = cli::test::pair(channel, server.ready(), "bench");
    auto stub = pb::SessionService::NewStub(channel);
    pb::CreateSessionRequest create;
    create.set_agent_id("varo-demo-agent");
    pb::CreateSessionResponse created;
    if (!paired.ok() ||
        !stub->CreateSession(cli::test::context(token).get(), create, &created).ok()) {
      std::fprintf(stderr, "cannot pair or create a session on the served binary\n");
      return 1;
    }
    const auto session = created.session().id();
    Step warm{.followers = 1, .rate = 200};
    if (!run_step(*stub, token, session, warm, 0.5)) {
      return 1;
    }

    std::printf("agent update to client event, TLS gRPC, %.0f s per step\n", seconds);
    for (int followers : {1, 8}) {
      Step step{.followers = followers, .rate = 200};
      if (!run_step(*stub, token, session, step, seconds)) {
        return 1;
      }
      print(step);
    }
    std::printf("8 followers, rising rate until p99 passes 10 ms\n");
    double best = 0;
    for (double rate : {500.0, 1000.0, 2000.0, 2500.0, 4000.0, 6000.0, 8000.0, 12000.0}) {
      Step step{.followers = 8, .rate = rate};
      if (!run_step(*stub, token, session, step, seconds)) {
        rc = 1;
        break;
      }
      const double p99 = percentile(step.latencies_ms, 0.99);
      print(step);
      if (p99 > 10.0 || step.latencies_ms.size() < step.expected * 9 / 10) {
        break;
      }
      best = rate;
    }
    std::printf("%s\n", fmt::format("most events/s to 8 followers with p99 within 10 ms: {:.0f} "
                                    "({:.0f} updates/s)",
                                    best * 8, best)
                            .c_str());
  }
  fs::remove_all(root);
  return rc;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    return cli::exit_status(cli::main(argc, argv));
  }
  if (mode == "demo-agent") {
    return scripted_agent();
  }
  return drive(argc > 1 ? std::atof(argv[1]) : 3.0);
}
