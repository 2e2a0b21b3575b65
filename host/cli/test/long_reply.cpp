#include "long_reply.h"

#include "served.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

// One session's prompt followed to its end, then its stored reply.
struct SessionReply {
  std::string failure;
  std::size_t streamed_bytes = 0;
  std::size_t stream_events = 0;
  bool stream_done = false;
  std::size_t stream_skipped = 0;
  std::string stored;
};

SessionReply follow_prompt(sv::SessionService::Stub& sessions, const std::string& token,
                           const std::string& session_id) {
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
  auto env = offer_agent(setup.root, "flood", setup.agent, script);
  Served server(setup.root, ServeOptions{.env = std::move(env),
                                         .binary = setup.binary,
                                         .address_space_limit = setup.address_space_limit});
  if (!server.ready().is_object()) {
    run.failure = "the server did not start: " + slurp(setup.root / "serve.err");
    return run;
  }
  const auto token = server.pair();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(std::max<int>(64, static_cast<int>(2 * chunk_mib)) * 1024 * 1024);
  auto sessions = sv::SessionService::NewStub(server.channel(args));

  std::vector<std::string> session_ids;
  for (std::size_t i = 0; i < std::max<std::size_t>(setup.sessions, 1); ++i) {
    sv::CreateSessionRequest request;
    request.set_agent_id("flood");
    sv::CreateSessionResponse reply;
    const auto status = sessions->CreateSession(context(token).get(), request, &reply);
    if (!status.ok()) {
      run.failure = "CreateSession: " + status.error_message();
      return run;
    }
    session_ids.push_back(reply.session().id());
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

  for (const auto& session_id : session_ids) {
    sv::DeleteSessionRequest request;
    request.set_session_id(session_id);
    sv::DeleteSessionResponse reply;
    const auto status = sessions->DeleteSession(context(token).get(), request, &reply);
    if (!status.ok())
      return fail("DeleteSession: " + status.error_message());
  }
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

} // namespace cli::test
