// Soak driver: many clients talking to one running `varo-cli serve` (demo mode) for a long time,
// with the server's resources sampled before and after.
//
//   soak_driver --ready FILE --home DIR --pid PID [--clients N] [--prompts M]
//               [--terminal-every K] [--warmup W] [--rss-growth PERCENT] [--settle-seconds S]
//
// FILE holds the server's --ready-json line, DIR is its VARO_HOME (for the certificate) and PID
// its process. Each client has its own TLS connection, pinned to the fingerprint of the pairing
// URL, and its own demo-agent session; it sends M prompts one after the other, checking each
// reply, and every K prompts opens a terminal session, types into it through AttachTerminal until
// the shell answers, kills it and deletes it. After W warm-up prompts per client (with their
// terminals, at least one), the server's RSS, open descriptors, threads and descendant processes
// are sampled; they are sampled again at the end, once the server has had S seconds to let go of
// what it held only for the run. Exits non-zero on any error, on growth of descriptors, threads or
// processes, or when RSS grew by more than PERCENT (default 10). (The threads of the pools that
// grow with how work overlapped, grpc's executor and timer threads and the runtime's blocking
// pool, are counted apart, each within its fixed bound; those that end a killed terminal's grace
// period are waited out: see kGrpcExecutor, kGrpcTimers, kBlockingPool and kTerminalGrace.)
#include "cli/test/served.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace sv = varo::session::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  fs::path ready;
  fs::path home;
  pid_t pid = 0;
  int clients = 3;
  int prompts = 20;
  int terminal_every = 10;
  int warmup = 20;
  double rss_growth = 10.0;
  int settle_seconds = 15;
};

[[noreturn]] void usage(const std::string& why) {
  fmt::print(stderr, "soak_driver: {}\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--ready")
      o.ready = value;
    else if (arg == "--home")
      o.home = value;
    else if (arg == "--pid")
      o.pid = std::atoi(value.c_str());
    else if (arg == "--clients")
      o.clients = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--prompts")
      o.prompts = std::max(0, std::atoi(value.c_str()));
    else if (arg == "--terminal-every")
      o.terminal_every = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--warmup")
      o.warmup = std::max(0, std::atoi(value.c_str()));
    else if (arg == "--rss-growth")
      o.rss_growth = std::atof(value.c_str());
    else if (arg == "--settle-seconds")
      o.settle_seconds = std::max(0, std::atoi(value.c_str()));
    else
      usage("unknown option " + arg);
  }
  if (o.ready.empty() || o.home.empty() || o.pid <= 0)
    usage("--ready, --home and --pid are required");
  return o;
}

// ---------------------------------------------------------------------------------------------
// The server's resources, from /proc

// grpc's executor starts its threads when work finds the running ones busy and keeps them until
// shutdown, up to twice the number of cores: a bounded pool whose size depends on how work
// happened to overlap, not a leak. Its threads are counted apart and may grow up to that bound.
constexpr std::string_view kGrpcExecutor = "default-executo";

long grpc_executor_bound() {
  return 2 * std::max(1L, static_cast<long>(std::thread::hardware_concurrency()));
}

// grpc's timer threads do the same: one starts when the last idle one goes to run timers that
// came due, so how many there are depends on how timers' work overlapped (the server's own calls
// are served by threads that block on their queue and run none). Counted apart, within the
// executor's bound.
constexpr std::string_view kGrpcTimers = "grpc_global_tim";

// The runtime's blocking pool does the same: a thread starts when a job finds none idle, up to
// the runtime's bound, and stays. How many the run needed depends on how jobs overlapped.
constexpr std::string_view kBlockingPool = rt::kBlockingThreadName;
constexpr long kBlockingPoolBound = static_cast<long>(rt::RuntimeOptions{}.blocking_threads);

// A killed terminal leaves a thread that waits out the kill's grace period (2 s) before it forces
// what ignored the hang-up: neither a pool nor held by the run, and gone once the grace is over.
// Samples are taken once none is left.
constexpr std::string_view kTerminalGrace = "varo-pty-kill";

// The store opens its pooled connections as they are first needed (at most five) and holds the
// rollback journal open only while a write commits: its descriptors come and go with the work and
// are counted apart, within that bound.
constexpr long kStoreDescriptorBound = 5 + 1;

struct Sample {
  long rss_kib = 0;
  long fds = 0;
  long store_fds = 0; // of `fds`, the database's and its journal's
  long threads = 0;
  long executor_threads = 0; // of `threads`, grpc's executor's
  long timer_threads = 0;    // of `threads`, grpc's timer threads
  long blocking_threads = 0; // of `threads`, the runtime's blocking pool's
  long grace_threads = 0;    // of `threads`, killed terminals' grace periods
  long children = 0;         // every descendant process
  std::map<std::string, long, std::less<>> thread_names;

  long other_threads() const {
    return threads - executor_threads - timer_threads - blocking_threads;
  }
  long other_fds() const { return fds - store_fds; }
};

long count_entries(const fs::path& dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The parent of `pid` from /proc/PID/stat (the field after the parenthesised name, which may
// itself hold parentheses and spaces).
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  if (!(rest >> state >> ppid))
    return std::nullopt;
  return ppid;
}

long descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0')
        continue;
      if (auto ppid = parent_of(static_cast<pid_t>(pid)))
        children.emplace(*ppid, static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  long n = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      ++n;
      todo.push_back(it->second);
    }
  }
  return n;
}

long store_descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec).filename().string();
    n += !link_ec && (target == "varo.db" || target == "varo.db-journal");
  }
  return n;
}

// How many of the process's threads carry each name (the server names its own).
std::map<std::string, long, std::less<>> thread_names(pid_t pid) {
  std::error_code ec;
  std::map<std::string, long, std::less<>> names;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm))
      ++names[comm];
  }
  return names;
}

long named(const std::map<std::string, long, std::less<>>& names, std::string_view name) {
  auto it = names.find(name);
  return it == names.end() ? 0 : it->second;
}

Sample sample(pid_t pid) {
  auto names = thread_names(pid);
  const long executor = named(names, kGrpcExecutor);
  const long timers = named(names, kGrpcTimers);
  const long blocking = named(names, kBlockingPool);
  const long grace = named(names, kTerminalGrace);
  return {.rss_kib = rss_kib(pid),
          .fds = count_entries(fmt::format("/proc/{}/fd", pid)),
          .store_fds = store_descriptors(pid),
          .threads = count_entries(fmt::format("/proc/{}/task", pid)),
          .executor_threads = executor,
          .timer_threads = timers,
          .blocking_threads = blocking,
          .grace_threads = grace,
          .children = descendants(pid),
          .thread_names = std::move(names)};
}

bool same_counts(const Sample& a, const Sample& b) {
  return a.fds == b.fds && a.threads == b.threads && a.children == b.children;
}

// Samples until the counts hold still for half a second and no killed terminal's grace period
// runs (or `limit` passes), so that processes, connections and threads on their way out are not
// counted.
Sample steady_sample(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  Sample last = sample(pid);
  for (;;) {
    std::this_thread::sleep_for(500ms);
    Sample now = sample(pid);
    if ((same_counts(now, last) && now.grace_threads == 0) || Clock::now() >= until)
      return now;
    last = now;
  }
}

// Samples until no count is above `start` (or `limit` passes): what the run held must be let go.
Sample settled_sample(pid_t pid, const Sample& start, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    Sample now = sample(pid);
    const bool settled = now.other_fds() <= start.other_fds() &&
                         now.other_threads() <= start.other_threads() && now.grace_threads == 0 &&
                         now.children <= start.children;
    if (settled || Clock::now() >= until)
      return now;
    std::this_thread::sleep_for(100ms);
  }
}

// ---------------------------------------------------------------------------------------------
// Clients

class Errors {
public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (++count_ <= 20)
      fmt::print(stderr, "soak error: {}\n", what);
  }
  long count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

private:
  mutable std::mutex mutex_;
  long count_ = 0;
};

std::string describe(const grpc::Status& status) {
  return fmt::format("status {} {}", static_cast<int>(status.error_code()), status.error_message());
}

class Client {
public:
  Client(int index, const nlohmann::json& ready, const fs::path& home, std::string token,
         Errors& errors)
      : index_(index), token_(std::move(token)), errors_(errors) {
    grpc::ChannelArguments args;
    // A connection of its own, as separate clients would have.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub_ = sv::SessionService::NewStub(cli::test::pinned_channel(ready, home, std::move(args)));
  }

  bool create_session() {
    sv::CreateSessionRequest request;
    request.set_agent_id("varo-demo-agent");
    sv::CreateSessionResponse created;
    auto status = stub_->CreateSession(context().get(), request, &created);
    if (!status.ok()) {
      fail("CreateSession", describe(status));
      return false;
    }
    session_id_ = created.session().id();
    return true;
  }

  // One prompt turn, read to its end; the agent's reply must quote the prompt.
  void prompt(int n) {
    const std::string text = fmt::format("soak client {} prompt {}", index_, n);
    sv::SendPromptRequest request;
    request.set_session_id(session_id_);
    request.add_prompt()->mutable_text()->set_text(text);
    auto ctx = context();
    auto stream = stub_->SendPrompt(ctx.get(), request);
    sv::PromptEvent event;
    std::string reply;
    bool done = false;
    while (stream->Read(&event)) {
      done = event.has_prompt_done();
      if (event.has_agent_message_chunk())
        reply += event.agent_message_chunk().content().text().text();
    }
    auto status = stream->Finish();
    if (!status.ok())
      fail("SendPrompt", describe(status));
    else if (!done)
      fail("SendPrompt", "the stream ended before PromptDone");
    else if (reply.find('"' + text + '"') == std::string::npos)
      fail("SendPrompt", "the reply does not quote the prompt: " + reply.substr(0, 200));
  }

  // A terminal session opened, typed into until the shell answers, killed and deleted.
  void terminal(int n) {
    sv::CreateTerminalSessionRequest create;
    create.set_preset_id("shell");
    sv::CreateTerminalSessionResponse created;
    auto status = stub_->CreateTerminalSession(context().get(), create, &created);
    if (!status.ok())
      return fail("CreateTerminalSession", describe(status));
    const std::string id = created.session().id();

    {
      auto ctx = context();
      auto stream = stub_->AttachTerminal(ctx.get());
      sv::TerminalClientEvent attach;
      attach.mutable_attach()->set_session_id(id);
      attach.mutable_attach()->set_cols(80);
      attach.mutable_attach()->set_rows(24);
      sv::TerminalClientEvent input;
      // Quoted so that only the command's output, not the echo of what was typed, holds the mark.
      input.set_input(fmt::format("echo SO''AK{}-{}\r", index_, n));
      const std::string mark = fmt::format("SOAK{}-{}", index_, n);
      if (!stream->Write(attach) || !stream->Write(input)) {
        fail("AttachTerminal", "the stream refused input");
      } else {
        std::string seen;
        sv::TerminalEvent event;
        while (seen.find(mark) == std::string::npos && stream->Read(&event)) {
          if (event.has_delta())
            seen += event.delta();
          else if (event.has_snapshot())
            seen += event.snapshot().data();
        }
        if (seen.find(mark) == std::string::npos)
          fail("AttachTerminal", "the shell's answer never came: " + seen.substr(0, 200));
      }
      ctx->TryCancel();
      auto ended = stream->Finish();
      if (!ended.ok() && ended.error_code() != grpc::StatusCode::CANCELLED)
        fail("AttachTerminal", describe(ended));
    }

    sv::KillTerminalRequest kill;
    kill.set_session_id(id);
    sv::KillTerminalResponse killed;
    status = stub_->KillTerminal(context().get(), kill, &killed);
    if (!status.ok())
      fail("KillTerminal", describe(status));
    sv::DeleteSessionRequest remove;
    remove.set_session_id(id);
    sv::DeleteSessionResponse removed;
    status = stub_->DeleteSession(context().get(), remove, &removed);
    if (!status.ok())
      fail("DeleteSession", describe(status));
  }

private:
  std::unique_ptr<grpc::ClientContext> context() const { return cli::test::context(token_, 120s); }
  void fail(std::string_view call, const std::string& what) {
    errors_.add(fmt::format("client {}: {}: {}", index_, call, what));
  }

  int index_;
  std::string token_;
  Errors& errors_;
  std::unique_ptr<sv::SessionService::Stub> stub_;
  std::string session_id_;
};

// Runs `work(client)` on every client at once, one thread each.
template <typename F> void on_every_client(std::vector<std::unique_ptr<Client>>& clients, F work) {
  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (auto& c : clients)
    threads.emplace_back([&work, client = c.get()] { work(*client); });
  for (auto& t : threads)
    t.join();
}

void print_sample(std::string_view name, const Sample& s) {
  fmt::print("  {:<7} rss {:8.1f} MiB   fds {:5} (store {:2})   threads {:4} (grpc executor {:2}, "
             "grpc timers {:2}, blocking pool {:2})   child processes {:4}\n",
             name, static_cast<double>(s.rss_kib) / 1024.0, s.fds, s.store_fds, s.threads,
             s.executor_threads, s.timer_threads, s.blocking_threads, s.children);
}

// The threads by name, start -> settled, so that a thread that stayed is named.
void print_thread_names(const Sample& start, const Sample& end) {
  std::map<std::string, std::pair<long, long>, std::less<>> both;
  for (const auto& [name, n] : start.thread_names)
    both[name].first = n;
  for (const auto& [name, n] : end.thread_names)
    both[name].second = n;
  std::string line;
  for (const auto& [name, n] : both)
    line += fmt::format("{}{} {}{}", line.empty() ? "" : ", ", name, n.first,
                        n.first == n.second ? "" : fmt::format(" -> {}", n.second));
  fmt::print("  threads by name: {}\n", line);
}

} // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto ready = nlohmann::json::parse(cli::test::slurp(o.ready), nullptr, false);
  if (!ready.is_object())
    usage("no ready line in " + o.ready.string());

  auto [token, paired] = cli::test::pair(cli::test::pinned_channel(ready, o.home), ready, "soak");
  if (!paired.ok() || token.empty()) {
    fmt::print(stderr, "soak_driver: pairing failed: {}\n", describe(paired));
    return 1;
  }

  Errors errors;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i)
    clients.push_back(std::make_unique<Client>(i, ready, o.home, token, errors));

  // The warm-up does what the run does (terminals included), so that the pools that grow on
  // demand up to a bound (the runtime's blocking pool, grpc's executors) reach their working size
  // before the first sample.
  const auto warm_start = Clock::now();
  on_every_client(clients, [&](Client& c) {
    if (!c.create_session())
      return;
    for (int p = 0; p < o.warmup; ++p) {
      c.prompt(-1 - p);
      if ((p + 1) % o.terminal_every == 0)
        c.terminal(-1 - p);
    }
    if (o.warmup < o.terminal_every)
      c.terminal(-1 - o.warmup);
  });
  const double warm_seconds = std::chrono::duration<double>(Clock::now() - warm_start).count();
  const Sample start = steady_sample(o.pid, std::chrono::seconds(o.settle_seconds));

  std::atomic<long> prompts{0};
  std::atomic<long> terminals{0};
  const long total = static_cast<long>(o.clients) * o.prompts;
  const auto run_start = Clock::now();
  on_every_client(clients, [&](Client& c) {
    for (int p = 0; p < o.prompts; ++p) {
      c.prompt(p);
      const long done = prompts.fetch_add(1) + 1;
      if (total >= 1000 && done % (total / 10) == 0)
        fmt::print(stderr, "soak: {} of {} prompts, {:.0f} s\n", done, total,
                   std::chrono::duration<double>(Clock::now() - run_start).count());
      if ((p + 1) % o.terminal_every == 0) {
        c.terminal(p);
        terminals.fetch_add(1);
      }
    }
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
  const Sample end_now = sample(o.pid);
  const Sample end = settled_sample(o.pid, start, std::chrono::seconds(o.settle_seconds));

  const double growth = start.rss_kib > 0
                            ? 100.0 * static_cast<double>(end.rss_kib - start.rss_kib) /
                                  static_cast<double>(start.rss_kib)
                            : 0.0;
  fmt::print("soak: {} clients x {} prompts ({} warm-up each), a terminal every {} prompts\n",
             o.clients, o.prompts, o.warmup, o.terminal_every);
  fmt::print("  warm-up {:.1f} s; run {:.1f} s: {} prompts ({:.1f}/s), {} terminal sessions, {} "
             "errors\n",
             warm_seconds, seconds, prompts.load(),
             seconds > 0 ? static_cast<double>(prompts.load()) / seconds : 0.0, terminals.load(),
             errors.count());
  print_sample("start", start);
  print_sample("end", end_now);
  print_sample("settled", end);
  print_thread_names(start, end);
  fmt::print("  rss growth {:+.1f} % (limit {:.0f} %)\n", growth, o.rss_growth);

  std::vector<std::string> failures;
  if (errors.count() > 0)
    failures.push_back(fmt::format("{} errors", errors.count()));
  if (end.other_fds() > start.other_fds())
    failures.push_back(fmt::format("descriptors (besides the store's) grew from {} to {}",
                                   start.other_fds(), end.other_fds()));
  if (end.store_fds > kStoreDescriptorBound)
    failures.push_back(fmt::format("the store holds {} descriptors, above its bound of {}",
                                   end.store_fds, kStoreDescriptorBound));
  if (end.other_threads() > start.other_threads())
    failures.push_back(fmt::format("threads (besides the pools) grew from {} to {}",
                                   start.other_threads(), end.other_threads()));
  if (end.blocking_threads > kBlockingPoolBound)
    failures.push_back(
        fmt::format("the runtime's blocking pool has {} threads, above its bound of {}",
                    end.blocking_threads, kBlockingPoolBound));
  if (start.grace_threads > 0 || end.grace_threads > 0)
    failures.push_back(fmt::format("killed terminals' grace threads still ran when sampled ({} at "
                                   "the start, {} after the settle)",
                                   start.grace_threads, end.grace_threads));
  if (end.executor_threads > grpc_executor_bound())
    failures.push_back(fmt::format("grpc's executor has {} threads, above its bound of {}",
                                   end.executor_threads, grpc_executor_bound()));
  if (end.timer_threads > grpc_executor_bound())
    failures.push_back(fmt::format("grpc has {} timer threads, above the bound of {}",
                                   end.timer_threads, grpc_executor_bound()));
  if (end.children > start.children)
    failures.push_back(
        fmt::format("child processes grew from {} to {}", start.children, end.children));
  if (growth > o.rss_growth)
    failures.push_back(fmt::format("rss grew by {:.1f} %", growth));
  if (start.rss_kib <= 0 || end.rss_kib <= 0)
    failures.push_back("the server could not be sampled (gone?)");
  for (const auto& f : failures)
    fmt::print("soak FAILED: {}\n", f);
  if (failures.empty())
    fmt::print("soak passed\n");
  return failures.empty() ? 0 : 1;
}
