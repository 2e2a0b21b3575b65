// Throughput of the ACP protocol layer against the demo agent, next to a raw baseline measured in
// the same run.
//
//   bench_acp_throughput [round_trips] [long_prompts] [reply_words]   (defaults: 20000 2000 2000)
//
// Protocol side: our client (acp::connection::spawn_agent) drives a real demo agent process.
//   1. Round trips: one short prompt at a time; each is a request, one session/update and an
//      answer.
//   2. Long replies: 16 prompts in flight, each answered by one session/update carrying a reply of
//      `reply_words` words, read from the session's stream; in five rounds, each with its own
//      baseline right after it.
// Baseline: the very lines the agent sends for each workload (updates and answers), written
//   through a raw pipe by one thread and read, cut into lines and parsed as JSON by another.
// The ratio is protocol time over baseline time for the same messages (1.0 = no overhead).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acp/connection/agent_connection.h"
#include "acp/protocol/json_rpc.h"
#include "acp/protocol/schema.h"
#include "rt/runtime.h"

namespace {

namespace protocol = acp::protocol;
using protocol::Json;
using Clock = std::chrono::steady_clock;

std::string reply_for(const std::string& prompt) {
  return "Varo Demo Agent received: \"" + prompt +
         "\"\n\nThis is a deterministic ACP response for app review and onboarding. No LLM or "
         "external AI provider was called.";
}

// The lines the demo agent writes for one prompt: the update, then the answer.
std::string agent_lines(const std::string& session_id, const std::string& prompt, std::int64_t id) {
  protocol::SessionNotification note{
      .session_id = session_id,
      .update = protocol::AgentMessageChunk{
          {.content = protocol::TextContent{.text = reply_for(prompt)}}}};
  return protocol::encode_notification("session/update", protocol::to_value(note)) + "\n" +
         protocol::encode_response(Json(id), Json{{"stopReason", "end_turn"}}) + "\n";
}

// Writes `bytes` through a pipe and parses every line on the other side; seconds taken.
double raw_baseline(const std::string& bytes, std::size_t expected_lines) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  auto start = Clock::now();
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n =
          ::write(fds[1], bytes.data() + off, std::min<std::size_t>(64 * 1024, bytes.size() - off));
      if (n <= 0)
        break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::size_t parsed = 0;
  protocol::LineSplitter lines;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0)
      break;
    lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
               [&](std::string_view l) { parsed += Json::parse(l).is_object() ? 1 : 0; });
  }
  writer.join();
  ::close(fds[0]);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (parsed != expected_lines)
    std::fprintf(stderr, "baseline parsed %zu of %zu lines\n", parsed, expected_lines);
  return secs;
}

Json prompt_params(const std::string& session_id, const std::string& text) {
  return protocol::to_value(protocol::PromptRequest{
      .session_id = session_id, .prompt = {protocol::TextContent{.text = text}}});
}

rt::Task<void> prompt_worker(protocol::Connection c, Json params, std::atomic<int>* next,
                             int total) {
  while (next->fetch_add(1) < total) {
    auto r = co_await c.request("session/prompt", params);
    if (!r)
      std::abort();
  }
}

constexpr int kInFlight = 16;

// Sends `count` prompts, `kInFlight` at a time, and reads their updates from the session's stream;
// the number of updates read.
rt::Task<int> prompts_in_flight(rt::Executor ex, protocol::Connection c,
                                protocol::SessionStream& stream, Json params, int count) {
  std::atomic<int> next{0};
  std::vector<rt::JoinHandle<void>> workers;
  for (int k = 0; k < kInFlight; ++k)
    workers.push_back(rt::spawn(ex, prompt_worker(c, params, &next, count)));
  int got = 0;
  while (got < count) {
    if (!co_await stream.next())
      break;
    ++got;
  }
  for (auto& w : workers)
    (void)co_await w.join();
  co_return got;
}

rt::Task<void> bench(int round_trips, int long_prompts, int reply_words) {
  auto ex = co_await rt::this_executor;
  ::unsetenv("VARO_DEMO_CHUNK_DELAY_MS");
  registry::install::InstalledAgent demo{.agent_id = "demo", .command = DEMO_AGENT_MAIN};
  auto conn = co_await acp::connection::spawn_agent(demo);
  if (!conn) {
    std::fprintf(stderr, "cannot start the demo agent: %s\n", conn.error().to_string().c_str());
    co_return;
  }
  auto& c = (*conn)->connection;
  // Operands of co_await are kept free of temporaries: GCC 12 may destroy them twice.
  protocol::NewSessionRequest new_session{.cwd = "/tmp"};
  auto created = co_await c.request_as<protocol::NewSessionResponse>("session/new", new_session);
  const std::string sid = created.value().session_id;
  auto stream = c.open_session(sid).value();

  // 1. Round trips, one in flight.
  const std::string short_prompt = "hello";
  auto t0 = Clock::now();
  int updates = 0;
  for (int i = 0; i < round_trips; ++i) {
    Json params = prompt_params(sid, short_prompt);
    auto r = co_await c.request("session/prompt", std::move(params));
    if (!r)
      std::abort();
    while (stream.try_next())
      ++updates;
  }
  // Never `cond && co_await x`: GCC 12 evaluates such an await even when `cond` is false.
  while (updates < round_trips) {
    if (!co_await stream.next())
      break;
    ++updates;
  }
  double rt_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string rt_bytes;
  for (int i = 0; i < round_trips; ++i)
    rt_bytes += agent_lines(sid, short_prompt, i + 3);
  double rt_raw = raw_baseline(rt_bytes, 2 * static_cast<std::size_t>(round_trips));

  // 2. The same short prompts, 16 in flight: the per-message cost without the wait for each answer.
  // Operands of co_await are kept free of temporaries (see above).
  const Json short_params = prompt_params(sid, short_prompt);
  auto t2 = Clock::now();
  (void)co_await prompts_in_flight(ex, c, stream, short_params, round_trips);
  double pipelined_secs = std::chrono::duration<double>(Clock::now() - t2).count();

  // 3. Long replies, 16 in flight, read from the session stream. The load of a shared machine
  // changes from one second to the next, so the prompts go in rounds, each timed right next to
  // its own baseline: the median of the rounds' ratios moves least with that load.
  std::string long_prompt;
  for (int w = 0; w < reply_words; ++w)
    long_prompt += (w ? " word" : "word") + std::to_string(w);
  const Json long_params = prompt_params(sid, long_prompt);
  double long_secs = 0;
  double long_raw = 0;
  int long_updates = 0;
  std::vector<double> round_ratios;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const int count = long_prompts / kRounds + (round < long_prompts % kRounds ? 1 : 0);
    if (count == 0)
      continue;
    auto t1 = Clock::now();
    const int got = co_await prompts_in_flight(ex, c, stream, long_params, count);
    const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
    std::string bytes;
    for (int i = 0; i < count; ++i)
      bytes += agent_lines(sid, long_prompt, i + 3 + round_trips + long_updates);
    const double raw = raw_baseline(bytes, 2 * static_cast<std::size_t>(count));
    long_secs += secs;
    long_raw += raw;
    long_updates += got;
    round_ratios.push_back(secs / raw);
  }
  std::sort(round_ratios.begin(), round_ratios.end());
  co_await (*conn)->shutdown();

  const double reply_kib = static_cast<double>(reply_for(long_prompt).size()) / 1024.0;
  std::printf("%s\n", fmt::format("round trips, 1 in flight ({} prompts, {} B per update)",
                                  round_trips, reply_for(short_prompt).size())
                          .c_str());
  std::printf("%s\n", fmt::format("  protocol: {:10.0f} round trips/s  {:10.0f} updates/s",
                                  round_trips / rt_secs, updates / rt_secs)
                          .c_str());
  std::printf("%s\n", fmt::format("  raw pipe: {:10.0f} messages/s parsed (same bytes)",
                                  2 * round_trips / rt_raw)
                          .c_str());
  std::printf("%s\n", fmt::format("  ratio protocol/raw time: {:.2f}", rt_secs / rt_raw).c_str());
  std::printf("%s\n", fmt::format("short prompts, {} in flight", kInFlight).c_str());
  std::printf("%s\n",
              fmt::format("  protocol: {:10.0f} round trips/s  {:10.0f} messages/s from the agent",
                          round_trips / pipelined_secs, 2 * round_trips / pipelined_secs)
                  .c_str());
  std::printf("%s\n",
              fmt::format("  ratio protocol/raw time: {:.2f}", pipelined_secs / rt_raw).c_str());
  std::printf("%s\n", fmt::format("long replies, {} in flight ({} prompts, {:.1f} KiB per update)",
                                  kInFlight, long_prompts, reply_kib)
                          .c_str());
  std::printf("%s\n",
              fmt::format("  protocol: {:10.0f} updates/s  {:8.1f} MiB/s of updates",
                          long_updates / long_secs, long_updates * reply_kib / 1024.0 / long_secs)
                  .c_str());
  std::printf("%s\n",
              fmt::format("  raw pipe: {:10.0f} updates/s  {:8.1f} MiB/s", long_prompts / long_raw,
                          long_prompts * reply_kib / 1024.0 / long_raw)
                  .c_str());
  std::printf("%s\n",
              fmt::format("  ratio protocol/raw time: {:.2f}", long_secs / long_raw).c_str());
  if (!round_ratios.empty())
    std::printf("%s\n", fmt::format("  ratio protocol/raw time, median of {} rounds: {:.2f} "
                                    "(rounds from {:.2f} to {:.2f})",
                                    round_ratios.size(), round_ratios[round_ratios.size() / 2],
                                    round_ratios.front(), round_ratios.back())
                            .c_str());
}

} // namespace

int main(int argc, char** argv) {
  int round_trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  int long_prompts = argc > 2 ? std::atoi(argv[2]) : 2000;
  int reply_words = argc > 3 ? std::atoi(argv[3]) : 2000;
  rt::Runtime runtime;
  runtime.block_on(bench(round_trips, long_prompts, reply_words));
  return 0;
}
