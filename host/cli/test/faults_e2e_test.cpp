// The served binary under faults: killed outright in the middle of a turn, its agent killed in
// the middle of a turn, its database turned read-only under it, its store refusing a reply in
// the middle of a turn, replies larger than a client takes in one message, and a reply longer
// than anything kept. What was acknowledged must stay, nothing of the dead server may keep
// running, failures must reach the client as statuses that say what failed, and no reply may make
// the server hold more than a fixed amount of memory.
#include "long_reply.h"
#include "served.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varo/session/v1/session.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace sv = varo::session::v1;
using cli::test::context;
using cli::test::ProcessInfo;
using cli::test::Served;
using cli::test::ServeOptions;
using cli::test::slurp;
using cli::test::text_of;

constexpr const char* kDemoAgent = "varo-demo-agent";
constexpr std::string_view kReplyLeadIn = "Varo Demo Agent received: ";
constexpr std::string_view kReplyEnd = "No LLM or external AI provider was called.";

// Whether `text` is the demo agent's reply to `prompt`, or the start of it.
bool begins_reply(const std::string& text, const std::string& prompt) {
  const std::string head = std::string(kReplyLeadIn) + "\"" + prompt + "\"";
  return text.size() <= head.size() ? head.starts_with(text) : text.starts_with(head);
}

// Slow enough for a turn to be caught in its middle: the demo agent waits this long before each
// word of its reply.
ServeOptions slow_agent() {
  return ServeOptions{.env = {{"VARO_DEMO_CHUNK_DELAY_MS", "300"}}};
}

// Orphans of the server come to this process while it lives, so that processes the server left
// behind are seen ending (and reaped) here rather than by whatever the machine's init is.
class AdoptOrphans {
public:
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

std::string create_demo_session(sv::SessionService::Stub& sessions, const std::string& token) {
  sv::CreateSessionRequest request;
  request.set_agent_id(kDemoAgent);
  sv::CreateSessionResponse reply;
  auto status = sessions.CreateSession(context(token).get(), request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.session().id();
}

// The session as OpenSession gives it; nothing when the call fails, which is reported.
std::optional<sv::OpenSessionResponse> open_session(sv::SessionService::Stub& sessions,
                                                    const std::string& token,
                                                    const std::string& session_id,
                                                    bool wait_for_agent = false) {
  sv::OpenSessionRequest request;
  request.set_session_id(session_id);
  request.set_wait_for_agent(wait_for_agent);
  sv::OpenSessionResponse reply;
  const auto status = sessions.OpenSession(context(token).get(), request, &reply);
  if (!status.ok()) {
    ADD_FAILURE() << status.error_message();
    return std::nullopt;
  }
  return reply;
}

std::string create_shell(sv::SessionService::Stub& sessions, const std::string& token) {
  sv::CreateTerminalSessionRequest request;
  request.set_preset_id("shell");
  sv::CreateTerminalSessionResponse reply;
  auto status = sessions.CreateTerminalSession(context(token).get(), request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.session().id();
}

// One SendPrompt call read event by event.
class Turn {
public:
  Turn(sv::SessionService::Stub& sessions, const std::string& token, const std::string& session_id,
       const std::string& text,
       std::chrono::system_clock::duration patience = std::chrono::seconds(60))
      : ctx_(context(token, patience)) {
    sv::SendPromptRequest request;
    request.set_session_id(session_id);
    request.add_prompt()->mutable_text()->set_text(text);
    stream_ = sessions.SendPrompt(ctx_.get(), request);
  }
  ~Turn() {
    if (!finished_) {
      ctx_->TryCancel();
      (void)stream_->Finish();
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Reads up to the first words of the agent's answer; false when the stream ended before them.
  bool read_until_agent_text() {
    while (agent_text_.empty())
      if (!next())
        return false;
    return true;
  }

  grpc::Status finish() {
    while (next()) {
    }
    finished_ = true;
    return stream_->Finish();
  }

  [[nodiscard]] bool user_acknowledged() const { return user_acknowledged_; }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] const std::string& agent_text() const { return agent_text_; }

private:
  bool next() {
    sv::PromptEvent event;
    if (!stream_->Read(&event))
      return false;
    if (event.has_user_message_chunk())
      user_acknowledged_ = true;
    if (event.has_agent_message_chunk())
      agent_text_ += event.agent_message_chunk().content().text().text();
    done_ = event.has_prompt_done();
    return true;
  }

  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReader<sv::PromptEvent>> stream_;
  bool finished_ = false;
  bool user_acknowledged_ = false;
  bool done_ = false;
  std::string agent_text_;
};

bool is_agent(const ProcessInfo& p) {
  return p.command_line.find("demo-agent") != std::string::npos;
}

TEST(FaultsE2e, ServerKilledMidTurnKeepsWhatWasAcknowledgedAndLeavesNothingRunning) {
  test_support::TempDir tmp{"varo-faults"};
  const auto root = fs::canonical(tmp.path());
  AdoptOrphans adopt;
  std::string token;
  std::string session_id;
  std::string terminal_id;
  std::vector<ProcessInfo> children;
  pid_t first_pid = -1;
  {
    Served first(root, slow_agent());
    ASSERT_TRUE(first.ready().is_object()) << slurp(root / "serve.err");
    first_pid = first.pid();
    token = first.pair();
    ASSERT_FALSE(token.empty());
    auto sessions = sv::SessionService::NewStub(first.channel());
    session_id = create_demo_session(*sessions, token);
    terminal_id = create_shell(*sessions, token);
    ASSERT_FALSE(session_id.empty());
    ASSERT_FALSE(terminal_id.empty());

    Turn turn(*sessions, token, session_id, "remember this");
    ASSERT_TRUE(turn.read_until_agent_text());
    ASSERT_TRUE(turn.user_acknowledged());
    ASSERT_FALSE(turn.done()) << "the turn must still be running when the server dies";

    children = cli::test::descendants(first_pid);
    // The agent and the shell both run now, or the test proves nothing about them.
    ASSERT_TRUE(std::ranges::any_of(children, is_agent));
    ASSERT_TRUE(std::ranges::any_of(children, [](const auto& p) { return !is_agent(p); }));
    first.stop(SIGKILL);
  }

  for (const auto& child : children)
    EXPECT_TRUE(test_support::eventually([&] { return cli::test::ended(child); }))
        << "left running: " << child.pid << " " << child.command_line;

  // The lock died with its holder: a new server starts on the same data folder.
  Served second(root);
  ASSERT_TRUE(second.ready().is_object()) << slurp(root / "serve.err");
  EXPECT_FALSE(second.ready().value("existing", true));
  EXPECT_NE(second.ready().value("pid", 0), first_pid);
  auto sessions = sv::SessionService::NewStub(second.channel());

  sv::ListSessionsResponse listed;
  auto status = sessions->ListSessions(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(listed.sessions_size(), 2);
  for (const auto& session : listed.sessions()) {
    if (session.id() == terminal_id) {
      EXPECT_EQ(session.kind(), sv::SESSION_KIND_TERMINAL);
      EXPECT_EQ(session.terminal_exit().signal(), "restart");
    } else {
      EXPECT_EQ(session.id(), session_id);
      EXPECT_FALSE(session.has_terminal_exit());
    }
  }

  const auto opened = open_session(*sessions, token, session_id, true);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->agent_attached());
  ASSERT_GE(opened->messages_size(), 1);
  EXPECT_EQ(opened->messages(0).role(), sv::MESSAGE_ROLE_USER);
  EXPECT_EQ(text_of(opened->messages(0)), "remember this");

  // The reopened session takes prompts again.
  Turn again(*sessions, token, session_id, "still there?");
  status = again.finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(again.done());
  EXPECT_TRUE(begins_reply(again.agent_text(), "still there?")) << again.agent_text();
  EXPECT_NE(again.agent_text().find(kReplyEnd), std::string::npos) << again.agent_text();
}

TEST(FaultsE2e, AgentKilledMidTurnEndsTheStreamAndKeepsThePartialAnswer) {
  test_support::TempDir tmp{"varo-faults"};
  const auto root = fs::canonical(tmp.path());
  Served server(root, slow_agent());
  ASSERT_TRUE(server.ready().is_object()) << slurp(root / "serve.err");
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto sessions = sv::SessionService::NewStub(server.channel());
  const auto session_id = create_demo_session(*sessions, token);
  ASSERT_FALSE(session_id.empty());

  Turn turn(*sessions, token, session_id, "cut me short");
  ASSERT_TRUE(turn.read_until_agent_text());
  const auto children = cli::test::descendants(server.pid());
  const auto agent = std::ranges::find_if(children, is_agent);
  ASSERT_NE(agent, children.end());
  ASSERT_EQ(::kill(agent->pid, SIGKILL), 0);

  const auto status = turn.finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_FALSE(turn.done()) << "an interrupted turn has no done event";
  EXPECT_TRUE(begins_reply(turn.agent_text(), "cut me short")) << turn.agent_text();
  EXPECT_EQ(turn.agent_text().find(kReplyEnd), std::string::npos) << "the turn was not cut";

  const auto opened = open_session(*sessions, token, session_id);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->messages_size(), 2);
  EXPECT_EQ(text_of(opened->messages(0)), "cut me short");
  EXPECT_EQ(opened->messages(1).role(), sv::MESSAGE_ROLE_AGENT);
  EXPECT_EQ(text_of(opened->messages(1)), turn.agent_text());
}

// Whether `uid` can run `binary` (every folder on its way must let it through).
bool can_run_as(uid_t uid, gid_t gid, const fs::path& binary) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(2);
    ::_exit(::access(binary.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(FaultsE2e, ReadOnlyDatabaseFailsWritesClearlyAndKeepsReads) {
  // File modes do not stop the superuser: as root the server runs as "nobody", whose files the
  // test then makes read-only. A build tree inside a private clone is out of that user's reach,
  // so it runs a copy of the binary from a folder everyone can enter.
  ServeOptions options;
  std::optional<test_support::TempDir> reachable;
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    reachable.emplace("varo-bin");
    const auto copy = reachable->path() / "varo-cli";
    fs::copy_file(VARO_CLI_PATH, copy);
    fs::permissions(reachable->path(), fs::perms(0755));
    fs::permissions(copy, fs::perms(0755));
    ASSERT_TRUE(can_run_as(kNobody, kNobody, copy)) << "user 65534 cannot run " << copy;
    options.uid = kNobody;
    options.gid = kNobody;
    options.binary = copy;
  }
  test_support::TempDir tmp{"varo-faults"};
  const auto root = fs::canonical(tmp.path());
  Served server(root, options);
  ASSERT_TRUE(server.ready().is_object()) << slurp(root / "serve.err");
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto sessions = sv::SessionService::NewStub(server.channel());
  const auto session_id = create_demo_session(*sessions, token);
  ASSERT_FALSE(session_id.empty());
  Turn before(*sessions, token, session_id, "keep me");
  ASSERT_TRUE(before.finish().ok());
  ASSERT_TRUE(before.done());

  // Neither the database file nor its folder (where the journal of each write goes) can be
  // written any more.
  const auto db = server.data() / "varo.db";
  ASSERT_TRUE(fs::exists(db));
  ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(server.data().c_str(), 0500), 0);

  struct Refusal {
    const char* what;
    grpc::Status status;
  };
  std::vector<Refusal> refusals;
  {
    sv::CreateSessionRequest request;
    request.set_agent_id(kDemoAgent);
    sv::CreateSessionResponse reply;
    refusals.push_back(
        {"CreateSession", sessions->CreateSession(context(token).get(), request, &reply)});
  }
  {
    Turn turn(*sessions, token, session_id, "lost?");
    refusals.push_back({"SendPrompt", turn.finish()});
  }
  {
    sv::CreateTerminalSessionRequest request;
    request.set_preset_id("shell");
    sv::CreateTerminalSessionResponse reply;
    refusals.push_back({"CreateTerminalSession",
                        sessions->CreateTerminalSession(context(token).get(), request, &reply)});
  }
  {
    sv::DeleteSessionRequest request;
    request.set_session_id(session_id);
    sv::DeleteSessionResponse reply;
    refusals.push_back(
        {"DeleteSession", sessions->DeleteSession(context(token).get(), request, &reply)});
  }
  for (const auto& [what, status] : refusals) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << what;
    EXPECT_NE(status.error_message().find("database"), std::string::npos)
        << what << ": " << status.error_message();
  }
  ASSERT_EQ(::kill(server.pid(), 0), 0) << "the server died";

  sv::ListSessionsResponse listed;
  auto status = sessions->ListSessions(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(listed.sessions_size(), 1);
  EXPECT_EQ(listed.sessions(0).id(), session_id);
  const auto opened = open_session(*sessions, token, session_id);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->messages_size(), 2);
  EXPECT_EQ(text_of(opened->messages(0)), "keep me");
  EXPECT_EQ(text_of(opened->messages(1)), before.agent_text());

  // Once the files can be written again, so can the store.
  ASSERT_EQ(::chmod(server.data().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  Turn after(*sessions, token, session_id, "back again");
  status = after.finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(after.done());
}

// Makes the store's later agent-reply writes fail as a full disk fails them, through the server's
// database file while the server runs (its connections see the change at their next write).
void refuse_agent_replies(const fs::path& db_path, bool refuse) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10'000);
  const char* sql = refuse ? "CREATE TRIGGER refuse_replies BEFORE INSERT ON messages "
                             "WHEN NEW.role = 2 BEGIN "
                             "SELECT RAISE(ABORT, 'database or disk is full'); END"
                           : "DROP TRIGGER refuse_replies";
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(FaultsE2e, AReplyTheStoreRefusesMidTurnEndsTheStreamWithAFailure) {
  test_support::TempDir tmp{"varo-faults"};
  const auto root = fs::canonical(tmp.path());
  Served server(root, slow_agent());
  ASSERT_TRUE(server.ready().is_object()) << slurp(root / "serve.err");
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto sessions = sv::SessionService::NewStub(server.channel());
  const auto session_id = create_demo_session(*sessions, token);
  ASSERT_FALSE(session_id.empty());

  {
    Turn turn(*sessions, token, session_id, "lost reply");
    ASSERT_TRUE(turn.read_until_agent_text());
    refuse_agent_replies(server.data() / "varo.db", true);
    const auto status = turn.finish();
    EXPECT_FALSE(turn.done()) << "the turn was reported complete";
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    EXPECT_NE(status.error_message().find("reply could not be stored"), std::string::npos)
        << status.error_message();
  }
  refuse_agent_replies(server.data() / "varo.db", false);

  const auto opened = open_session(*sessions, token, session_id);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->messages_size(), 1);
  EXPECT_EQ(text_of(opened->messages(0)), "lost reply");

  Turn after(*sessions, token, session_id, "kept");
  const auto status = after.finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(after.done());
}

// Replies as large as an agent may send, twice: every stored turn keeps the session openable by a
// client that takes at most 64 MiB in one message, as the app does. The demo agent quotes the
// prompt in its reply, so a large prompt makes an equally large reply.
TEST(FaultsE2e, AHistoryOfHugeRepliesStillOpensAndSaysWhatWasCut) {
  test_support::TempDir tmp{"varo-faults"};
  const auto root = fs::canonical(tmp.path());
  Served server(root);
  ASSERT_TRUE(server.ready().is_object()) << slurp(root / "serve.err");
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  auto sessions = sv::SessionService::NewStub(server.channel(args));
  const auto session_id = create_demo_session(*sessions, token);
  ASSERT_FALSE(session_id.empty());

  const std::string prompt(20 * 1024 * 1024, 'p');
  for (int turn_number = 0; turn_number < 2; ++turn_number) {
    // A sanitized build on a busy machine takes minutes over replies this large.
    Turn turn(*sessions, token, session_id, prompt, std::chrono::minutes(4));
    const auto status = turn.finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(turn.done());
    EXPECT_GT(turn.agent_text().size(), prompt.size()) << "the live reply is whole";
  }

  const auto opened = open_session(*sessions, token, session_id);
  ASSERT_TRUE(opened);
  ASSERT_GE(opened->messages_size(), 2);
  // The newest reply is there, cut with a mark that says so.
  const auto& reply = opened->messages(opened->messages_size() - 1);
  EXPECT_EQ(reply.role(), sv::MESSAGE_ROLE_AGENT);
  const auto text = text_of(reply);
  EXPECT_TRUE(text.starts_with(std::string(kReplyLeadIn) + "\"ppp"));
  EXPECT_GT(text.size(), 8u * 1024 * 1024);
  EXPECT_NE(text.find("[The reply is cut here"), std::string::npos);
  // What the answer could not carry is named, not silently missing.
  EXPECT_NE(text_of(opened->messages(0)).find("not shown"), std::string::npos);
}

// An agent that answers one prompt with text in 1 MiB chunks for as long as the server takes it
// (a runaway agent streaming a large file): what the server holds stays within a fixed bound
// whatever the reply's length, the client's stream follows the turn to its end, or says where it
// fell behind and ends without the closing event once the reply is stored (the client then
// reopens the session), the stored reply is cut with a mark
// that says so, and the memory goes back to the system once the session is deleted. 1 GiB is the
// turn_memory benchmark's; here the reply is long enough to pass the bound were it held whole
// (VARO_TEST_LONG_REPLY_MIB sets another length).
TEST(FaultsE2e, AReplyOfAnyLengthKeepsTheServerWithinAFixedBound) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  constexpr std::size_t kMiB = 1024 * 1024;
  const char* length = std::getenv("VARO_TEST_LONG_REPLY_MIB");
  // Held whole, as it was before its turn was bounded, either length passes the bound.
  const std::size_t mib =
      length != nullptr ? std::strtoull(length, nullptr, 10) : (kSanitized ? 128 : 256);
  // What the turn may add to the server, whatever the reply's length; the sanitizer's allocator
  // keeps freed memory aside and adds its shadow to every block.
  const std::size_t bound = (kSanitized ? 1280 : 640) * kMiB;
  test_support::TempDir tmp{"varo-faults"};
  const auto run = cli::test::run_long_reply({
      .root = fs::canonical(tmp.path()),
      .agent = ACP_FAKE_AGENT_PATH,
      .mib = mib,
      .address_space_limit =
          kSanitized ? std::nullopt : std::optional<std::size_t>(std::size_t{4} << 30),
      .kill_above_bytes = 2 * bound + 256 * kMiB,
  });
  ASSERT_TRUE(run.failure.empty()) << run.failure;

  EXPECT_LT(run.peak, run.before + bound)
      << "peak " << run.peak / kMiB << " MiB, " << run.before / kMiB << " MiB before";
  if (run.stream_done) {
    EXPECT_EQ(run.stream_skipped, 0u);
    EXPECT_EQ(run.streamed_bytes, mib * kMiB) << "a stream that ends with the turn carried it all";
  } else {
    EXPECT_GT(run.stream_skipped, 0u) << "a stream that ends without the closing event says why";
  }
  EXPECT_GT(run.stored.size(), 8 * kMiB);
  EXPECT_LE(run.stored.size(), 16 * kMiB);
  EXPECT_TRUE(run.stored.starts_with("rrrr"));
  EXPECT_NE(run.stored.find("[The reply is cut here"), std::string::npos);
  if (!kSanitized) {
    EXPECT_LT(run.after_delete, run.before + 192 * kMiB)
        << "after the delete " << run.after_delete / kMiB << " MiB, " << run.before / kMiB
        << " MiB before";
  }
}

// Against the served binary, a reply longer than what a turn holds, its agent not yet done: the
// device that sent the prompt and paused, and a device that attaches from the start once the
// start was let go, are each told how many events they missed and follow the turn while it runs;
// neither is sent the closing event, and once the agent answers each stream ends with the reply
// stored.
TEST(FaultsE2e, ReadersThatFallBehindAReplyFollowItToItsStoredEnd) {
  constexpr std::size_t kChunkBytes = 256 * 1024;
  constexpr std::size_t kChunks = 640; // 160 MiB, past the 64 MiB a turn holds
  // The late device waits until the turn has let go of more than a paused stream can hold (its
  // queue of 64 events, 16 MiB here, and the transport's buffers), so that the sender, which
  // reads nothing meanwhile, has certainly fallen behind: when only the first few events were
  // let go, a sender's stream could still be past them and, on a slow machine, keep up with the
  // rest of the flood once it reads.
  constexpr std::uint64_t kLetGo = kChunks * 3 / 8; // 60 MiB
  test_support::TempDir tmp{"varo-faults"};
  const auto root = fs::canonical(tmp.path());
  const auto gate = root / "gate";
  const nlohmann::json chunk = {
      {"sessionUpdate", "agent_message_chunk"},
      {"content", {{"type", "text"}, {"text", std::string(kChunkBytes, 'r')}}},
  };
  const nlohmann::json script = {
      {"session/prompt",
       {{"flood", {{"update", chunk}, {"times", kChunks}}}, {"until_file", gate.string()}}}};
  auto env = cli::test::offer_agent(root, "flood", ACP_FAKE_AGENT_PATH, script);
  Served server(root, ServeOptions{.env = std::move(env)});
  ASSERT_TRUE(server.ready().is_object()) << slurp(root / "serve.err");
  const auto token = server.pair();
  auto sessions = sv::SessionService::NewStub(server.channel());
  std::string id;
  {
    sv::CreateSessionRequest request;
    request.set_agent_id("flood");
    sv::CreateSessionResponse reply;
    const auto status = sessions->CreateSession(context(token).get(), request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    id = reply.session().id();
  }

  struct Reader {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<sv::PromptEvent>> stream;
  };
  // The sender reads nothing while the agent floods.
  Reader sender{context(token, std::chrono::minutes(5)), nullptr};
  {
    sv::SendPromptRequest request;
    request.set_session_id(id);
    request.add_prompt()->mutable_text()->set_text("say it all");
    sender.stream = sessions->SendPrompt(sender.ctx.get(), request);
  }
  // A device opening the session mid-reply attaches from the start; tried again until the turn
  // has let enough of its start go.
  Reader late;
  sv::PromptEvent late_first;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        if (late.stream) {
          late.ctx->TryCancel();
          (void)late.stream->Finish();
        }
        late.ctx = context(token, std::chrono::minutes(5));
        sv::AttachPromptRequest request;
        request.set_session_id(id);
        request.set_from_seq(1);
        late.stream = sessions->AttachPrompt(late.ctx.get(), request);
        return late.stream->Read(&late_first) && late_first.skipped() >= kLetGo;
      },
      std::chrono::minutes(2)));
  EXPECT_GT(late_first.seq(), late_first.skipped());

  // The sender: what it got in order, then an event that says the gap before it.
  std::uint64_t last_seq = 0;
  sv::PromptEvent event;
  bool gapped = false;
  while (!gapped && sender.stream->Read(&event)) {
    ASSERT_FALSE(event.has_prompt_done());
    gapped = event.skipped() > 0;
    if (gapped) {
      EXPECT_EQ(event.seq(), last_seq + event.skipped() + 1);
    } else if (last_seq != 0) {
      EXPECT_EQ(event.seq(), last_seq + 1);
    }
    last_seq = event.seq();
  }
  ASSERT_TRUE(gapped) << "the sender's stream ended after " << last_seq << " events untold";
  // Both streams are open while the agent has not answered: its reply is not stored yet.
  auto open = [&] {
    sv::OpenSessionRequest request;
    request.set_session_id(id);
    sv::OpenSessionResponse reply;
    const auto status = sessions->OpenSession(context(token).get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  };
  EXPECT_EQ(open().messages_size(), 1);

  std::ofstream(gate).put('\n');
  for (auto* reader : {&sender, &late}) {
    while (reader->stream->Read(&event))
      EXPECT_FALSE(event.has_prompt_done());
    const auto status = reader->stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    // The stream ended with the reply in the store.
    const auto opened = open();
    ASSERT_EQ(opened.messages_size(), 2);
    std::string stored;
    for (const auto& part : opened.messages(1).parts())
      stored += part.content().text().text();
    EXPECT_TRUE(stored.starts_with("rrrr"));
    EXPECT_NE(stored.find("[The reply is cut here"), std::string::npos);
  }
}

} // namespace
