// Prompt turns through the session engine: SendPrompt's body (user message stored, turn started,
// the turn task forwarding and storing the agent's reply) with the demo agent at zero delay, the
// store on disk, and 1 or 8 SubscribeSession readers following the session, next to the ACP layer
// alone (the same prompts, their updates read straight from the session's stream) and next to the
// served binary (`varo-cli serve` in demo mode, its gRPC layer over loopback TLS, a client pinned
// and paired, the same readers as SubscribeSession calls) in the same run.
//
//   bench_engine_turns [prompts] [reply_words] [store_folder] [rows]
//   (defaults: 300 2000 $TMPDIR all; rows "raw" runs only the ACP layer alone and the engine
//   without its quiet period, for a profiler to look at that row alone)
//
// A store folder on tmpfs (/dev/shm) takes the disk's syncs out of the engine rows. The syncs
// SQLite asks of the store's files are counted and shown per prompt for the engine rows. One more
// line times a session row looked up through the blocking pool and read in place, another the
// agent's reply written as the store keeps it, against nlohmann's dump of the same document.
// Two more give the floor the store sets under a prompt: one message of the reply's size
// committed as a prompt commits it (called in place, no trip to the blocking pool), and one
// fdatasync of a small file in the store's folder alone.
//
// One prompt runs at a time, as in a real session. The engine is measured with the turn task's
// real 25 ms quiet period after the agent's answer (which bounds a single session's turn rate, and
// which the served binary has too) and with no quiet period (the engine's own cost per event).
// The ratio compares the time per prompt with the ACP layer alone; the served rows are to be read
// against the engine rows with the same readers and the quiet period.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "cli/test/served.h"

#include "acp/manager/connection_manager.h"
#include "rt/runtime.h"
#include "server/convert/stored.h"
#include "server/session/prompt_road.h"
#include "util/ids.h"
#include "varo/session/v1/session.grpc.pb.h"

namespace {

namespace protocol = acp::protocol;
namespace pb = varo::session::v1;
using protocol::Json;
using Clock = std::chrono::steady_clock;

// Counts the syncs SQLite asks of every file it opens, by putting a copy of the default VFS first
// whose files carry a copy of the real file methods with a counting xSync. The unix VFS syncs a
// new journal's folder inside the journal's first xSync, so a commit in the rollback-journal mode
// is three xSync calls and four fsyncs.
class SyncCounter {
public:
  static void install() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "varo-bench-sync-counter";
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  static std::uint64_t syncs() { return syncs_.load(); }

private:
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    const int rc = base_->xOpen(base_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods) {
      std::lock_guard lock(mutex_);
      auto& counted = methods_[file->pMethods];
      if (!counted) {
        counted = std::make_unique<Methods>(Methods{*file->pMethods, file->pMethods->xSync});
        counted->methods.xSync = &Methods::sync;
      }
      file->pMethods = &counted->methods;
    }
    return rc;
  }

  struct Methods {
    sqlite3_io_methods methods;
    int (*real_sync)(sqlite3_file*, int);

    static int sync(sqlite3_file* file, int flags) {
      syncs_.fetch_add(1);
      // The methods are the first member, so the file's table leads back to its Methods.
      return reinterpret_cast<const Methods*>(file->pMethods)->real_sync(file, flags);
    }
  };

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::atomic<std::uint64_t> syncs_{0};
  static inline std::mutex mutex_;
  static inline std::map<const sqlite3_io_methods*, std::unique_ptr<Methods>> methods_;
};

std::string long_text(int words) {
  std::string text;
  for (int w = 0; w < words; ++w)
    text += (w ? " word" : "word") + std::to_string(w);
  return text;
}

struct Figures {
  double seconds = 0;
  std::size_t prompts = 0;
  std::size_t delivered = 0;          // events handed out, over all streams
  std::optional<std::uint64_t> syncs; // SQLite file syncs over the run, where counted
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

rt::Task<std::size_t> count(server::Stream<pb::PromptEvent> stream) {
  std::size_t n = 0;
  while (auto item = co_await stream.recv())
    n += item->has_value();
  co_return n;
}

rt::Task<void> follow(server::Stream<pb::SessionEvent> stream,
                      std::shared_ptr<std::atomic<std::size_t>> seen) {
  while (auto item = co_await stream.recv())
    seen->fetch_add(item->has_value());
}

rt::Task<Figures> through_engine(server::session::PromptRoad& road, std::string session_id,
                                 int prompts, const std::string& text, int readers) {
  auto ex = co_await rt::this_executor;
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  for (int r = 0; r < readers; ++r) {
    pb::SubscribeSessionRequest subscribe;
    subscribe.set_session_id(session_id);
    auto events = co_await road.subscribe_session(std::move(subscribe));
    rt::spawn(ex, follow(std::move(*events), seen));
  }
  Figures f;
  const std::uint64_t syncs_before = SyncCounter::syncs();
  auto start = Clock::now();
  for (int i = 0; i < prompts; ++i) {
    pb::SendPromptRequest request;
    request.set_session_id(session_id);
    request.add_prompt()->mutable_text()->set_text(text);
    auto stream = co_await road.send_prompt(std::move(request));
    if (!stream) {
      std::fprintf(stderr, "send_prompt: %s\n", stream.error().to_string().c_str());
      std::abort();
    }
    f.delivered += co_await count(std::move(*stream));
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.syncs = SyncCounter::syncs() - syncs_before;
  f.delivered += seen->load();
  f.prompts = static_cast<std::size_t>(prompts);
  co_return f;
}

// The served binary: SendPrompt calls one after another, `readers` SubscribeSession calls
// following the session on threads of their own, all over one pinned TLS connection.
std::optional<Figures> through_served(int prompts, const std::string& text, int readers) {
  namespace fs = std::filesystem;
  const auto root =
      fs::temp_directory_path() / ("bench-engine-turns-served-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::optional<Figures> result;
  {
    cli::test::Served server(root);
    if (!server.ready().is_object()) {
      std::fprintf(stderr, "the served binary did not start (see %s)\n",
                   (root / "serve.err").c_str());
      return std::nullopt;
    }
    auto channel = server.channel();
    auto [paired_token, paired] = cli::test::pair(channel, server.ready(), "bench");
    const std::string token = paired_token;
    auto stub = pb::SessionService::NewStub(channel);
    pb::CreateSessionRequest create;
    create.set_agent_id("varo-demo-agent");
    pb::CreateSessionResponse created;
    if (!paired.ok() ||
        !stub->CreateSession(cli::test::context(token).get(), create, &created).ok()) {
      std::fprintf(stderr, "cannot pair or create a session on the served binary\n");
      return std::nullopt;
    }
    const std::string id = created.session().id();
    auto send = [&](int n) -> std::size_t {
      pb::SendPromptRequest request;
      request.set_session_id(id);
      request.add_prompt()->mutable_text()->set_text(text);
      auto ctx = cli::test::context(token);
      auto stream = stub->SendPrompt(ctx.get(), request);
      pb::PromptEvent event;
      std::size_t got = 0;
      while (stream->Read(&event))
        ++got;
      if (!stream->Finish().ok()) {
        std::fprintf(stderr, "SendPrompt %d failed\n", n);
        std::abort();
      }
      return got;
    };
    for (int i = 0; i < prompts / 10 + 1; ++i) // warm-up
      (void)send(i);

    std::atomic<std::size_t> seen{0};
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::thread> threads;
    std::atomic<int> subscribed{0};
    for (int r = 0; r < readers; ++r) {
      contexts.push_back(cli::test::context(token, std::chrono::seconds(3600)));
      threads.emplace_back([&, ctx = contexts.back().get()] {
        pb::SubscribeSessionRequest subscribe;
        subscribe.set_session_id(id);
        auto stream = stub->SubscribeSession(ctx, subscribe);
        pb::SessionEvent event;
        bool first = true;
        while (stream->Read(&event)) {
          if (first)
            subscribed.fetch_add(1);
          first = false;
          seen.fetch_add(1);
        }
        (void)stream->Finish();
      });
    }
    // A subscription answers with the session's state first; wait for every reader's.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (subscribed.load() < readers && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t before = seen.load();

    Figures f;
    const auto start = Clock::now();
    for (int i = 0; i < prompts; ++i)
      f.delivered += send(i);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.delivered += seen.load() - before;
    f.prompts = static_cast<std::size_t>(prompts);
    for (auto& ctx : contexts)
      ctx->TryCancel();
    for (auto& t : threads)
      t.join();
    result = f;
  }
  fs::remove_all(root);
  return result;
}

// One session row looked up `n` times through the blocking pool, then read in place; seconds
// per lookup each.
struct Lookups {
  double pool = 0;
  double in_place = 0;
};

rt::Task<Lookups> lookups(server::db::Db db, std::string id, int n) {
  auto timed = [&](bool in_place) -> rt::Task<double> {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto lookup = [id](server::db::SyncDb& s) { return s.get_session(id); };
      // (Not a co_await inside ?: , which g++ 12 mishandles.)
      std::optional<server::db::DbResult<std::optional<server::db::SessionRow>>> row;
      if (in_place)
        row = co_await db.read(std::move(lookup));
      else
        row = co_await db.run(std::move(lookup));
      if (!*row || !**row)
        std::abort();
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count() / n;
  };
  Lookups l;
  l.pool = co_await timed(false);
  l.in_place = co_await timed(true);
  co_return l;
}

// One message of `text` as a prompt stores it, `n` times by the store's own call on this thread
// (a prompt makes two such commits); seconds per commit.
rt::Task<double> commits(server::db::Db db, std::string session_id, std::string text, int n) {
  auto parts =
      server::convert::serialize_message_parts(
          {server::convert::StoredMessagePart::content(protocol::TextContent{.text = text})})
          .value();
  auto timed = [sid = std::move(session_id), parts = std::move(parts), n](server::db::SyncDb& s) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(util::uuid_v4());
    const auto start = Clock::now();
    for (const auto& id : ids)
      if (!s.insert_message(id, sid, server::db::kMessageRoleAgent, parts))
        std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
  };
  co_return co_await db.run(std::move(timed));
}

// One page written and fdatasync'ed in `dir`, `n` times; seconds per sync.
double data_syncs(const std::filesystem::path& dir, int n) {
  const auto file = dir / "sync-probe";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    std::abort();
  const std::string page(4096, 'x');
  double total = 0;
  for (int i = 0; i < n; ++i) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()))
      std::abort();
    const auto start = Clock::now();
    if (::fdatasync(fd) != 0)
      std::abort();
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::close(fd);
  std::filesystem::remove(file);
  return total / n;
}

// The agent's reply of `text` as the turn task stores it, written `n` times by the store's writer
// and by nlohmann's dump of the same ordered document (how the store wrote it before); seconds
// per reply each, taken in turns so that load moves both alike.
struct ReplyWrites {
  double store = 0;
  double nlohmann = 0;
};

ReplyWrites reply_writes(const std::string& text, int n) {
  using OJson = nlohmann::ordered_json;
  const std::vector<server::convert::StoredMessagePart> parts = {
      server::convert::StoredMessagePart::content(protocol::TextContent{.text = text})};
  const auto reference = [&] {
    OJson document = OJson::array();
    for (const auto& part : parts) {
      const auto& block = std::get<server::convert::StoredMessagePart::Content>(part.value).block;
      document.push_back(OJson{{"type", "content"}, {"content", OJson(protocol::to_value(block))}});
    }
    return document.dump();
  };
  if (server::convert::serialize_message_parts(parts).value_or("") != reference())
    std::fprintf(stderr, "the store's text differs from nlohmann's\n");
  ReplyWrites w;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    bytes += server::convert::serialize_message_parts(parts).value_or("").size();
    w.store += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    bytes += reference().size();
    w.nlohmann += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (bytes == 0)
    std::fprintf(stderr, "nothing written\n");
  w.store /= n;
  w.nlohmann /= n;
  return w;
}

struct Results {
  Figures alone;
  std::optional<Figures> engine1, engine8;
  Figures engine_raw;
  Lookups lookups;
  double commit = 0;    // seconds per message commit, in place
  double data_sync = 0; // seconds per fdatasync in the store's folder
};

// The engine's side of the road: sessions live in the manager already and the agent is
// connected before any prompt.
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

rt::Task<std::optional<Results>> bench(int prompts, int reply_words,
                                       std::filesystem::path store_root, bool all_rows) {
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
    co_return std::nullopt;
  }
  auto conn = *manager->live_connection("demo");

  const auto dir = store_root / ("bench-engine-turns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = (co_await server::db::Db::open(dir / "varo.db")).value();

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
  const auto link = std::make_shared<const ManagerLink>(manager);
  server::session::PromptRoad drained(manager, db, link);
  server::session::PromptRoad undrained(manager, db, link,
                                        {.turn_drain_quiet = std::chrono::milliseconds(0)});

  // (Arguments bound to names first: g++ 12 mishandles a co_await nested in a co_await operand.)
  std::string warm_id = co_await new_session();
  (void)co_await through_engine(undrained, warm_id, prompts / 10 + 1, text, 8);
  Results r;
  r.alone = co_await acp_layer_alone(*conn, prompts, text);
  if (all_rows) {
    std::string one_id = co_await new_session();
    r.engine1 = co_await through_engine(drained, one_id, prompts, text, 1);
    std::string eight_id = co_await new_session();
    r.engine8 = co_await through_engine(drained, eight_id, prompts, text, 8);
  }
  std::string raw_id = co_await new_session();
  r.engine_raw = co_await through_engine(undrained, raw_id, prompts, text, 8);
  if (all_rows) {
    r.lookups = co_await lookups(db, raw_id, prompts * 4);
    std::string commit_id = co_await new_session();
    r.commit = co_await commits(db, commit_id, text, prompts);
    r.data_sync = data_syncs(dir, prompts);
  }
  co_await manager->disconnect_all();
  std::filesystem::remove_all(dir);
  co_return r;
}

} // namespace

int main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::atoi(argv[1]) : 300;
  const int reply_words = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::filesystem::path store_root =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  const bool all_rows = argc <= 4 || std::string_view(argv[4]) != "raw";
  SyncCounter::install();
  std::optional<Results> r;
  {
    rt::Runtime runtime;
    r = runtime.block_on(bench(prompts, reply_words, store_root, all_rows));
  }
  if (!r)
    return 1;
  const std::string text = long_text(reply_words);
  std::optional<Figures> served1, served8;
  if (all_rows) {
    served1 = through_served(prompts, text, 1);
    served8 = through_served(prompts, text, 8);
  }

  std::printf("%s\n", fmt::format("demo agent, zero delay, {} prompts of {} words, store in {}, "
                                  "SendPrompt stream + N SubscribeSession readers",
                                  prompts, reply_words, store_root.string())
                          .c_str());
  const Figures& alone = r->alone;
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%s\n", fmt::format("  {:<36} {:8.1f} prompts/s {:10.0f} events/s out  ratio to "
                                    "ACP layer (time per prompt): {:.2f}",
                                    name, f.prompts / f.seconds, f.delivered / f.seconds,
                                    (f.seconds / f.prompts) / (alone.seconds / alone.prompts))
                            .c_str());
    if (f.syncs)
      std::printf("%s\n", fmt::format("  {:<36} {:8.2f} SQLite file syncs per prompt", "",
                                      static_cast<double>(*f.syncs) / f.prompts)
                              .c_str());
  };
  row("ACP layer alone", alone);
  if (r->engine1)
    row("engine, 25 ms quiet, 1 reader", *r->engine1);
  if (r->engine8)
    row("engine, 25 ms quiet, 8 readers", *r->engine8);
  row("engine, no quiet period, 8 readers", r->engine_raw);
  if (!all_rows)
    return 0;
  if (served1)
    row("served over TLS gRPC, 1 reader", *served1);
  if (served8)
    row("served over TLS gRPC, 8 readers", *served8);
  std::printf("%s\n", fmt::format("  store, one session row: {:.1f} us per lookup on the blocking "
                                  "pool, {:.1f} us read in place ({:.1f}x)",
                                  r->lookups.pool * 1e6, r->lookups.in_place * 1e6,
                                  r->lookups.pool / r->lookups.in_place)
                          .c_str());
  // The store's floor: a prompt commits twice, its reply's time is the ACP layer's.
  const double per_prompt = alone.seconds / alone.prompts;
  std::printf("%s\n", fmt::format("  store, one message of the reply's size: {:.1f} us per commit "
                                  "in place; fdatasync of one page in its folder {:.1f} us; two "
                                  "commits beside the ACP layer's prompt: at least {:.2f}x",
                                  r->commit * 1e6, r->data_sync * 1e6,
                                  (per_prompt + 2 * r->commit) / per_prompt)
                          .c_str());
  const auto writes = reply_writes(text, prompts);
  std::printf("%s\n", fmt::format("  stored reply of {} words: {:.1f} us written by the store, "
                                  "{:.1f} us by nlohmann's dump ({:.2f}x)",
                                  reply_words, writes.store * 1e6, writes.nlohmann * 1e6,
                                  writes.nlohmann / writes.store)
                          .c_str());
  auto ratio = [](const Figures& served, const Figures& engine) {
    return (served.seconds / served.prompts) / (engine.seconds / engine.prompts);
  };
  if (served1 && served8)
    std::printf("%s\n", fmt::format("served/engine (time per prompt, same readers): 1 reader "
                                    "{:.2f}x   8 readers {:.2f}x",
                                    ratio(*served1, *r->engine1), ratio(*served8, *r->engine8))
                            .c_str());
  return served1 && served8 ? 0 : 1;
}
