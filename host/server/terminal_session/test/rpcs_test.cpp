#include "fixture.h"

#include "acp/manager/connection_manager.h"
#include "rt/channel.h"
#include "server/convert/proto.h"
#include "server/terminal_session/rpcs.h"
#include "server/terminal_session/streaming.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace server::terminal_session::test {
namespace {

using Kind = server::ServerError::Kind;

namespace fs = std::filesystem;
using ClientEvents = rt::Sender<pb::TerminalClientEvent>;

pb::TerminalClientEvent attach_event(const std::string& id, std::uint32_t cols = 0,
                                     std::uint32_t rows = 0) {
  pb::TerminalClientEvent e;
  e.mutable_attach()->set_session_id(id);
  e.mutable_attach()->set_cols(cols);
  e.mutable_attach()->set_rows(rows);
  return e;
}

pb::TerminalClientEvent input_event(std::string bytes) {
  pb::TerminalClientEvent e;
  e.set_input(std::move(bytes));
  return e;
}

pb::TerminalClientEvent resize_event(std::uint32_t cols, std::uint32_t rows, bool force) {
  pb::TerminalClientEvent e;
  e.mutable_resize()->set_cols(cols);
  e.mutable_resize()->set_rows(rows);
  e.mutable_resize()->set_force(force);
  return e;
}

std::string describe(const server::ServerError& s) {
  return std::to_string(static_cast<int>(s.kind())) + " " + s.to_string();
}

class RpcsTest : public TerminalFixture {
protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    fs::create_directories(chats_);
    rpcs_.emplace(*db_, manager_, list_tx_, TerminalRpcs::Options{.chats_dir = [this] {
      return chats_failure_
                 ? std::expected<fs::path, std::error_code>(std::unexpected(chats_failure_))
                 : std::expected<fs::path, std::error_code>(chats_);
    }});
    auto shell = sync_->save_terminal_preset({.id = "shell", .name = "Shell", .command = ""});
    ASSERT_TRUE(shell);
  }

  // A preset whose session runs `line` as typed input, or a plain shell without one.
  std::expected<pb::CreateTerminalSessionResponse, server::ServerError>
  create(const std::string& preset, std::optional<std::string> input = std::nullopt,
         const std::string& workspace = "", const std::string& worktree = "") {
    pb::CreateTerminalSessionRequest request;
    request.set_workspace_path(workspace);
    request.set_worktree_path(worktree);
    request.set_preset_id(preset);
    if (input) {
      request.set_input(*input);
    }
    return run(rpcs_->create_terminal_session(std::move(request)));
  }

  std::string create_running(const std::string& line) {
    auto created = create("shell", line);
    EXPECT_TRUE(created) << describe(created.error());
    return created ? created->session().id() : std::string();
  }

  struct Attached {
    std::optional<ClientEvents> client; // none: the client's input has ended
    TerminalStream stream;
  };

  std::expected<Attached, server::ServerError> attach(std::vector<pb::TerminalClientEvent> first,
                                                      bool close_input = false) {
    auto [tx, rx] = rt::BoundedQueue<pb::TerminalClientEvent>::create(16);
    for (auto& e : first) {
      EXPECT_TRUE(tx.try_send(std::move(e)));
    }
    std::optional<ClientEvents> client(std::move(tx));
    if (close_input) {
      client.reset();
    }
    auto stream = run(rpcs_->attach_terminal(std::move(rx)));
    if (!stream) {
      return std::unexpected(stream.error());
    }
    return Attached{std::move(client), std::move(*stream)};
  }

  // The next event of a stream; none when it ended.
  std::optional<pb::TerminalEvent> next(TerminalStream& stream) {
    auto item = run(stream.recv());
    if (!item) {
      return std::nullopt;
    }
    EXPECT_TRUE(item->has_value()) << "a started stream carried a status";
    return item->has_value() ? std::optional(**item) : std::nullopt;
  }

  // Reads events until one satisfies `want`; false when the stream ends first.
  bool read_until(TerminalStream& stream, const std::function<bool(const pb::TerminalEvent&)>& want,
                  std::string* output = nullptr) {
    for (;;) {
      auto e = next(stream);
      if (!e) {
        return false;
      }
      if (output && e->has_delta()) {
        *output += e->delta();
      }
      if (want(*e)) {
        return true;
      }
    }
  }

  void send(std::optional<ClientEvents>& client, pb::TerminalClientEvent e) {
    ASSERT_TRUE(client);
    auto sent = run(client->send(std::move(e)));
    EXPECT_TRUE(sent);
  }

  std::vector<std::string> created_ids() {
    std::vector<std::string> ids;
    for (const auto& e : log_->events()) {
      if (e.message == "failed to create terminal session") {
        auto id = e.field("id");
        ids.push_back(id.substr(1, id.size() - 2));
      }
    }
    return ids;
  }

  fs::path chats_ = tmp_.path() / "chats";
  std::error_code chats_failure_;
  std::optional<TerminalRpcs> rpcs_;
};

TEST_F(RpcsTest, CreateRefusesBadRequestsInOrder) {
  const std::string missing = (tmp_.path() / "missing").string();
  struct Case {
    std::string name;
    std::string workspace, worktree, preset;
    Kind code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"worktree missing", "/ws", "", "shell", Kind::InvalidArgument, "worktree_path is required"},
      {"worktree without workspace", "", "/wt", "shell", Kind::InvalidArgument,
       "worktree_path must be empty for a chat"},
      {"empty preset id", "", "", "", Kind::InvalidArgument, "unknown terminal preset ``"},
      {"unknown preset before the folder", "/ws", missing, "nope", Kind::InvalidArgument,
       "unknown terminal preset `nope`"},
      {"missing folder", "/ws", missing, "shell", Kind::InvalidArgument,
       "worktree path `" + missing + "` does not exist"},
  };
  for (const auto& c : cases) {
    pb::CreateTerminalSessionRequest request;
    request.set_workspace_path(c.workspace);
    request.set_worktree_path(c.worktree);
    request.set_preset_id(c.preset);
    auto created = run(rpcs_->create_terminal_session(std::move(request)));
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind(), c.code) << c.name;
    EXPECT_EQ(created.error().to_string(), c.message) << c.name;
  }

  chats_failure_ = std::make_error_code(std::errc::permission_denied);
  auto no_chats = create("shell");
  ASSERT_FALSE(no_chats);
  EXPECT_EQ(no_chats.error().kind(), Kind::Internal);
  EXPECT_EQ(no_chats.error().to_string(),
            "failed to prepare chats dir: " + chats_failure_.message());
  chats_failure_ = {};
  fs::remove(chats_);
  auto chats_gone = create("shell");
  ASSERT_FALSE(chats_gone);
  EXPECT_EQ(chats_gone.error().to_string(),
            "worktree path `" + chats_.string() + "` does not exist");
  EXPECT_TRUE(sync_->list_sessions(std::nullopt)->empty());
}

TEST_F(RpcsTest, CreateStoresTheRowAndPublishesWhatItAnswers) {
  const std::string worktree = (tmp_.path() / "wt").string();
  fs::create_directories(worktree);
  auto created = create("shell", std::nullopt, "/ws", worktree);
  ASSERT_TRUE(created) << describe(created.error());
  const auto& session = created->session();
  EXPECT_TRUE(session.id().starts_with("term-"));
  EXPECT_EQ(session.id().size(), 41u);
  EXPECT_EQ(session.kind(), pb::SESSION_KIND_TERMINAL);

  auto stored = row(session.id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agent_id, "shell");
  EXPECT_EQ(stored->title, "Shell");
  EXPECT_EQ(stored->workspace_path, "/ws");
  EXPECT_EQ(stored->cwd, worktree);
  EXPECT_EQ(stored->config_options_json, "[]");
  EXPECT_EQ(stored->created_at, stored->updated_at);
  EXPECT_EQ(stored->command, std::nullopt);
  EXPECT_EQ(stored->exit_reason, std::nullopt);

  auto events = take_list_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].has_session_created());
  EXPECT_EQ(events[0].session_created().SerializeAsString(), session.SerializeAsString());
  EXPECT_TRUE(manager_->terminals().snapshot(session.id()));

  // A chat session runs in the chats folder and stores no workspace.
  auto chat = create("shell");
  ASSERT_TRUE(chat);
  EXPECT_EQ(row(chat->session().id())->cwd, chats_.string());
  EXPECT_EQ(row(chat->session().id())->workspace_path, "");
}

TEST_F(RpcsTest, CommandsThatEndAtOnceAreRecordedAgainstTheirRow) {
  struct Case {
    std::string line;
    std::optional<std::string> reason; // none: removed
  };
  for (const Case& c : {Case{"exit 0", std::nullopt}, Case{"exit 3", "3"}}) {
    auto created = create("shell", c.line);
    ASSERT_TRUE(created) << describe(created.error());
    const std::string id = created->session().id();
    auto events = wait_list_events(2);
    ASSERT_GE(events.size(), 2u) << c.line;
    EXPECT_TRUE(events[0].has_session_created()) << c.line;
    if (c.reason) {
      ASSERT_TRUE(events[1].has_session_updated()) << c.line;
      EXPECT_EQ(events[1].session_updated().terminal_exit().exit_code(), 3u);
      EXPECT_EQ(row(id)->exit_reason, c.reason);
    } else {
      ASSERT_TRUE(events[1].has_session_removed()) << c.line;
      EXPECT_FALSE(row(id));
    }
  }
}

TEST_F(RpcsTest, CreateFailuresLeaveNothingRunning) {
  {
    ScopedEnv broken_shell("SHELL", (tmp_.path() / "no-shell").c_str());
    auto failed = create("shell");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Internal);
    EXPECT_TRUE(failed.error().to_string().starts_with(
        "failed to spawn terminal: failed to spawn command: "))
        << failed.error().to_string();
    EXPECT_TRUE(sync_->list_sessions(std::nullopt)->empty());
  }
  exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'full'); "
           "END;");
  auto failed = create("shell", "exec sleep 30");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Internal);
  EXPECT_TRUE(failed.error().to_string().starts_with("database error: "))
      << failed.error().to_string();
  auto ids = created_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(manager_->terminals().snapshot(ids[0]));
  EXPECT_FALSE(manager_->spec(ids[0]));
  EXPECT_TRUE(take_list_events().empty());
}

TEST_F(RpcsTest, PresetSecretsNeverReachTheLog) {
  ASSERT_TRUE(sync_->save_terminal_preset(
      {.id = "secret", .name = "S", .command = "false", .env = {{"API_KEY", "hunter2-value"}}}));
  auto created = create("secret", "more-secret-input");
  ASSERT_TRUE(created) << describe(created.error());
  EXPECT_EQ(row(created->session().id())->command,
            "API_KEY='hunter2-value' 'false' 'more-secret-input'");
  ASSERT_TRUE(log_->contains("terminal session created"));
  EXPECT_FALSE(log_->contains("hunter2"));
  EXPECT_FALSE(log_->contains("more-secret-input"));
}

TEST_F(RpcsTest, AttachRefusesBadFirstEvents) {
  ASSERT_TRUE(sync_->create_session("agent-1", "demo", "/ws", "/ws", "[]"));
  struct Case {
    std::string name;
    std::vector<pb::TerminalClientEvent> events;
    Kind code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no event", {}, Kind::InvalidArgument, "attach event required"},
      {"empty event", {pb::TerminalClientEvent{}}, Kind::InvalidArgument, "attach event required"},
      {"input first", {input_event("ls")}, Kind::InvalidArgument, "first event must be `attach`"},
      {"resize first",
       {resize_event(80, 24, true)},
       Kind::InvalidArgument,
       "first event must be `attach`"},
      {"no session id", {attach_event("")}, Kind::InvalidArgument, "session_id is required"},
      {"unknown id",
       {attach_event("term-x")},
       Kind::NotFound,
       "terminal session `term-x` not found"},
      {"agent session",
       {attach_event("agent-1")},
       Kind::NotFound,
       "terminal session `agent-1` not found"},
  };
  for (const auto& c : cases) {
    auto attached = attach(c.events, /*close_input=*/true);
    ASSERT_FALSE(attached) << c.name;
    EXPECT_EQ(attached.error().kind(), c.code) << c.name;
    EXPECT_EQ(attached.error().to_string(), c.message) << c.name;
  }
}

TEST_F(RpcsTest, AttachToAnEndedSessionGivesTheStoredExit) {
  struct Case {
    std::optional<std::string> reason;
    std::string exit;
  };
  for (const Case& c : {Case{"2", "exit_code: 2"}, Case{std::nullopt, "signal: \"restart\""}}) {
    insert_terminal_row("ended", std::nullopt);
    if (c.reason) {
      ASSERT_TRUE(sync_->set_terminal_exit_reason("ended", *c.reason));
    }
    auto attached = attach({attach_event("ended", 100, 30)});
    ASSERT_TRUE(attached) << describe(attached.error());
    auto snapshot = next(attached->stream);
    ASSERT_TRUE(snapshot && snapshot->has_snapshot());
    EXPECT_EQ(snapshot->snapshot().SerializeAsString(), "");
    auto exit = next(attached->stream);
    ASSERT_TRUE(exit && exit->has_exit());
    EXPECT_EQ(exit->exit().ShortDebugString(), c.exit);
    EXPECT_FALSE(next(attached->stream));
    EXPECT_EQ(manager_->viewer_count("ended"), 0u);
    ASSERT_TRUE(sync_->delete_session("ended"));
  }
}

// What a client learns of a session's end, attached when it comes and attaching afterwards. A
// clean exit leaves nothing behind: the viewer gets the exit and then the end of its stream, and
// a later attach a plain not found (never an ended screen, which a client would offer to run
// again). A failed one keeps the terminal, whose screen and exit a later attach still gets.
TEST_F(RpcsTest, AfterItsEndASessionIsEitherGoneOrShownWithItsExit) {
  struct Case {
    std::string code;
    bool gone;
  };
  for (const Case& c : {Case{"0", true}, Case{"2", false}}) {
    SCOPED_TRACE(c.code);
    const std::string id = create_running("read go; echo last words; exit " + c.code);
    auto attached = attach({attach_event(id)});
    ASSERT_TRUE(attached);
    ASSERT_TRUE(next(attached->stream)->has_snapshot());
    send(attached->client, input_event("\r"));
    std::optional<pb::TerminalExit> exit;
    std::string output;
    ASSERT_TRUE(read_until(
        attached->stream,
        [&](const auto& e) {
          exit = e.exit();
          return e.has_exit();
        },
        &output));
    EXPECT_EQ(exit->ShortDebugString(), "exit_code: " + c.code);

    if (c.gone) {
      // The last of the output may still follow the exit; the stream ends with the terminal,
      // which goes after the row.
      while (auto e = next(attached->stream)) {
        EXPECT_FALSE(e->has_snapshot() || e->has_exit()) << e->ShortDebugString();
      }
      EXPECT_FALSE(row(id));
      auto late = attach({attach_event(id)}, /*close_input=*/true);
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().kind(), Kind::NotFound);
      EXPECT_EQ(late.error().to_string(), "terminal session `" + id + "` not found");
      continue;
    }
    if (output.find("last words") == std::string::npos) {
      ASSERT_TRUE(read_until(
          attached->stream,
          [&](const auto&) { return output.find("last words") != std::string::npos; }, &output));
    }
    ASSERT_TRUE(test_support::eventually([&] { return row(id)->exit_reason == c.code; }));
    auto late = attach({attach_event(id)}, /*close_input=*/true);
    ASSERT_TRUE(late) << describe(late.error());
    auto screen = next(late->stream);
    ASSERT_TRUE(screen && screen->has_snapshot());
    EXPECT_NE(screen->snapshot().data().find("last words"), std::string::npos);
    auto ended = next(late->stream);
    ASSERT_TRUE(ended && ended->has_exit());
    EXPECT_EQ(ended->exit().ShortDebugString(), "exit_code: " + c.code);
  }
}

// Every viewer is told whether it answers the program's queries: after its snapshot, and then
// in order with the output whenever that changes. Exactly one does: the one whose size the
// terminal took last.
TEST_F(RpcsTest, ViewersShareTheSizeAndTheOneThatSetItAnswers) {
  const std::string id = create_running("exec sleep 30");
  auto size_is = [](std::uint32_t cols, std::uint32_t rows) {
    return [=](const pb::TerminalEvent& e) {
      return e.has_size() && e.size().cols() == cols && e.size().rows() == rows;
    };
  };
  auto role_is = [](bool answers) {
    return [=](const pb::TerminalEvent& e) {
      return e.has_role() && e.role().answers_queries() == answers;
    };
  };
  auto expect_next = [&](TerminalStream& stream, const auto& want, const char* what) {
    auto e = next(stream);
    ASSERT_TRUE(e) << what;
    EXPECT_TRUE(want(*e)) << what << ": " << e->ShortDebugString();
  };

  auto first = attach({attach_event(id, 120, 40)});
  ASSERT_TRUE(first);
  auto snapshot = next(first->stream);
  ASSERT_TRUE(snapshot && snapshot->has_snapshot());
  EXPECT_EQ(snapshot->snapshot().cols(), 80u);
  EXPECT_EQ(snapshot->snapshot().rows(), 24u);
  expect_next(first->stream, role_is(false), "named when the snapshot was taken");
  expect_next(first->stream, size_is(120, 40), "the first viewer's size");
  expect_next(first->stream, role_is(true), "the first viewer answers");

  auto second = attach({attach_event(id, 100, 30)});
  ASSERT_TRUE(second);
  ASSERT_TRUE(test_support::eventually([&] { return manager_->viewer_count(id) == 2; }));
  auto second_snapshot = next(second->stream);
  ASSERT_TRUE(second_snapshot && second_snapshot->has_snapshot());
  EXPECT_EQ(second_snapshot->snapshot().cols(), 120u);
  expect_next(second->stream, role_is(false), "a second viewer mirrors");

  // Ignored: not the sole viewer, and a zero side even when forced. Then a forced one applies;
  // the stream shows only that one, and its sender answers from then on.
  send(second->client, resize_event(90, 20, false));
  send(second->client, resize_event(0, 20, true));
  send(second->client, resize_event(90, 0, true));
  send(second->client, resize_event(91, 21, true));
  expect_next(second->stream, size_is(91, 21), "forced");
  expect_next(second->stream, role_is(true), "the forcing viewer answers");
  expect_next(first->stream, size_is(91, 21), "mirrored");
  expect_next(first->stream, role_is(false), "the other one no longer does");

  // Once the second viewer's input ends, the first one is alone: it gets the size it asked for
  // last and answers again.
  send(first->client, resize_event(110, 35, false));
  second->client.reset();
  ASSERT_TRUE(test_support::eventually([&] { return manager_->viewer_count(id) == 1; }));
  // The two inputs race: whichever way, the same two events.
  auto one = next(first->stream);
  auto other = next(first->stream);
  ASSERT_TRUE(one && other);
  EXPECT_TRUE((size_is(110, 35)(*one) && role_is(true)(*other)) ||
              (role_is(true)(*one) && size_is(110, 35)(*other)))
      << one->ShortDebugString() << " then " << other->ShortDebugString();
  send(first->client, resize_event(70, 20, false));
  ASSERT_TRUE(read_until(first->stream, size_is(70, 20)));

  // Sizes past the largest terminal are held at it, whoever asks: every viewer mirrors them.
  auto third = attach({attach_event(id, 100, 30)});
  ASSERT_TRUE(third);
  ASSERT_TRUE(test_support::eventually([&] { return manager_->viewer_count(id) == 2; }));
  send(third->client, resize_event(65535, 65535, true));
  ASSERT_TRUE(read_until(third->stream, size_is(kMaxColumns, kMaxRows)));
  ASSERT_TRUE(read_until(first->stream, size_is(kMaxColumns, kMaxRows)));
  send(third->client, resize_event(70000, 40, true));
  ASSERT_TRUE(read_until(third->stream, size_is(kMaxColumns, 40)));
}

TEST_F(RpcsTest, InputReachesTheShellInOrderAndOutputComesBack) {
  const std::string id = create_running("exec cat");
  auto attached = attach({attach_event(id, 0, 0)});
  ASSERT_TRUE(attached);
  for (const char* piece : {"al", "pha", "-", "bet", "a\r"}) {
    send(attached->client, input_event(piece));
  }
  std::string output;
  ASSERT_TRUE(read_until(
      attached->stream,
      [&](const pb::TerminalEvent&) { return output.find("alpha-beta") != std::string::npos; },
      &output))
      << output;
}

// Input past what the terminal holds at once: the rest waits for room, and every byte arrives
// once and in order (`uniq -c` counts each run of one letter).
TEST_F(RpcsTest, InputPastWhatTheTerminalHoldsArrivesWholeAndInOrder) {
  const std::string id =
      create_running("stty raw -echo; printf 'READY\\n'; head -c 200015 | fold -w 1 | uniq -c");
  auto attached = attach({attach_event(id, 0, 0)});
  ASSERT_TRUE(attached);
  std::string output;
  const auto shows = [&](std::string_view text) {
    return [&output, text](const pb::TerminalEvent& e) {
      return e.has_snapshot() ? e.snapshot().data().find(text) != std::string::npos
                              : output.find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(read_until(attached->stream, shows("READY"), &output)) << output;
  for (const auto& piece : {std::string(100000, 'a'), std::string(10, 'b'),
                            std::string(100000, 'c'), std::string(5, 'd')}) {
    send(attached->client, input_event(piece));
  }
  ASSERT_TRUE(read_until(attached->stream, shows("5 d\n"), &output)) << output;
  std::size_t at = 0;
  for (const auto* run : {" 100000 a\n", " 10 b\n", " 100000 c\n", " 5 d\n"}) {
    at = output.find(run, at);
    ASSERT_NE(at, std::string::npos) << run << " in order in " << output;
  }
}

TEST_F(RpcsTest, AnExitDoesNotEndTheStreamButRemovalDoes) {
  const std::string id = create_running("exec sleep 30");
  auto attached = attach({attach_event(id)});
  ASSERT_TRUE(attached);
  ASSERT_TRUE(next(attached->stream)->has_snapshot());

  pb::KillTerminalRequest kill;
  kill.set_session_id(id);
  auto killed = run(rpcs_->kill_terminal(std::move(kill)));
  ASSERT_TRUE(killed) << describe(killed.error());
  ASSERT_TRUE(read_until(attached->stream, [](const auto& e) { return e.has_exit(); }));
  // The terminal announces its exit before it closes its writer (a write blocked on a full
  // terminal holds the writer), so the exit alone does not mean that input is refused yet.
  ASSERT_TRUE(test_support::eventually(
      [&] { return !manager_->terminals().write_input_now(id, "").has_value(); }, kPatience));

  // Input after the end is not written: the failure is logged (without the bytes) and the input
  // task still reads what follows.
  send(attached->client, input_event("late-keys\r"));
  send(attached->client, resize_event(81, 25, true));
  ASSERT_TRUE(test_support::eventually([&] { return row(id)->exit_reason == "1"; }));
  EXPECT_EQ(manager_->viewer_count(id), 1u);
  ASSERT_TRUE(wait_log("terminal input not written"));
  EXPECT_FALSE(log_->contains("late-keys"));

  // Killing it again finds the ended terminal still held.
  pb::KillTerminalRequest again;
  again.set_session_id(id);
  EXPECT_TRUE(run(rpcs_->kill_terminal(std::move(again))));

  manager_->remove(id);
  while (auto e = next(attached->stream)) {
    EXPECT_FALSE(e->has_snapshot());
  }
}

TEST_F(RpcsTest, AClientThatNeverReadsGetsASnapshotInsteadOfABacklog) {
  const std::string id = create_running("exec sleep 30");
  auto attached = attach({attach_event(id)});
  ASSERT_TRUE(attached);
  // The first snapshot and role are read before the output, so the output comes after the
  // subscription and none of it can be in them.
  auto first = next(attached->stream);
  ASSERT_TRUE(first && first->has_snapshot());
  ASSERT_TRUE(read_until(attached->stream, [](const auto& e) { return e.has_role(); }));
  // More output than a client that reads nothing can be behind by without a lag, however the
  // output is gathered: a full stream of the largest deltas, one more being gathered, and the
  // terminal's broadcast full of chunks.
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kKeptUp =
      (kTerminalStreamCapacity + 1) * (kTerminalDeltaBytes + kChunk) + pty::kEventCapacity * kChunk;
  constexpr std::size_t kChunks = kKeptUp / kChunk + 1;
  const std::string last = "chunk " + std::to_string(kChunks - 1) + "\r\n";
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string chunk = "chunk " + std::to_string(i) + "\r\n";
    chunk.resize(kChunk, ' ');
    manager_->terminals().entry(id)->append(chunk);
  }
  // Read until the last chunk has arrived, whichever way it comes.
  std::size_t snapshots = 0;
  std::size_t deltas = 0;
  for (bool last_seen = false; !last_seen;) {
    auto e = next(attached->stream);
    ASSERT_TRUE(e);
    if (e->has_snapshot()) {
      ++snapshots;
      last_seen = e->snapshot().data().find(last) != std::string::npos;
    } else if (e->has_delta()) {
      ++deltas;
      last_seen = e->delta().find(last) != std::string::npos;
    }
  }
  EXPECT_GE(snapshots, 1u) << "no snapshot for the lag";
  EXPECT_LT(deltas, kChunks);
}

TEST_F(RpcsTest, TheStreamTasksStopWhenTheClientGoes) {
  const std::string id = create_running("exec sleep 30");
  // The fixture, the method bodies and the session's two watchers.
  const long baseline = manager_.use_count();
  {
    auto attached = attach({attach_event(id)});
    ASSERT_TRUE(attached);
    EXPECT_EQ(manager_->viewer_count(id), 1u);
    EXPECT_EQ(manager_.use_count(), baseline + 2); // the input and the output task
  }
  // The terminal is quiet: the output task notices the gone client without a send.
  EXPECT_TRUE(test_support::eventually([&] { return manager_.use_count() == baseline; }))
      << manager_.use_count();
  EXPECT_EQ(manager_->viewer_count(id), 0u);
}

TEST_F(RpcsTest, RestartRunsAnEndedSessionOnce) {
  pb::RestartTerminalRequest empty;
  auto refused = run(rpcs_->restart_terminal(std::move(empty)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "session_id is required");
  pb::RestartTerminalRequest unknown;
  unknown.set_session_id("term-x");
  refused = run(rpcs_->restart_terminal(std::move(unknown)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotFound);

  const std::string id = create_running("exec sleep 30");
  auto restart = [&](std::uint32_t cols, std::uint32_t rows) {
    pb::RestartTerminalRequest r;
    r.set_session_id(id);
    r.set_cols(cols);
    r.set_rows(rows);
    return rpcs_->restart_terminal(std::move(r));
  };
  auto running = run(restart(0, 0));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind(), Kind::FailedPrecondition);
  EXPECT_EQ(running.error().to_string(), "terminal session is still running");

  ASSERT_TRUE(manager_->terminals().kill(id));
  ASSERT_TRUE(test_support::eventually([&] { return row(id)->exit_reason == "1"; }));
  const std::string ended_at = row(id)->updated_at;
  // The exit is published after its row is written: wait for it, so it is not taken for one of
  // the restart's events below.
  ASSERT_TRUE(test_support::eventually([&] {
    auto taken = take_list_events();
    return std::any_of(taken.begin(), taken.end(), [](const pb::SessionListEvent& e) {
      return e.has_session_updated() && e.session_updated().has_terminal_exit();
    });
  }));

  // Two at once: one restarts, the other finds it running.
  auto both = [&]()
      -> rt::Task<std::vector<std::expected<pb::RestartTerminalResponse, server::ServerError>>> {
    auto ex = co_await rt::this_executor;
    auto a = rt::spawn(ex, restart(100, 70000));
    auto b = rt::spawn(ex, restart(100, 70000));
    std::vector<std::expected<pb::RestartTerminalResponse, server::ServerError>> out;
    out.push_back(std::move((co_await a.join()).value()));
    out.push_back(std::move((co_await b.join()).value()));
    co_return out;
  };
  auto results = run(both());
  const auto ok =
      std::count_if(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  ASSERT_EQ(ok, 1);
  for (const auto& r : results) {
    if (r) {
      EXPECT_FALSE(r->session().has_terminal_exit());
      EXPECT_EQ(r->session().updated_at().seconds(),
                convert::stored_time_to_proto(ended_at)->seconds());
    } else {
      EXPECT_EQ(r.error().kind(), Kind::FailedPrecondition);
    }
  }
  EXPECT_EQ(row(id)->exit_reason, std::nullopt);
  EXPECT_EQ(manager_->terminals().snapshot(id)->size,
            (pty::TerminalSize{.columns = 100, .rows = kMaxRows}));
  EXPECT_FALSE(manager_->terminals().snapshot(id)->exit);
  auto events = take_list_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].has_session_updated());
  EXPECT_TRUE(log_->contains("terminal session restarted"));
}

// Run locks belong to stored sessions: ids a client makes up leave none behind, and a session
// that goes takes its own with it.
TEST_F(RpcsTest, RunLocksLiveOnlyAsLongAsTheirSession) {
  for (int i = 0; i < 50; ++i) {
    pb::RestartTerminalRequest unknown;
    unknown.set_session_id("term-made-up-" + std::to_string(i) + std::string(1024, 'x'));
    auto refused = run(rpcs_->restart_terminal(std::move(unknown)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::NotFound);
  }
  EXPECT_EQ(manager_->run_lock_count(), 0u);

  const std::string ended = create_running("exit 3");
  ASSERT_TRUE(test_support::eventually([&] { return row(ended)->exit_reason == "3"; }));
  pb::RestartTerminalRequest again;
  again.set_session_id(ended);
  again.set_cols(80);
  again.set_rows(24);
  ASSERT_TRUE(run(rpcs_->restart_terminal(std::move(again))));
  EXPECT_EQ(manager_->run_lock_count(), 1u);
  // A clean exit removes its session, lock included; the restarted one stays until removed.
  const std::string clean = create_running("exit 0");
  ASSERT_TRUE(test_support::eventually([&] { return !row(clean); }));
  EXPECT_TRUE(test_support::eventually([&] { return manager_->run_lock_count() == 1u; }));
  manager_->remove(ended);
  EXPECT_EQ(manager_->run_lock_count(), 0u);
}

TEST_F(RpcsTest, RestartWhoseRowCannotBeMarkedLeavesNothingRunning) {
  const std::string id = create_running("exit 4");
  ASSERT_TRUE(test_support::eventually([&] { return row(id)->exit_reason == "4"; }));
  exec_sql("CREATE TRIGGER refuse BEFORE UPDATE OF exit_reason ON sessions WHEN NEW.exit_reason "
           "IS NULL BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  pb::RestartTerminalRequest request;
  request.set_session_id(id);
  auto restarted = run(rpcs_->restart_terminal(std::move(request)));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().kind(), Kind::Internal);
  EXPECT_TRUE(restarted.error().to_string().starts_with("database error: "))
      << restarted.error().to_string();
  EXPECT_FALSE(manager_->terminals().snapshot(id));
  EXPECT_EQ(row(id)->exit_reason, "4");
}

TEST_F(RpcsTest, KillAnswersForTerminalSessionsOnly) {
  ASSERT_TRUE(sync_->create_session("agent-1", "demo", "/ws", "/ws", "[]"));
  struct Case {
    std::string id;
    Kind code;
    std::string message;
  };
  for (const auto& c : {Case{"", Kind::InvalidArgument, "session_id is required"},
                        Case{"agent-1", Kind::NotFound, "terminal session `agent-1` not found"},
                        Case{"term-x", Kind::NotFound, "terminal session `term-x` not found"}}) {
    pb::KillTerminalRequest request;
    request.set_session_id(c.id);
    auto killed = run(rpcs_->kill_terminal(std::move(request)));
    ASSERT_FALSE(killed) << c.id;
    EXPECT_EQ(killed.error().kind(), c.code);
    EXPECT_EQ(killed.error().to_string(), c.message);
  }
}

TEST_F(RpcsTest, StreamTerminalNeedsALiveAgentSession) {
  TerminalRpcs with_agents(*db_, manager_, list_tx_,
                           {.connections = acp::manager::ConnectionManager::create()});
  const std::string terminal_session = create_running("exec sleep 30");
  struct Case {
    std::string session, terminal;
    Kind code;
    std::string message;
  };
  for (const auto& c : {
           Case{"", "t", Kind::InvalidArgument, "session_id is required"},
           Case{"s", "", Kind::InvalidArgument, "terminal_id is required"},
           Case{"s", "t", Kind::NotFound, "session `s` not found or not connected"},
           Case{terminal_session, terminal_session, Kind::NotFound,
                "session `" + terminal_session + "` not found or not connected"},
       }) {
    pb::StreamTerminalRequest request;
    request.set_session_id(c.session);
    request.set_terminal_id(c.terminal);
    auto stream = run(with_agents.stream_terminal(std::move(request)));
    ASSERT_FALSE(stream) << c.message;
    EXPECT_EQ(stream.error().kind(), c.code);
    EXPECT_EQ(stream.error().to_string(), c.message);
  }
}

// Output that queued up while the stream was busy goes out as a few large deltas, not one per
// chunk (a client pays a receive per message): whole chunks in their order, up to 256 KiB
// gathered each, and the exit after them. The stream task starts only once everything is queued.
TEST_F(RpcsTest, QueuedOutputGoesOutAsFewLargeDeltasInOrder) {
  struct Case {
    const char* name;
    int chunks;
    std::size_t chunk_bytes;
    std::vector<int> chunks_per_delta;
  };
  const Case cases[] = {
      {"small chunks", 50, 10, {50}},
      {"256 KiB gathered at most", 10, 64 * 1024, {4, 4, 2}},
      {"a chunk larger than that alone", 2, 384 * 1024, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto terminals = std::make_shared<pty::TerminalManager>(runtime_.executor());
    terminals->ensure_virtual("agent-session", "queued");
    auto sub = terminals->subscribe("queued");
    ASSERT_TRUE(sub);
    std::string sent;
    for (int i = 0; i < c.chunks; ++i) {
      std::string chunk = std::to_string(i) + ":";
      chunk.resize(c.chunk_bytes, static_cast<char>('a' + i % 26));
      terminals->feed_delta("agent-session", "queued", chunk);
      sent += chunk;
    }
    terminals->feed_exit("agent-session", "queued", {.exit_code = 0, .signal = std::nullopt});
    auto [tx, rx] = rt::BoundedQueue<TerminalStreamItem>::create(kTerminalStreamCapacity);
    rt::spawn(runtime_.executor(),
              stream_agent_terminal(terminals, "queued", std::move(*sub), std::move(tx)));

    ASSERT_TRUE(next(rx)->has_snapshot());
    std::string received;
    std::vector<int> chunks_per_delta;
    auto e = next(rx);
    for (; e && e->has_delta(); e = next(rx)) {
      received += e->delta();
      chunks_per_delta.push_back(static_cast<int>(e->delta().size() / c.chunk_bytes));
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(chunks_per_delta, c.chunks_per_delta);
    ASSERT_TRUE(e && e->has_exit());
    EXPECT_FALSE(next(rx));
  }
}

// A client that reads in bursts: while its stream is full, the output that comes waits for it in
// one delta rather than in the terminal's broadcast, which counts chunks and would drop them
// after 256 short lines (the client then got a fresh snapshot and rebuilt its whole screen).
TEST_F(RpcsTest, OutputWhileTheStreamIsFullWaitsWithoutFallingBehind) {
  auto terminals = std::make_shared<pty::TerminalManager>(runtime_.executor());
  terminals->ensure_virtual("agent-session", "burst");
  auto sub = terminals->subscribe("burst");
  ASSERT_TRUE(sub);
  auto [tx, rx] = rt::BoundedQueue<TerminalStreamItem>::create(1);
  rt::spawn(runtime_.executor(),
            stream_agent_terminal(terminals, "burst", std::move(*sub), std::move(tx)));
  ASSERT_TRUE(next(rx)->has_snapshot());
  std::string sent;
  // The first line fills the stream; the rest come while it is full, in groups the task takes
  // as they come, more than the broadcast holds in all.
  for (int group = 0; group < 4; ++group) {
    for (int i = 0; i < 100; ++i) {
      const std::string line = "line " + std::to_string(group * 100 + i) + "\n";
      terminals->feed_delta("agent-session", "burst", line);
      sent += pty::lf_to_crlf(line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  terminals->feed_exit("agent-session", "burst", {.exit_code = 0, .signal = std::nullopt});
  std::string received;
  int deltas = 0;
  auto e = next(rx);
  for (; e && e->has_delta(); e = next(rx)) {
    received += e->delta();
    ++deltas;
  }
  ASSERT_TRUE(e && e->has_exit()) << "no snapshot for a lag comes before the exit";
  EXPECT_EQ(received, sent);
  EXPECT_LE(deltas, 3);
}

// The agent-terminal stream task on a terminal engine of its own.
TEST_F(RpcsTest, AgentTerminalStreamEndsAfterTheFirstExit) {
  auto terminals = std::make_shared<pty::TerminalManager>(runtime_.executor());
  auto start = [&](std::string script) {
    auto id = terminals->create("agent-session", {.command = "/bin/sh", .args = {"-c", script}});
    EXPECT_TRUE(id);
    return *id;
  };
  auto stream_of = [&](const std::string& id) {
    auto [tx, rx] = rt::BoundedQueue<TerminalStreamItem>::create(kTerminalStreamCapacity);
    auto sub = terminals->subscribe(id);
    EXPECT_TRUE(sub);
    rt::spawn(runtime_.executor(),
              stream_agent_terminal(terminals, id, std::move(*sub), std::move(tx)));
    return std::move(rx);
  };

  // Already ended: snapshot, exit, end.
  const std::string done = start("printf done; exit 5");

  // The exit and the last output come from two threads: wait for both.
  ASSERT_TRUE(test_support::eventually([&] {
    auto snap = terminals->snapshot(done);
    return snap->exit && snap->output.find("done") != std::string::npos;
  }));

  auto ended = stream_of(done);
  auto first = next(ended);
  ASSERT_TRUE(first && first->has_snapshot());
  EXPECT_NE(first->snapshot().data().find("done"), std::string::npos);
  auto exit = next(ended);
  ASSERT_TRUE(exit && exit->has_exit());
  EXPECT_EQ(exit->exit().exit_code(), 5u);
  EXPECT_FALSE(next(ended));

  // Running: output as deltas, sizes not sent, the exit ends it.
  terminals->ensure_virtual("agent-session", "mirror");
  auto live = stream_of("mirror");
  ASSERT_TRUE(next(live)->has_snapshot());
  terminals->feed_delta("agent-session", "mirror", "abc");
  terminals->feed_exit("agent-session", "mirror", {.exit_code = 0, .signal = std::nullopt});
  auto delta = next(live);
  ASSERT_TRUE(delta && delta->has_delta());
  EXPECT_EQ(delta->delta(), "abc");
  auto last = next(live);
  ASSERT_TRUE(last && last->has_exit());
  EXPECT_FALSE(next(live));
}

} // namespace
} // namespace server::terminal_session::test
