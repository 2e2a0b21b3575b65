// Keystroke-to-echo latency of an attached terminal session against a bare pseudo-terminal,
// measured in the same run, in process and through the served binary.
//
//   bench_terminal_echo [keystrokes] [paths]   (default: 2000, "raw,engine,served")
//
// `paths` picks the sides to run, for profiling one of them alone; the ratios need "raw".
//
// Both sides run the same login shell ("/bin/sh", the terminal line discipline's default
// settings, so the kernel echoes what is typed). The raw side writes one byte to the master and
// reads until its echo comes back. The engine side goes the way a client's keystroke goes: an
// input event into AttachTerminal's input task and its non-blocking write, the runtime's reactor
// reading the terminal and its broadcast, the output task and the stream queue, until the delta
// holding the echo is received. The served side is `varo-cli serve` in demo mode with a client
// pinned and paired over loopback TLS, typing through an AttachTerminal call. Each measured
// keystroke is erased again (DEL, echoed as "\b \b"), untimed.
//
// VARO_BENCH_PAUSE_MS=n waits n ms before each measured keystroke of the served side, as a person
// pauses between keys (a server that lets its threads sleep after a quiet second shows there);
// VARO_BENCH_SERVER=path serves another build of `varo-cli`, for a baseline in the same run.
#include "cli/test/served.h"
#include "pty/pty.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "server/db/db.h"
#include "server/terminal_session/rpcs.h"
#include "server/terminal_session/terminal_session.h"
#include "varo/session/v1/session.grpc.pb.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace pb = varo::session::v1;
namespace ts = server::terminal_session;

constexpr int kWarmup = 100;
// Typed as a command, so that only the command's output (not the echo) holds "READY".
constexpr std::string_view kSync = "echo RE''ADY\r";
constexpr std::string_view kReady = "READY\r\n";

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_terminal_echo: {}\n", what);
  std::exit(1);
}

// One side's timings, and how often this process's threads were switched out per echo (typed
// and erased keystrokes both), a figure that load moves far less than the times.
struct Samples {
  std::vector<double> us;
  std::optional<double> switches_per_echo;
};

struct Stats {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  std::optional<double> switches_per_echo;
};

Stats stats(Samples run) {
  auto& samples = run.us;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[i];
  };
  return {.p50_us = at(0.50),
          .p99_us = at(0.99),
          .max_us = samples.back(),
          .switches_per_echo = run.switches_per_echo};
}

// Voluntary and forced context switches of every thread of this process so far.
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double per_echo(long switches, int keystrokes) {
  return static_cast<double>(switches) / (2.0 * keystrokes);
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

Samples run_raw(const std::filesystem::path& cwd, int keystrokes) {
  auto spec = ts::terminal_spec({.working_directory = cwd.string(), .command_line = std::nullopt});
  auto spawned =
      pty::spawn({.program = spec.command, .args = spec.args, .env = spec.env, .cwd = spec.cwd},
                 {.rows = ts::kStartRows, .columns = ts::kStartColumns});
  if (!spawned) {
    fail("raw spawn failed: " + spawned.error().to_string());
  }
  std::array<char, 8192> buf;
  std::string seen;
  auto read_until = [&](std::string_view want) {
    for (;;) {
      if (auto at = seen.find(want); at != std::string::npos) {
        seen.erase(0, at + want.size());
        return;
      }
      auto n = spawned->reader.read(buf);
      if (!n || *n == 0) {
        fail("raw shell ended");
      }
      seen.append(buf.data(), *n);
    }
  };
  (void)spawned->writer.write_all(kSync);
  read_until(kReady);

  std::vector<double> samples;
  long switches = 0;
  for (int i = 0; i < kWarmup + keystrokes; ++i) {
    if (i == kWarmup) {
      switches = context_switches();
    }
    const auto start = Clock::now();
    (void)spawned->writer.write_all("x");
    read_until("x");
    const auto took = Clock::now() - start;
    if (i >= kWarmup) {
      samples.push_back(micros(took));
    }
    (void)spawned->writer.write_all("\x7f");
    read_until("\b \b");
  }
  switches = context_switches() - switches;
  spawned->child.killer(std::chrono::milliseconds(200)).kill_now();
  (void)spawned->child.wait();
  return {std::move(samples), per_echo(switches, keystrokes)};
}

rt::Task<Samples> run_engine(std::filesystem::path home, int keystrokes) {
  auto db = co_await server::db::Db::open(home / "varo.db");
  if (!db) {
    fail("store: " + db.error().to_string());
  }
  auto shell = [](server::db::SyncDb& s) {
    return s.save_terminal_preset({.id = "shell", .name = "Shell", .command = ""});
  };
  if (!co_await db->run(shell)) {
    fail("cannot store the preset");
  }
  auto ex = co_await rt::this_executor;
  auto list = rt::Broadcast<pb::SessionListEvent>::create(64);
  auto manager = ts::TerminalSessionManager::create(ex, *db, list);
  ts::TerminalRpcs rpcs(*db, manager, list, {.chats_dir = [home] {
    return std::expected<std::filesystem::path, std::error_code>(home);
  }});

  pb::CreateTerminalSessionRequest create;
  create.set_preset_id("shell");
  auto created = co_await rpcs.create_terminal_session(std::move(create));
  if (!created) {
    fail("create: " + created.error().to_string());
  }
  const std::string id = created->session().id();

  auto [client, client_events] = rt::BoundedQueue<pb::TerminalClientEvent>::create(16);
  pb::TerminalClientEvent attach;
  attach.mutable_attach()->set_session_id(id);
  (void)client.try_send(std::move(attach));
  auto attached = co_await rpcs.attach_terminal(std::move(client_events));
  if (!attached) {
    fail("attach: " + attached.error().to_string());
  }
  auto& stream = *attached;

  std::string seen;
  auto type = [&](std::string_view bytes) -> rt::Task<void> {
    pb::TerminalClientEvent input;
    input.set_input(std::string(bytes));
    if (!co_await client.send(std::move(input))) {
      fail("input refused");
    }
  };
  auto read_until = [&](std::string_view want) -> rt::Task<void> {
    for (;;) {
      if (auto at = seen.find(want); at != std::string::npos) {
        seen.erase(0, at + want.size());
        co_return;
      }
      auto item = co_await stream.recv();
      if (!item || !item->has_value()) {
        fail("stream ended");
      }
      if ((*item)->has_delta()) {
        seen += (*item)->delta();
      } else if ((*item)->has_snapshot()) {
        seen += (*item)->snapshot().data();
      }
    }
  };

  co_await type(kSync);
  co_await read_until(kReady);
  std::vector<double> samples;
  long switches = 0;
  for (int i = 0; i < kWarmup + keystrokes; ++i) {
    if (i == kWarmup) {
      switches = context_switches();
    }
    const auto start = Clock::now();
    co_await type("x");
    co_await read_until("x");
    const auto took = Clock::now() - start;
    if (i >= kWarmup) {
      samples.push_back(micros(took));
    }
    co_await type("\x7f");
    co_await read_until("\b \b");
  }
  switches = context_switches() - switches;
  manager->remove(id);
  co_return Samples{std::move(samples), per_echo(switches, keystrokes)};
}

Samples run_served(const std::filesystem::path& root, int keystrokes) {
  cli::test::ServeOptions options;
  if (const char* other = std::getenv("VARO_BENCH_SERVER")) {
    options.binary = other;
  }
  const char* pause_ms = std::getenv("VARO_BENCH_PAUSE_MS");
  const auto pause = std::chrono::milliseconds(pause_ms != nullptr ? std::atoi(pause_ms) : 0);
  cli::test::Served server(root, options);
  if (!server.ready().is_object()) {
    fail("the served binary did not start (see " + (root / "serve.err").string() + ")");
  }
  auto channel = server.channel();
  auto [token, paired] = cli::test::pair(channel, server.ready(), "bench");
  if (!paired.ok()) {
    fail("pairing: " + paired.error_message());
  }
  auto stub = pb::SessionService::NewStub(channel);
  pb::CreateTerminalSessionRequest create;
  create.set_preset_id("shell");
  pb::CreateTerminalSessionResponse created;
  if (auto status = stub->CreateTerminalSession(cli::test::context(token).get(), create, &created);
      !status.ok()) {
    fail("create: " + status.error_message());
  }
  auto ctx = cli::test::context(token, std::chrono::seconds(3600));
  auto stream = stub->AttachTerminal(ctx.get());
  pb::TerminalClientEvent attach;
  attach.mutable_attach()->set_session_id(created.session().id());
  if (!stream->Write(attach)) {
    fail("attach refused");
  }

  std::string seen;
  auto type = [&](std::string_view bytes) {
    pb::TerminalClientEvent input;
    input.set_input(std::string(bytes));
    if (!stream->Write(input)) {
      fail("input refused");
    }
  };
  auto read_until = [&](std::string_view want) {
    pb::TerminalEvent event;
    for (;;) {
      if (auto at = seen.find(want); at != std::string::npos) {
        seen.erase(0, at + want.size());
        return;
      }
      if (!stream->Read(&event)) {
        fail("stream ended");
      }
      if (event.has_delta()) {
        seen += event.delta();
      } else if (event.has_snapshot()) {
        seen += event.snapshot().data();
      }
    }
  };

  type(kSync);
  read_until(kReady);
  std::vector<double> samples;
  for (int i = 0; i < kWarmup + keystrokes; ++i) {
    if (i >= kWarmup) {
      std::this_thread::sleep_for(pause);
    }
    const auto start = Clock::now();
    type("x");
    read_until("x");
    const auto took = Clock::now() - start;
    if (i >= kWarmup) {
      samples.push_back(micros(took));
    }
    type("\x7f");
    read_until("\b \b");
  }
  ctx->TryCancel();
  (void)stream->Finish();
  pb::KillTerminalRequest kill;
  kill.set_session_id(created.session().id());
  pb::KillTerminalResponse killed;
  (void)stub->KillTerminal(cli::test::context(token).get(), kill, &killed);
  return {std::move(samples), std::nullopt};
}

void print(std::string_view name, const std::optional<Stats>& s) {
  if (!s) {
    return;
  }
  fmt::print("{:<28} p50 {:8.1f} us   p99 {:8.1f} us   max {:8.1f} us", name, s->p50_us, s->p99_us,
             s->max_us);
  if (s->switches_per_echo) {
    fmt::print("   {:.2f} switches/echo", *s->switches_per_echo);
  }
  fmt::print("\n");
}

void print_ratio(std::string_view name, const std::optional<Stats>& side,
                 const std::optional<Stats>& raw) {
  if (side && raw) {
    fmt::print("ratio {}/raw: p50 {:.2f}x   p99 {:.2f}x\n", name, side->p50_us / raw->p50_us,
               side->p99_us / raw->p99_us);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const std::string_view paths = argc > 2 ? argv[2] : "raw,engine,served";
  auto wanted = [&](std::string_view path) { return paths.find(path) != std::string_view::npos; };
  // The same shell on both sides, whatever the user's own is.
  ::setenv("SHELL", "/bin/sh", 1);
  char pattern[] = "/tmp/varo-echo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    fail("mkdtemp failed");
  }
  const std::filesystem::path home = pattern;

  rt::Runtime runtime;
  std::optional<Stats> raw;
  std::optional<Stats> engine;
  std::optional<Stats> served;
  if (wanted("raw")) {
    raw = stats(run_raw(home, keystrokes));
  }
  if (wanted("engine")) {
    engine = stats(runtime.block_on(run_engine(home, keystrokes)));
  }
  if (wanted("served")) {
    std::filesystem::create_directories(home / "served");
    served = stats(run_served(home / "served", keystrokes));
  }
  std::filesystem::remove_all(home);

  fmt::print("keystroke to echo, {} keystrokes, {} runtime workers\n", keystrokes,
             runtime.worker_count());
  print("raw pty", raw);
  print("AttachTerminal engine path", engine);
  print("AttachTerminal over TLS gRPC", served);
  print_ratio("engine", engine, raw);
  print_ratio("served", served, raw);
  return 0;
}
