// What an agent that sends its reply a character at a time makes the server hold, and what stays
// once the session is gone: the bytes malloc has handed out and not had back (mallinfo2, every
// arena; the objects still held, whatever the allocator keeps of freed memory) and the process's
// RSS, before, at the end of the turn and after the session was deleted.
//
//   bench_turn_memory [chunks]          (default 500000)
//   bench_turn_memory served [MiB] [varo-cli|-] [sessions] [chunk MiB]
//       (defaults 1024, the build's own, 1 and 1; another build as a baseline; VARO_BENCH_TRIM=1
//       also reads the server's RSS after gdb had it call malloc_trim)
//
// buffer: a live session's turn gets `chunks` one-character agent chunks while a reader that has
// read nothing holds the turn; then the reader takes them all; then session and reader go.
// engine: the same reply from a scripted agent process over ACP, through SendPrompt's body (the
// turn task storing the reply in a store on disk, a client reading the stream); then the session
// is deleted from the agent's connection and the store.
//
//   bench_turn_memory deaf [requests] [method_bytes]   (default 3000 and 1 MiB)
//
// deaf: an agent that reads nothing once initialized sends `requests` requests for unknown
// methods `method_bytes` long; what the server holds at its peak and once the agent is gone.
//   bench_turn_memory kept options|modes|load [sessions] [times]
//
// kept: what an agent's session updates make the server keep, through a connection manager and
// the scripted agent: `options` sends `times` (200) option lists at the list bounds (3.3 MB each)
// to each of `sessions` (8) sessions, each followed by a subscriber that reads nothing (the
// broadcast ring full); `modes` sends `times` (60) mode updates with 16 MiB ids to one session;
// `load` replays `times` (3072) 1 MiB chunks before answering session/load. It prints what is
// held at the sampled peak, after the updates, and after the sessions were deleted.
//   bench_turn_memory kept-served options|modes|load [sessions] [times] [varo-cli|-] [limit MiB]
//
// kept-served: the same cases through `varo-cli serve`, the server in a memory cgroup of its own
// (`limit`, 6 GiB by default; its address space bounded to that where no cgroup can be made),
// each options session followed by a gRPC subscriber that reads nothing; with another build of
// varo-cli (the baseline) the case runs against it first, then against this build's. It prints
// the server's RSS and the cgroup's charge at start, at the peak, after the updates, after the
// deletion (and after the subscribers went); a server the limit killed is reported as such.
// VARO_BENCH_TRIM=1 also has gdb make the server tell what malloc holds (malloc_stats) and call
// malloc_trim after the updates and at the end, and reads its RSS after each trim.
// served: `varo-cli serve` (its address space bounded to 6 GiB) and a scripted agent that answers
// a prompt in each of `sessions` sessions in turn with MiB in chunks of `chunk MiB` as fast as
// the server reads them; a client reads the prompt's
// stream; then the stored reply is read back and the session deleted. It prints the server's RSS
// before, its peak, and a few seconds after the turn and after the deletion.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "acp/connection/agent_connection.h"
#include "acp/connection/session.h"
#include "acp/manager/connection_manager.h"
#include "acp/session/bounds.h"
#include "cli/test/long_reply.h"
#include "cli/test/memory_cgroup.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/session/prompt_road.h"

namespace {

namespace pb = varo::session::v1;

// Bytes handed out by malloc and not yet freed, over every arena and the mapped blocks.
double held_mib() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:"))
      return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Sample {
  double held = held_mib();
  double rss = rss_mib();
};

void print_row(const char* step, const Sample& base, const Sample& now, std::size_t chunks) {
  const double held = now.held - base.held;
  std::printf("%s\n", fmt::format("  {:<34} held {:8.1f} MiB ({:6.0f} B per chunk)   RSS {:8.1f} "
                                  "MiB ({:+.1f})",
                                  step, held, held * 1024 * 1024 / static_cast<double>(chunks),
                                  now.rss, now.rss - base.rss)
                          .c_str());
}

acp::session::PromptEvent one_character(std::size_t i) {
  return acp::session::AgentMessageChunk{acp::protocol::ContentChunk{
      .content =
          acp::protocol::TextContent{.text = std::string(1, static_cast<char>('a' + i % 26))},
      .message_id = std::nullopt,
      .meta = std::nullopt}};
}

void buffer_alone(std::size_t chunks) {
  std::printf("buffer: %zu one-character chunks in one turn, a reader holding the turn\n", chunks);
  const Sample base;
  std::size_t read = 0;
  {
    auto session = acp::connection::Session::create(
        {.session_id = "bench", .agent_id = "bench", .cwd = "/tmp"});
    auto reader = session.begin_turn("u", "a", {});
    for (std::size_t i = 0; i < chunks; ++i)
      session.push_prompt_event(one_character(i));
    print_row("after the chunks", base, Sample{}, chunks);
    while (reader.try_next())
      ++read;
    session.push_prompt_event(acp::session::Done{});
    print_row("after the reader took them", base, Sample{}, chunks);
  }
  print_row("after session and reader went", base, Sample{}, chunks);
  std::printf("  (the reader took them as %zu events)\n", read);
}

#ifdef ACP_FAKE_AGENT_PATH
// The engine's side of the road: the session lives in the manager already.
class ManagerLink final : public server::session::AgentLink {
public:
  explicit ManagerLink(std::shared_ptr<acp::manager::ConnectionManager> manager)
      : manager_(std::move(manager)) {}
  server::Reply<acp::connection::Session> live_session(server::db::SessionRow row) const override {
    auto live = co_await manager_->get_session(row.id);
    if (!live)
      co_return std::unexpected(server::ServerError::not_found("not live"));
    co_return std::move(*live);
  }
  server::Reply<void> ensure_connected(std::string) const override {
    co_return std::expected<void, server::ServerError>{};
  }

private:
  std::shared_ptr<acp::manager::ConnectionManager> manager_;
};

rt::Task<bool> through_engine(std::size_t chunks, std::filesystem::path dir) {
  // Written as text: a JSON value of half a million updates would leave the bench's own heap
  // hundreds of megabytes larger than what it measures.
  const auto script = dir / "agent.json";
  {
    std::ofstream out(script);
    out << R"({"session/prompt":{"updates":[)";
    for (std::size_t i = 0; i < chunks; ++i)
      out << (i ? "," : "")
          << R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")"
          << static_cast<char>('a' + i % 26) << R"("}})";
    out << "]}}";
  }
  const registry::install::InstalledAgent agent{
      .agent_id = "flood", .command = ACP_FAKE_AGENT_PATH, .args = {script.string()}};
  auto manager = acp::manager::ConnectionManager::create();
  auto resolver = [agent]()
      -> rt::Task<std::expected<registry::install::InstalledAgent, acp::error::AcpError>> {
    co_return agent;
  };
  if (auto connected = co_await manager->ensure_connected("flood", resolver); !connected) {
    std::fprintf(stderr, "cannot start the agent: %s\n", connected.error().to_string().c_str());
    co_return false;
  }
  auto db = (co_await server::db::Db::open(dir / "varo.db")).value();
  server::session::PromptRoad road(manager, db, std::make_shared<const ManagerLink>(manager));

  std::printf("engine: %zu one-character chunks from an agent process, SendPrompt read whole\n",
              chunks);
  const Sample base;
  std::string id;
  acp::connection::WeakSession weak;
  {
    std::vector<std::string> no_dirs;
    auto session = (co_await manager->create_session("flood", "/tmp", std::move(no_dirs))).value();
    id = session.session_id();
    weak = session.downgrade();
    auto create = [id](server::db::SyncDb& s) {
      return s.create_session(id, "flood", "", "/tmp", "");
    };
    (void)(co_await db.run(std::move(create))).value();
  }
  std::size_t events = 0;
  {
    pb::SendPromptRequest request;
    request.set_session_id(id);
    request.add_prompt()->mutable_text()->set_text("go");
    auto stream = co_await road.send_prompt(std::move(request));
    if (!stream) {
      std::fprintf(stderr, "send_prompt: %s\n", stream.error().to_string().c_str());
      co_return false;
    }
    while (auto item = co_await stream->recv())
      events += item->has_value();
  }
  print_row("after the turn", base, Sample{}, chunks);
  (void)co_await manager->delete_session(id);
  auto remove = [id](server::db::SyncDb& s) { return s.delete_session(id); };
  (void)co_await db.run(std::move(remove));
  print_row("after deleting the session", base, Sample{}, chunks);
  // The session's tasks end on their own once it is forgotten; what still holds it after that is
  // a leak.
  for (int i = 0; i < 100 && weak.lock(); ++i)
    co_await rt::sleep(std::chrono::milliseconds(10));
  std::printf("  the session object %s\n",
              weak.lock() ? "is still held a second after its deletion" : "is gone");
  co_await manager->disconnect_all();
  print_row("after the agent went", base, Sample{}, chunks);
  std::printf("  (the stream carried %zu events)\n", events);
  co_return true;
}

bool contains_line(const std::filesystem::path& file, std::string_view text) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

rt::Task<bool> deaf_agent(std::size_t requests, std::size_t method_bytes,
                          std::filesystem::path dir) {
  const auto script = dir / "deaf.json";
  const auto record = dir / "deaf.jsonl";
  std::ofstream(script) << fmt::format(
      R"({{"record":"{}","deaf":{{"requests":{},"method_bytes":{}}}}})", record.string(), requests,
      method_bytes);
  std::printf("deaf: an agent that reads nothing sends %zu requests of %zu-byte unknown methods\n",
              requests, method_bytes);
  const Sample base;
  Sample peak = base;
  registry::install::InstalledAgent agent{
      .agent_id = "deaf", .command = ACP_FAKE_AGENT_PATH, .args = {script.string()}};
  auto conn = co_await acp::connection::spawn_agent(std::move(agent));
  if (!conn) {
    std::fprintf(stderr, "cannot start the agent: %s\n", conn.error().to_string().c_str());
    co_return false;
  }
  const auto started = std::chrono::steady_clock::now();
  bool sent = false;
  while (!(*conn)->is_closed() && !(sent = contains_line(record, "_flood_sent")) &&
         std::chrono::steady_clock::now() - started < std::chrono::minutes(5)) {
    co_await rt::sleep(std::chrono::milliseconds(20));
    const Sample now;
    peak.held = std::max(peak.held, now.held);
    peak.rss = std::max(peak.rss, now.rss);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const char* end = (*conn)->is_closed() ? "the connection was closed"
                    : sent               ? "the agent sent every request; the connection is open"
                                         : "neither within the limit";
  std::printf("  %s after %.1f s\n", end, seconds);
  auto row = [&base](const char* step, const Sample& now) {
    std::printf("%s\n", fmt::format("  {:<34} held {:8.1f} MiB   RSS {:8.1f} MiB ({:+.1f})", step,
                                    now.held - base.held, now.rss, now.rss - base.rss)
                            .c_str());
  };
  row("at the peak (sampled)", peak);
  row("at the end of the flood", Sample{});
  co_await (*conn)->shutdown();
  conn->reset();
  row("after the agent went", Sample{});
  co_return true;
}
#endif

#ifdef ACP_FAKE_AGENT_PATH
// An option list at the list bounds: 2 options of 1,024 choices, each at its longest.
std::string options_at_the_bounds() {
  namespace sb = acp::session;
  std::string choices;
  for (std::size_t i = 0; i < sb::kMaxChoicesPerOption; ++i)
    choices += fmt::format(R"({}{{"value":"{}{}","name":"{}","description":"{}"}})", i ? "," : "",
                           i, std::string(sb::kMaxIdBytes - 8, 'v'),
                           std::string(sb::kMaxIdBytes, 'n'), std::string(sb::kMaxTextBytes, 'd'));
  std::string options;
  for (int i = 0; i < 2; ++i)
    options += fmt::format(
        R"({}{{"id":"o{}","name":"O","type":"select","currentValue":"0v","options":[{}]}})",
        i ? "," : "", i, choices);
  return R"({"sessionUpdate":"config_option_update","configOptions":[)" + options + "]}";
}

// A kept case's update (as JSON text) and the method it comes before.
std::pair<std::string, std::string> kept_update(const std::string& what) {
  if (what == "options")
    return {options_at_the_bounds(), "session/prompt"};
  if (what == "modes")
    return {fmt::format(R"({{"sessionUpdate":"current_mode_update","currentModeId":"{}"}})",
                        std::string(std::size_t{16} << 20, 'm')),
            "session/prompt"};
  return {
      fmt::format(
          R"({{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"{}"}}}})",
          std::string(std::size_t{1} << 20, 'r')),
      "session/load"};
}

rt::Task<bool> kept_by_agent(std::string what, std::size_t sessions, std::size_t times,
                             std::filesystem::path dir) {
  auto [update, method] = kept_update(what);
  const auto script = dir / "kept.json";
  std::ofstream(script) << fmt::format(
      R"({{"initialize":{{"result":{{"protocolVersion":1,"agentCapabilities":{{"loadSession":true}}}}}},
"{}":{{"flood":{{"update":{},"times":{}}}}}}})",
      method, update, times);
  update.clear();
  update.shrink_to_fit();
  std::printf("kept %s: %zu session(s), %zu updates of %.1f MB each\n", what.c_str(), sessions,
              times, static_cast<double>(std::filesystem::file_size(script)) / 1e6);
  (void)::malloc_trim(0);
  const Sample base;
  auto peak = std::make_shared<Sample>(base);
  auto sampling = std::make_shared<bool>(true);
  auto ex = co_await rt::this_executor;
  rt::spawn(ex, [](std::shared_ptr<Sample> peak, std::shared_ptr<bool> on) -> rt::Task<void> {
    while (*on) {
      const Sample now;
      peak->held = std::max(peak->held, now.held);
      peak->rss = std::max(peak->rss, now.rss);
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
  }(peak, sampling));
  acp::manager::ManagerOptions options;
  options.restore.restore_timeout = std::chrono::minutes(5);
  auto manager = acp::manager::ConnectionManager::create(options);
  registry::install::InstalledAgent agent{
      .agent_id = "kept", .command = ACP_FAKE_AGENT_PATH, .args = {script.string()}};
  auto resolve = [agent]()
      -> rt::Task<std::expected<registry::install::InstalledAgent, acp::error::AcpError>> {
    co_return agent;
  };
  if (auto ok = co_await manager->ensure_connected("kept", resolve); !ok) {
    std::fprintf(stderr, "cannot start the agent: %s\n", ok.error().to_string().c_str());
    co_return false;
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  std::vector<rt::BroadcastReceiver<acp::connection::NumberedSessionEvent>> subscribers;
  std::string outcome = "ok";
  for (std::size_t i = 0; i < sessions; ++i) {
    if (what == "load") {
      auto loaded = co_await manager->load_session("kept", "stored-" + std::to_string(i), "/tmp");
      if (!loaded) {
        outcome = loaded.error().to_string();
        break;
      }
      ids.push_back(loaded->session_id());
      continue;
    }
    auto session = co_await manager->create_session("kept", "/tmp", {});
    if (!session) {
      outcome = session.error().to_string();
      break;
    }
    ids.push_back(session->session_id());
    subscribers.push_back(session->subscribe_session_events());
    std::vector<acp::protocol::ContentBlock> prompt{
        acp::protocol::TextContent{.text = "go", .annotations = {}, .meta = {}}};
    auto cursor = co_await manager->send_prompt(session->session_id(), std::move(prompt),
                                                "u-" + ids.back(), "a-" + ids.back());
    while (cursor) {
      auto event = co_await cursor->next();
      if (!event || std::holds_alternative<acp::session::Done>(event->second))
        break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("  %s after %.1f s; the agent is %s\n", outcome.c_str(), seconds,
              manager->is_connected("kept") ? "connected" : "cut off");
  auto row = [&base](const char* step, const Sample& now) {
    std::printf("%s\n", fmt::format("  {:<34} held {:8.1f} MiB   RSS {:8.1f} MiB ({:+.1f})", step,
                                    now.held - base.held, now.rss, now.rss - base.rss)
                            .c_str());
  };
  co_await rt::sleep(std::chrono::milliseconds(200));
  *sampling = false;
  row("at the peak (sampled)", *peak);
  row("after the updates", Sample{});
  for (const auto& id : ids)
    (void)co_await manager->delete_session(id);
  subscribers.clear();
  co_await rt::sleep(std::chrono::milliseconds(200));
  (void)::malloc_trim(0);
  row("after the sessions were deleted", Sample{});
  co_await manager->disconnect_all();
  (void)::malloc_trim(0);
  row("after the agent went", Sample{});
  co_return true;
}

// One kept case against one build of the served binary, the server in a memory cgroup of
// `limit` bytes of its own (or, where none can be made, its address space bounded to that).
bool kept_served_once(const std::string& what, std::size_t sessions, std::size_t times,
                      const std::optional<std::filesystem::path>& binary, std::size_t limit) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-kept-served-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto [update, method] = kept_update(what);
  const auto update_bytes = update.size();
  cli::test::MemoryCgroup cgroup("bench-kept-served", limit);
  std::printf("kept-served %s: %zu session(s), %zu updates of %.1f MB before %s, %s\n",
              what.c_str(), sessions, times, static_cast<double>(update_bytes) / 1e6,
              method.c_str(), binary ? binary->c_str() : "this build's varo-cli");
  if (cgroup.ok())
    std::printf("  the server in a memory cgroup (%s) limited to %.0f MiB: %s\n",
                cgroup.version().c_str(), static_cast<double>(limit) / kMiB, cgroup.dir().c_str());
  else
    std::printf("  no memory cgroup (%s); the server's address space bounded to %.0f MiB instead\n",
                cgroup.failure().c_str(), static_cast<double>(limit) / kMiB);
  cli::test::KeptRun run;
  {
    cli::test::KeptSetup setup{
        .root = dir,
        .agent = ACP_FAKE_AGENT_PATH,
        .binary = binary,
        .update = nlohmann::json::parse(update),
        .times = times,
        .method = method,
        .sessions = sessions,
        .subscribe = what == "options",
        .address_space_limit = cgroup.ok() ? std::nullopt : std::optional<std::size_t>(limit),
        .cgroup = cgroup.ok() ? &cgroup : nullptr,
        .probe_trim = std::getenv("VARO_BENCH_TRIM") != nullptr,
    };
    update.clear();
    update.shrink_to_fit();
    run = cli::test::run_kept_updates(setup);
  }
  std::filesystem::remove_all(dir);
  if (!run.failure.empty())
    std::printf("  failed: %s\n", run.failure.c_str());
  std::printf("  %zu of %zu session(s) %s in %.1f s%s%s; session/load asked %zu time(s)\n",
              run.sessions_opened, sessions, method == "session/load" ? "loaded" : "prompted",
              static_cast<double>(run.took.count()) / 1000.0, run.refused.empty() ? "" : "; then ",
              run.refused.c_str(), run.loads_asked);
  if (!run.ended.empty())
    std::printf("  the server ended: %s\n", run.ended.c_str());
  auto row = [&run](const char* step, std::size_t rss, std::optional<std::size_t> charged,
                    std::optional<std::size_t> agents = std::nullopt) {
    std::string text = fmt::format("  {:<34} RSS {:7.1f} MiB ({:+7.1f})", step, rss / kMiB,
                                   (static_cast<double>(rss) - run.start.rss) / kMiB);
    if (agents)
      text += fmt::format("   agents {:6.1f} MiB", *agents / kMiB);
    if (charged)
      text += fmt::format("   cgroup {:7.1f} MiB ({:+7.1f})", *charged / kMiB,
                          (static_cast<double>(*charged) - run.start.charged.value_or(0)) / kMiB);
    std::printf("%s\n", text.c_str());
  };
  row("at start (ready, paired)", run.start.rss, run.start.charged, run.start.agents_rss);
  row("peak (sampled RSS; cgroup's own)", run.peak_rss, run.peak_charged);
  if (run.ended.empty()) {
    row("4 s after the updates", run.after_updates.rss, run.after_updates.charged,
        run.after_updates.agents_rss);
    row("4 s after the delete", run.after_delete.rss, run.after_delete.charged,
        run.after_delete.agents_rss);
    if (run.after_readers.rss != 0)
      row("4 s after the subscribers went", run.after_readers.rss, run.after_readers.charged,
          run.after_readers.agents_rss);
    row("30 s later", run.late.rss, run.late.charged, run.late.agents_rss);
    if (run.late_heap.trimmed_rss != 0)
      std::printf("%s\n",
                  fmt::format("  malloc in use after the updates {:.1f} MiB, RSS after a trim "
                              "{:.1f} MiB; 30 s after the last reading {:.1f} MiB in use, RSS "
                              "after a trim {:.1f} MiB",
                              run.after_updates_heap.in_use / kMiB,
                              run.after_updates_heap.trimmed_rss / kMiB,
                              run.late_heap.in_use / kMiB, run.late_heap.trimmed_rss / kMiB)
                      .c_str());
  }
  return run.failure.empty();
}
#endif
} // namespace

#ifdef ACP_FAKE_AGENT_PATH
int served(std::size_t mib, std::optional<std::filesystem::path> binary, std::size_t sessions,
           std::size_t chunk_mib) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-turn-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto run =
      cli::test::run_long_reply({.root = dir,
                                 .agent = ACP_FAKE_AGENT_PATH,
                                 .binary = std::move(binary),
                                 .mib = mib,
                                 .chunk_mib = chunk_mib,
                                 .sessions = sessions,
                                 .address_space_limit = std::size_t{6} << 30,
                                 .probe_trim = std::getenv("VARO_BENCH_TRIM") != nullptr});
  std::filesystem::remove_all(dir);
  std::printf("served: %zu session(s), each a reply of %zu MiB in %zu MiB chunks through varo-cli "
              "serve (address space 6 GiB)\n",
              sessions, mib, chunk_mib);
  if (!run.failure.empty()) {
    std::printf("  failed: %s (RSS before %.1f MiB, peak %.1f MiB)\n", run.failure.c_str(),
                run.before / kMiB, run.peak / kMiB);
    return 1;
  }
  std::printf("%s\n",
              fmt::format("  RSS before {:.1f} MiB, peak {:.1f} MiB, after the turn {:.1f} MiB, "
                          "after the delete {:.1f} MiB\n  turn {:.1f} s; the stream carried "
                          "{:.1f} MiB in {} events ({}); {:.1f} MiB stored",
                          run.before / kMiB, run.peak / kMiB, run.after_turn / kMiB,
                          run.after_delete / kMiB, run.turn.count() / 1000.0,
                          run.streamed_bytes / kMiB, run.stream_events,
                          run.stream_done ? "to the closing event"
                                          : fmt::format("{} events missed", run.stream_skipped),
                          run.stored.size() / kMiB)
                  .c_str());
  if (run.after_turn_trimmed != 0)
    std::printf("%s\n", fmt::format("  after a malloc_trim: {:.1f} MiB after the turn, {:.1f} MiB "
                                    "after the delete",
                                    run.after_turn_trimmed / kMiB, run.after_delete_trimmed / kMiB)
                            .c_str());
  return 0;
}
#endif

int main(int argc, char** argv) {
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("nproc %ld, load average %.1f\n", ::sysconf(_SC_NPROCESSORS_ONLN), load[0]);
#ifdef ACP_FAKE_AGENT_PATH
  if (argc > 1 && std::string_view(argv[1]) == "deaf") {
    const std::size_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3000;
    const std::size_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1 << 20;
    const auto dir =
        std::filesystem::temp_directory_path() / ("bench-deaf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bool ok = false;
    {
      rt::Runtime runtime;
      ok = runtime.block_on(deaf_agent(requests, bytes, dir));
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  // The case, its sessions and its times, as `kept` and `kept-served` both take them.
  const auto kept_case = [&] {
    const std::string what = argv[2];
    const std::size_t sessions = argc > 3            ? std::strtoull(argv[3], nullptr, 10)
                                 : what == "options" ? 8
                                                     : 1;
    const std::size_t times = argc > 4            ? std::strtoull(argv[4], nullptr, 10)
                              : what == "options" ? 200
                              : what == "modes"   ? 60
                                                  : 3072;
    return std::tuple{what, sessions, times};
  };
  if (argc > 2 && std::string_view(argv[1]) == "kept") {
    const auto [what, sessions, times] = kept_case();
    const auto dir =
        std::filesystem::temp_directory_path() / ("bench-kept-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bool ok = false;
    {
      rt::Runtime runtime;
      ok = runtime.block_on(kept_by_agent(what, sessions, times, dir));
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  if (argc > 2 && std::string_view(argv[1]) == "kept-served") {
    const auto [what, sessions, times] = kept_case();
    const std::size_t limit =
        (argc > 6 ? std::strtoull(argv[6], nullptr, 10) : std::size_t{6} << 10) << 20;
    bool ok = true;
    if (argc > 5 && std::string_view(argv[5]) != "-")
      ok = kept_served_once(what, sessions, times, std::filesystem::path(argv[5]), limit);
    return kept_served_once(what, sessions, times, std::nullopt, limit) && ok ? 0 : 1;
  }
  if (argc > 1 && std::string_view(argv[1]) == "served")
    return served(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024,
                  argc > 3 && std::string_view(argv[3]) != "-"
                      ? std::optional<std::filesystem::path>(argv[3])
                      : std::nullopt,
                  argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1,
                  argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
#endif
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
  buffer_alone(chunks);
#ifdef ACP_FAKE_AGENT_PATH
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-turn-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  bool ok = false;
  {
    rt::Runtime runtime;
    ok = runtime.block_on(through_engine(chunks, dir));
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
#else
  return 0;
#endif
}
