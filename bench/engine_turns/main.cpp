// Prompt turns through the session engine: SendPrompt's body (user message stored, turn started,
// the turn task forwarding and storing the agent's reply) with the demo agent at zero delay, the
// store on disk, and 8 SubscribeSession readers following the session, next to the ACP layer alone
// (the same prompts, their updates read straight from the session's stream) in the same run.
//
//   bench_engine_turns [prompts] [reply_words]   (defaults: 300 2000)
//
// One prompt runs at a time, as in a real session. The engine is measured twice: with the turn
// task's real 25 ms quiet period after the agent's answer (which bounds a single session's turn
// rate) and with no quiet period (the engine's own cost per event). The ratio compares the time
// per prompt with the ACP layer alone.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "acp/manager/connection_manager.h"
#include "rt/broadcast.h"
#include "rt/runtime.h"
#include "server/session/prompt_road.h"

namespace {

namespace protocol = acp::protocol;
namespace pb = varo::session::v1;
using protocol::Json;
using Clock = std::chrono::steady_clock;
constexpr int kReaders = 8;

std::string long_text(int words) {
  std::string text;
  for (int w = 0; w < words; ++w)
    text += (w ? " word" : "word") + std::to_string(w);
  return text;
}

struct Figures {
  double seconds = 0;
  std::size_t prompts = 0;
  std::size_t delivered = 0; // events handed out, over all streams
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
      ++f.delivered;
  }
  while (f.delivered < static_cast<std::size_t>(prompts)) {
    if (!co_await stream.next())
      break;
    ++f.delivered;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.prompts = static_cast<std::size_t>(prompts);
  co_return f;
}

rt::Task<std::size_t> count(server::session::ReplyStream<pb::PromptEvent> stream) {
  std::size_t n = 0;
  while (auto item = co_await stream.recv())
    n += item->has_value();
  co_return n;
}

rt::Task<void> follow(server::session::ReplyStream<pb::SessionEvent> stream,
                      std::shared_ptr<std::atomic<std::size_t>> seen) {
  while (auto item = co_await stream.recv())
    seen->fetch_add(item->has_value());
}

rt::Task<Figures> through_engine(server::session::PromptRoad& road, std::string session_id,
                                 int prompts, const std::string& text) {
  auto ex = co_await rt::this_executor;
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  for (int r = 0; r < kReaders; ++r) {
    pb::SubscribeSessionRequest subscribe;
    subscribe.set_session_id(session_id);
    auto events = co_await road.subscribe_session(std::move(subscribe));
    rt::spawn(ex, follow(std::move(*events), seen));
  }
  Figures f;
  auto start = Clock::now();
  for (int i = 0; i < prompts; ++i) {
    pb::SendPromptRequest request;
    request.set_session_id(session_id);
    request.add_prompt()->mutable_text()->set_text(text);
    auto stream = co_await road.send_prompt(std::move(request));
    if (!stream) {
      std::fprintf(stderr, "send_prompt: %s\n", stream.error().error_message().c_str());
      std::abort();
    }
    f.delivered += co_await count(std::move(*stream));
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.delivered += seen->load();
  f.prompts = static_cast<std::size_t>(prompts);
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
  if (auto connected = co_await manager->ensure_connected("demo", resolver); !connected) {
    std::fprintf(stderr, "cannot start the demo agent: %s\n",
                 connected.error().to_string().c_str());
    co_return;
  }
  auto conn = *manager->live_connection("demo");

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-engine-turns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = (co_await server::db::Db::open(dir / "varo.db")).value();
  auto list = rt::Broadcast<pb::SessionListEvent>::create(64);

  server::session::PromptRoad::Hooks hooks;
  hooks.live_session = [manager](server::db::SessionRow row)
      -> rt::Task<std::expected<acp::connection::Session, grpc::Status>> {
    auto live = co_await manager->get_session(row.id);
    if (!live)
      co_return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "not live"));
    co_return std::move(*live);
  };
  hooks.ensure_connected = [](std::string) -> rt::Task<std::expected<void, grpc::Status>> {
    co_return std::expected<void, grpc::Status>{};
  };

  auto new_session = [&]() -> rt::Task<std::string> {
    std::vector<std::string> no_dirs;
    auto session = (co_await manager->create_session("demo", "/tmp", std::move(no_dirs))).value();
    std::string id = session.session_id();
    auto create = [id](server::db::SyncDb& s) {
      return s.create_session(id, "demo", "", "/tmp", "");
    };
    (void)(co_await db.run(std::move(create))).value();
    co_return id;
  };

  const std::string text = long_text(reply_words);
  server::session::PromptRoad drained(manager, db, list, hooks);
  server::session::PromptRoad undrained(manager, db, list, hooks,
                                        {.turn_drain_quiet = std::chrono::milliseconds(0)});

  // (Arguments bound to names first: g++ 12 mishandles a co_await nested in a co_await operand.)
  std::string warm_id = co_await new_session();
  (void)co_await through_engine(undrained, warm_id, prompts / 10 + 1, text);
  auto alone = co_await acp_layer_alone(*conn, prompts, text);
  std::string drained_id = co_await new_session();
  auto engine = co_await through_engine(drained, drained_id, prompts, text);
  std::string raw_id = co_await new_session();
  auto engine_raw = co_await through_engine(undrained, raw_id, prompts, text);
  co_await manager->disconnect_all();
  std::filesystem::remove_all(dir);

  std::printf("%s\n", fmt::format("demo agent, zero delay, {} prompts of {} words, store on disk, "
                                  "SendPrompt stream + {} SubscribeSession readers",
                                  prompts, reply_words, kReaders)
                          .c_str());
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%s\n", fmt::format("  {:<30} {:8.1f} prompts/s {:10.0f} events/s out  ratio to "
                                    "ACP layer (time per prompt): {:.2f}",
                                    name, f.prompts / f.seconds, f.delivered / f.seconds,
                                    (f.seconds / f.prompts) / (alone.seconds / alone.prompts))
                            .c_str());
  };
  row("ACP layer alone", alone);
  row("engine, 25 ms quiet period", engine);
  row("engine, no quiet period", engine_raw);
}

} // namespace

int main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::atoi(argv[1]) : 300;
  const int reply_words = argc > 2 ? std::atoi(argv[2]) : 2000;
  rt::Runtime runtime;
  runtime.block_on(bench(prompts, reply_words));
  return 0;
}
