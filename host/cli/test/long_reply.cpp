#include "long_reply.h"

#include "memory_cgroup.h"
#include "served.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "varo/session/v1/session.grpc.pb.h"

namespace cli::test {

namespace {

namespace sv = varo::session::v1;
using namespace std::chrono_literals;

constexpr std::size_t kChunkBytes = 1024 * 1024;

// Keeps the peak of the server's resident memory, and kills it past a bound: the limit on its
// address space does not hold under AddressSanitizer, this does wherever /proc does.
class MemoryWatch {
public:
  MemoryWatch(pid_t pid, std::size_t kill_above) : pid_(pid), kill_above_(kill_above) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto rss = process_status_bytes(pid_, "VmRSS");
        if (!rss)
          return;
        peak_ = std::max(peak_.load(), *rss);
        if (*rss > kill_above_) {
          ::kill(pid_, SIGKILL);
          killed_ = true;
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~MemoryWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  [[nodiscard]] std::size_t peak() const { return peak_; }
  [[nodiscard]] bool killed() const { return killed_; }

private:
  const pid_t pid_;
  const std::size_t kill_above_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

std::string text_of_message(const sv::Message& message) {
  std::string text;
  for (const auto& part : message.parts())
    if (part.has_content())
      text += part.content().text().text();
  return text;
}

// One session's prompt followed to its end, then (with `read_back`) its stored reply.
struct SessionReply {
  std::string failure;
  std::size_t streamed_bytes = 0;
  std::size_t stream_events = 0;
  bool stream_done = false;
  std::size_t stream_skipped = 0;
  std::string stored;
};

SessionReply follow_prompt(sv::SessionService::Stub& sessions, const std::string& token,
                           const std::string& session_id, bool read_back = true) {
  SessionReply out;
  {
    auto ctx = context(token, std::chrono::minutes(10));
    sv::SendPromptRequest request;
    request.set_session_id(session_id);
    request.add_prompt()->mutable_text()->set_text("say it all");
    auto stream = sessions.SendPrompt(ctx.get(), request);
    sv::PromptEvent event;
    while (stream->Read(&event)) {
      ++out.stream_events;
      out.streamed_bytes += event.agent_message_chunk().content().text().text().size();
      out.stream_done = event.has_prompt_done();
      out.stream_skipped += event.skipped();
    }
    const auto status = stream->Finish();
    if (!status.ok()) {
      out.failure = "SendPrompt: " + status.error_message();
      return out;
    }
  }
  if (!read_back)
    return out;
  // The stream ends once the reply is stored, whether it carried the turn whole or said where it
  // fell behind: the store is read once, with the turn over.
  sv::OpenSessionRequest request;
  request.set_session_id(session_id);
  sv::OpenSessionResponse reply;
  const auto status = sessions.OpenSession(context(token).get(), request, &reply);
  if (!status.ok())
    out.failure = "OpenSession: " + status.error_message();
  else if (reply.messages_size() < 2)
    out.failure =
        fmt::format("the prompt's stream ended with {} stored messages", reply.messages_size());
  else
    out.stored = text_of_message(reply.messages(reply.messages_size() - 1));
  return out;
}

// The server's resident bytes after gdb had it call malloc_trim.
std::size_t trimmed_rss(pid_t pid) {
  const auto command =
      fmt::format("gdb -p {} -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1", pid);
  (void)std::system(command.c_str());
  return process_status_bytes(pid, "VmRSS").value_or(0);
}

// The served binary offering the scripted agent as `agent_id`, paired, and a session stub: what
// every run here starts from.
struct ServedAgent {
  std::unique_ptr<Served> server;
  std::string token;
  std::unique_ptr<sv::SessionService::Stub> sessions;
  std::string failure;
};

ServedAgent start_served_agent(const std::filesystem::path& root, const std::string& agent_id,
                               const std::filesystem::path& agent, const nlohmann::json& script,
                               ServeOptions options, int max_receive_bytes) {
  ServedAgent out;
  options.env = offer_agent(root, agent_id, agent, script);
  out.server = std::make_unique<Served>(root, std::move(options));
  if (!out.server->ready().is_object()) {
    out.failure = "the server did not start: " + slurp(root / "serve.err");
    return out;
  }
  out.token = out.server->pair();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(max_receive_bytes);
  out.sessions = sv::SessionService::NewStub(out.server->channel(args));
  return out;
}

// A new session's id, or what the server answered.
std::pair<std::string, std::string> create_session(sv::SessionService::Stub& sessions,
                                                   const std::string& token,
                                                   const std::string& agent_id) {
  sv::CreateSessionRequest request;
  request.set_agent_id(agent_id);
  sv::CreateSessionResponse reply;
  const auto status = sessions.CreateSession(context(token).get(), request, &reply);
  if (!status.ok())
    return {"", "CreateSession: " + status.error_message()};
  return {reply.session().id(), ""};
}

// What the server answered for the first deletion it refused; empty when it took them all.
std::string delete_sessions(sv::SessionService::Stub& sessions, const std::string& token,
                            const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    sv::DeleteSessionRequest request;
    request.set_session_id(id);
    sv::DeleteSessionResponse reply;
    const auto status = sessions.DeleteSession(context(token).get(), request, &reply);
    if (!status.ok())
      return "DeleteSession: " + status.error_message();
  }
  return {};
}

} // namespace

LongReplyRun run_long_reply(const LongReplySetup& setup) {
  LongReplyRun run;
  const std::size_t chunk_mib = std::max<std::size_t>(setup.chunk_mib, 1);
  const nlohmann::json chunk = {
      {"sessionUpdate", "agent_message_chunk"},
      {"content", {{"type", "text"}, {"text", std::string(chunk_mib * kChunkBytes, 'r')}}},
  };
  const nlohmann::json script = {
      {"session/prompt", {{"flood", {{"update", chunk}, {"times", setup.mib / chunk_mib}}}}}};
  auto served = start_served_agent(
      setup.root, "flood", setup.agent, script,
      ServeOptions{.binary = setup.binary, .address_space_limit = setup.address_space_limit},
      std::max<int>(64, static_cast<int>(2 * chunk_mib)) * 1024 * 1024);
  if (!served.failure.empty()) {
    run.failure = std::move(served.failure);
    return run;
  }
  auto& server = *served.server;
  const auto& token = served.token;
  auto& sessions = served.sessions;

  std::vector<std::string> session_ids;
  for (std::size_t i = 0; i < std::max<std::size_t>(setup.sessions, 1); ++i) {
    auto [id, refused] = create_session(*sessions, token, "flood");
    if (!refused.empty()) {
      run.failure = std::move(refused);
      return run;
    }
    session_ids.push_back(std::move(id));
  }
  run.before = process_status_bytes(server.pid(), "VmRSS").value_or(0);
  MemoryWatch watch(server.pid(), setup.kill_above_bytes);
  auto fail = [&](std::string what) {
    watch.stop();
    run.killed = watch.killed();
    run.peak = watch.peak();
    run.failure = run.killed ? fmt::format("the server passed {} MiB and was killed ({})",
                                           setup.kill_above_bytes >> 20, what)
                             : std::move(what);
    return run;
  };

  const auto started = std::chrono::steady_clock::now();
  // One after another: the scripted agent writes each flood from a thread of its own, and two at
  // once would mix their lines.
  std::vector<SessionReply> replies;
  for (const auto& session_id : session_ids)
    replies.push_back(follow_prompt(*sessions, token, session_id));
  for (const auto& reply : replies)
    if (!reply.failure.empty())
      return fail(reply.failure);
  run.streamed_bytes = replies[0].streamed_bytes;
  run.stream_events = replies[0].stream_events;
  run.stream_done = replies[0].stream_done;
  run.stream_skipped = replies[0].stream_skipped;
  run.stored = std::move(replies[0].stored);
  run.turn = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(setup.settle);
  run.after_turn = process_status_bytes(server.pid(), "VmRSS").value_or(0);
  if (setup.probe_trim)
    run.after_turn_trimmed = trimmed_rss(server.pid());

  if (auto refused = delete_sessions(*sessions, token, session_ids); !refused.empty())
    return fail(std::move(refused));
  std::this_thread::sleep_for(setup.settle);
  watch.stop();
  run.killed = watch.killed();
  if (run.killed)
    return fail("after the deletion");
  run.after_delete = process_status_bytes(server.pid(), "VmRSS").value_or(0);
  if (setup.probe_trim)
    run.after_delete_trimmed = trimmed_rss(server.pid());
  run.peak = std::max(watch.peak(), process_status_bytes(server.pid(), "VmHWM").value_or(0));
  return run;
}

namespace {

MemoryReading reading(pid_t pid, const MemoryCgroup* cgroup) {
  std::size_t agents = 0;
  for (const auto& process : descendants(pid))
    agents += process_status_bytes(process.pid, "VmRSS").value_or(0);
  return {.rss = process_status_bytes(pid, "VmRSS").value_or(0),
          .agents_rss = agents,
          .charged = cgroup != nullptr ? cgroup->current() : std::nullopt};
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("exited with {}", WEXITSTATUS(status));
}

std::size_t lines_containing(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find(text) != std::string::npos;
  return n;
}

// A client's SubscribeSession stream that is never read.
struct DeafSubscriber {
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::ClientReader<sv::SessionEvent>> reader;
};

// What malloc has handed out and not had back in the server (the total of its malloc_stats,
// which it writes to its standard error, `err_log`), then its resident bytes after a
// malloc_trim: gdb has the server do both.
HeapProbe probe_heap(pid_t pid, const std::filesystem::path& err_log) {
  const auto command =
      fmt::format("gdb -p {} -batch -ex 'call (void)malloc_stats()' -ex 'call (int)malloc_trim(0)' "
                  ">/dev/null 2>&1",
                  pid);
  (void)std::system(command.c_str());
  HeapProbe probe{.in_use = 0, .trimmed_rss = process_status_bytes(pid, "VmRSS").value_or(0)};
  std::ifstream in(err_log);
  bool total = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Total (incl. mmap):"))
      total = true;
    else if (total && line.starts_with("in use bytes")) {
      probe.in_use = std::strtoull(line.c_str() + line.find('=') + 1, nullptr, 10);
      total = false;
    }
  }
  return probe;
}

} // namespace

KeptRun run_kept_updates(const KeptSetup& setup) {
  KeptRun run;
  const bool load = setup.method == "session/load";
  const auto record = setup.root / "agent.jsonl";
  nlohmann::json script = {
      {"record", record.string()},
      // The server starts the agent again after it was cut off; its sessions are new ones.
      {"ids_per_process", true},
      // Restored only by a load: a resume would not have the agent replay anything.
      {"initialize",
       {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
      {setup.method, {{"flood", {{"update", setup.update}, {"times", setup.times}}}}}};
  if (load)
    script["session/prompt"] = {{"exit", 1}};
  // A server without the bounds passes whole updates on; a client that reads them must take them.
  constexpr int kReceive = 1 << 30;
  auto served = start_served_agent(
      setup.root, "kept", setup.agent, script,
      ServeOptions{.binary = setup.binary,
                   .address_space_limit = setup.address_space_limit,
                   .cgroup_procs =
                       setup.cgroup ? std::optional(setup.cgroup->procs()) : std::nullopt},
      kReceive);
  if (!served.failure.empty()) {
    run.failure = std::move(served.failure);
    return run;
  }
  auto& server = *served.server;
  auto& sessions = *served.sessions;
  const auto& token = served.token;
  const pid_t pid = server.pid();
  run.start = reading(pid, setup.cgroup);
  MemoryWatch watch(pid, setup.kill_above_bytes);
  std::vector<DeafSubscriber> subscribers;
  auto drop_subscribers = [&subscribers] {
    for (auto& subscriber : subscribers)
      subscriber.context->TryCancel();
    for (auto& subscriber : subscribers)
      (void)subscriber.reader->Finish();
    subscribers.clear();
  };
  // Whether the server has gone (a kill is a figure, not a fault of the run); says how.
  auto gone = [&] {
    if (auto status = server.ended()) {
      run.ended = wait_status_text(*status);
      if (watch.killed())
        run.ended += fmt::format(" (past {} MiB resident)", setup.kill_above_bytes >> 20);
      if (setup.cgroup != nullptr && setup.cgroup->oom_kills() > 0)
        run.ended += fmt::format(" ({} kill(s) by the cgroup's limit)", setup.cgroup->oom_kills());
      return true;
    }
    return false;
  };
  auto finish = [&] {
    drop_subscribers();
    watch.stop();
    run.peak_rss = std::max(watch.peak(), run.start.rss);
    if (setup.cgroup != nullptr)
      run.peak_charged = setup.cgroup->peak();
    run.loads_asked = lines_containing(record, "\"session/load\"");
    return run;
  };

  std::vector<std::string> ids;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::max<std::size_t>(setup.sessions, 1); ++i) {
    auto [id, refused] = create_session(sessions, token, "kept");
    if (!refused.empty()) {
      run.refused = std::move(refused);
      break;
    }
    ids.push_back(id);
    if (setup.subscribe) {
      DeafSubscriber subscriber{.context = context(token, std::chrono::hours(1)), .reader = {}};
      sv::SubscribeSessionRequest request;
      request.set_session_id(id);
      subscriber.reader = sessions.SubscribeSession(subscriber.context.get(), request);
      subscribers.push_back(std::move(subscriber));
    }
    auto prompted = follow_prompt(sessions, token, id, false);
    if (!load) {
      if (!prompted.failure.empty()) {
        run.refused = std::move(prompted.failure);
        break;
      }
      ++run.sessions_opened;
      continue;
    }
    // The agent has exited without answering; the session is stored and no longer live.
    sv::OpenSessionRequest request;
    request.set_session_id(id);
    request.set_wait_for_agent(true);
    sv::OpenSessionResponse reply;
    const auto status =
        sessions.OpenSession(context(token, std::chrono::minutes(10)).get(), request, &reply);
    if (!status.ok() || !reply.agent_attached()) {
      run.refused = status.ok() ? "OpenSession: the agent did not attach"
                                : "OpenSession: " + status.error_message();
      break;
    }
    ++run.sessions_opened;
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (gone())
    return finish();

  std::this_thread::sleep_for(setup.settle);
  run.after_updates = reading(pid, setup.cgroup);
  if (setup.probe_trim)
    run.after_updates_heap = probe_heap(pid, setup.root / "serve.err");
  if (auto refused = delete_sessions(sessions, token, ids); !refused.empty()) {
    if (gone())
      return finish();
    run.failure = std::move(refused);
  }
  std::this_thread::sleep_for(setup.settle);
  run.after_delete = reading(pid, setup.cgroup);
  if (!subscribers.empty()) {
    drop_subscribers();
    std::this_thread::sleep_for(setup.settle);
    run.after_readers = reading(pid, setup.cgroup);
  }
  std::this_thread::sleep_for(setup.late);
  run.late = reading(pid, setup.cgroup);
  if (setup.probe_trim && !gone())
    run.late_heap = probe_heap(pid, setup.root / "serve.err");
  (void)gone();
  return finish();
}

} // namespace cli::test
