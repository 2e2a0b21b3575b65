// Prompt events per second: the demo agent's session/update lines (zero delay, long reply) taken
// into a prompt turn and read out through 1 and 8 cursors, next to the ACP layer alone (the same
// prompts, their updates read straight from the session's stream) measured in the same run.
//
//   bench_prompt_events [prompts] [reply_words]   (defaults: 3000 2000)
//
// One prompt runs at a time, as in a real session. "ACP layer" sends session/prompt and reads the
// update from the session stream; "prompt turn" goes through ConnectionManager::send_prompt, the
// session reader, the turn buffer and cursors that read every event of the turn up to Done. The
// ratio compares the time per prompt of the turn path with the ACP layer alone.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acp/manager/connection_manager.h"
#include "rt/runtime.h"

namespace {

namespace protocol = acp::protocol;
using protocol::Json;
using Clock = std::chrono::steady_clock;

std::string long_text(int words) {
  std::string text;
  for (int w = 0; w < words; ++w)
    text += (w ? " word" : "word") + std::to_string(w);
  return text;
}

// Reads one turn to its closing event; the number of events read.
rt::Task<std::size_t> read_turn(acp::connection::PromptEventCursor cursor) {
  std::size_t n = 0;
  while (auto e = co_await cursor.next()) {
    ++n;
    if (std::holds_alternative<acp::session::Done>(e->second))
      break;
  }
  co_return n;
}

struct Figures {
  double seconds = 0;
  std::size_t updates = 0;   // session/update lines taken in
  std::size_t delivered = 0; // events handed out, over all cursors
};

rt::Task<Figures> acp_layer_alone(const acp::connection::AgentConnection& conn, int prompts,
                                  const std::string& text) {
  protocol::NewSessionRequest request{.cwd = "/tmp"};
  auto created =
      co_await conn.connection.request_as<protocol::NewSessionResponse>("session/new", request);
  const std::string sid = created.value().session_id;
  auto stream = conn.connection.open_session(sid).value();
  Figures f;
  auto start = Clock::now();
  for (int i = 0; i < prompts; ++i) {
    Json params = protocol::to_value(protocol::PromptRequest{
        .session_id = sid, .prompt = {protocol::TextContent{.text = text}}});
    auto answer = co_await conn.connection.request("session/prompt", std::move(params));
    if (!answer)
      std::abort();
    while (stream.try_next())
      ++f.updates;
  }
  // (No co_await on the right of &&: GCC 12 evaluates it regardless of the left side.)
  while (f.updates < static_cast<std::size_t>(prompts)) {
    if (!co_await stream.next())
      break;
    ++f.updates;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.delivered = f.updates;
  co_return f;
}

rt::Task<Figures> through_turns(acp::manager::ConnectionManager& manager, int prompts,
                                const std::string& text, int cursors) {
  std::vector<std::string> no_dirs;
  auto session = (co_await manager.create_session("demo", "/tmp", std::move(no_dirs))).value();
  Figures f;
  auto ex = co_await rt::this_executor;
  auto start = Clock::now();
  for (int i = 0; i < prompts; ++i) {
    std::vector<protocol::ContentBlock> prompt{protocol::TextContent{.text = text}};
    auto first =
        (co_await manager.send_prompt(session.session_id(), std::move(prompt), "u", "a")).value();
    const auto start_seq = first.position();
    std::vector<rt::JoinHandle<std::size_t>> readers;
    readers.push_back(rt::spawn(ex, read_turn(std::move(first))));
    for (int c = 1; c < cursors; ++c)
      readers.push_back(rt::spawn(ex, read_turn(session.prompt_cursor(start_seq))));
    for (auto& r : readers)
      f.delivered += (co_await r.join()).value();
    f.updates += 1; // one agent_message_chunk per prompt with zero delay
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return f;
}

rt::Task<void> bench(int prompts, int reply_words) {
  ::unsetenv("VARO_DEMO_CHUNK_DELAY_MS");
  const registry::install::InstalledAgent demo{.agent_id = "demo", .command = DEMO_AGENT_MAIN};
  auto manager = acp::manager::ConnectionManager::create();
  auto resolver =
      [demo]() -> rt::Task<std::expected<registry::install::InstalledAgent, acp::error::AcpError>> {
    co_return demo;
  };
  auto connected = co_await manager->ensure_connected("demo", resolver);
  if (!connected) {
    std::fprintf(stderr, "cannot start the demo agent: %s\n",
                 connected.error().to_string().c_str());
    co_return;
  }
  auto conn = *manager->live_connection("demo");
  const std::string text = long_text(reply_words);

  (void)co_await through_turns(*manager, prompts / 10 + 1, text, 1); // warm-up
  auto alone = co_await acp_layer_alone(*conn, prompts, text);
  auto one = co_await through_turns(*manager, prompts, text, 1);
  auto eight = co_await through_turns(*manager, prompts, text, 8);
  co_await manager->disconnect_all();

  const double kib = static_cast<double>(text.size()) / 1024.0;
  std::printf("%s\n", fmt::format("demo agent, zero delay, {} prompts of {} words ({:.1f} KiB "
                                  "reply each), one prompt at a time",
                                  prompts, reply_words, kib)
                          .c_str());
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%s\n",
                fmt::format("  {:<22} {:9.0f} updates/s {:10.0f} events/s out  ratio to ACP "
                            "layer (time): {:.2f}",
                            name, f.updates / f.seconds, f.delivered / f.seconds,
                            (f.seconds / f.updates) / (alone.seconds / alone.updates))
                    .c_str());
  };
  row("ACP layer alone", alone);
  row("prompt turn, 1 cursor", one);
  row("prompt turn, 8 cursors", eight);
}

} // namespace

int main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int reply_words = argc > 2 ? std::atoi(argv[2]) : 2000;
  rt::Runtime runtime;
  runtime.block_on(bench(prompts, reply_words));
  return 0;
}
