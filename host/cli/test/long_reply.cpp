#include "long_reply.h"

#include "served.h"

#include <signal.h>

#include <atomic>
#include <thread>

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

} // namespace

LongReplyRun run_long_reply(const LongReplySetup& setup) {
  LongReplyRun run;
  const nlohmann::json chunk = {
      {"sessionUpdate", "agent_message_chunk"},
      {"content", {{"type", "text"}, {"text", std::string(kChunkBytes, 'r')}}},
  };
  const nlohmann::json script = {
      {"session/prompt", {{"flood", {{"update", chunk}, {"times", setup.mib}}}}}};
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
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  auto sessions = sv::SessionService::NewStub(server.channel(args));

  std::string session_id;
  {
    sv::CreateSessionRequest request;
    request.set_agent_id("flood");
    sv::CreateSessionResponse reply;
    const auto status = sessions->CreateSession(context(token).get(), request, &reply);
    if (!status.ok()) {
      run.failure = "CreateSession: " + status.error_message();
      return run;
    }
    session_id = reply.session().id();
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
  {
    auto ctx = context(token, std::chrono::minutes(10));
    sv::SendPromptRequest request;
    request.set_session_id(session_id);
    request.add_prompt()->mutable_text()->set_text("say it all");
    auto stream = sessions->SendPrompt(ctx.get(), request);
    sv::PromptEvent event;
    while (stream->Read(&event)) {
      ++run.stream_events;
      run.streamed_bytes += event.agent_message_chunk().content().text().text().size();
      run.stream_done = event.has_prompt_done();
    }
    const auto status = stream->Finish();
    if (!status.ok())
      return fail("SendPrompt: " + status.error_message());
  }
  // A stream that fell behind ends before the turn does: the reply is in the store once the turn
  // ended.
  for (;;) {
    sv::OpenSessionRequest request;
    request.set_session_id(session_id);
    sv::OpenSessionResponse reply;
    const auto status = sessions->OpenSession(context(token).get(), request, &reply);
    if (!status.ok())
      return fail("OpenSession: " + status.error_message());
    if (reply.messages_size() >= 2) {
      run.stored = text_of_message(reply.messages(reply.messages_size() - 1));
      break;
    }
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(10))
      return fail("the reply was not stored within 10 minutes");
    std::this_thread::sleep_for(20ms);
  }
  run.turn = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(setup.settle);
  run.after_turn = process_status_bytes(server.pid(), "VmRSS").value_or(0);

  {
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
  run.peak = std::max(watch.peak(), process_status_bytes(server.pid(), "VmHWM").value_or(0));
  return run;
}

} // namespace cli::test
