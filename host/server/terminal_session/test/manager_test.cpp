#include "fixture.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace server::terminal_session::test {
namespace {

class ManagerTest : public TerminalFixture {
protected:
  // Starts a session with a stored row, as CreateTerminalSession leaves it.
  void start_session(const std::string& id, const std::optional<std::string>& line) {
    insert_terminal_row(id, line);
    auto started = manager_->spawn(id, line, tmp_.path().string());
    ASSERT_TRUE(started) << started.error().to_string();
  }

  bool wait_exit_reason(const std::string& id, const std::string& reason) {
    return test_support::eventually(
        [&] {
          auto r = row(id);
          return r && r->exit_reason == reason;
        },
        kPatience);
  }
};

// The shells the sessions run: the plain POSIX one and bash.
class ShellTest : public ManagerTest, public ::testing::WithParamInterface<const char*> {
protected:
  ScopedEnv shell_{"SHELL", GetParam()};
};

TEST_P(ShellTest, ExitWatcherRemovesACleanExitAndKeepsAnyOther) {
  start_session("clean", "exit 0");
  start_session("failed", "exit 2");

  ASSERT_TRUE(wait_exit_reason("failed", "2"));
  ASSERT_TRUE(test_support::eventually([&] { return !row("clean"); }, kPatience));
  auto events = wait_list_events(2);
  bool removed = false;
  bool updated = false;
  for (const auto& e : events) {
    if (e.has_session_removed()) {
      EXPECT_EQ(e.session_removed().session_id(), "clean");
      removed = true;
    }
    if (e.has_session_updated() && e.session_updated().id() == "failed") {
      EXPECT_EQ(e.session_updated().terminal_exit().exit_code(), 2u);
      updated = true;
    }
  }
  EXPECT_TRUE(removed);
  EXPECT_TRUE(updated);
  // The clean one is gone from the manager; the failed one is kept for its output and a restart.
  EXPECT_FALSE(manager_->spec("clean"));
  EXPECT_FALSE(manager_->terminals().snapshot("clean"));
  EXPECT_TRUE(manager_->spec("failed"));
  EXPECT_TRUE(manager_->terminals().snapshot("failed"));
  EXPECT_TRUE(log_->contains("terminal session exited cleanly; removing"));
  EXPECT_TRUE(log_->contains("terminal session ended abnormally"));
}

TEST_P(ShellTest, TitleWatcherStoresEachNewTitleOnce) {
  start_session("titled", "printf '\\033]0;first\\007'; printf '\\033]2;first\\007'; "
                          "printf '\\033]2;sec'; printf 'ond\\033\\\\'; exec sleep 30");
  std::vector<std::string> titles;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        for (const auto& e : take_list_events()) {
          if (e.has_session_updated()) {
            titles.push_back(e.session_updated().title());
          }
        }
        return !titles.empty() && titles.back() == "second";
      },
      kPatience));
  EXPECT_EQ(row("titled")->title, "second");
  // "first" comes once however the output was cut into chunks ("second" may share its chunk).
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back(), "second");
  EXPECT_LE(std::count(titles.begin(), titles.end(), "first"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "second"), 1);
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::Values("/bin/sh", "/bin/bash"),
                         [](const auto& info) {
                           return std::string(info.param).substr(std::string("/bin/").size());
                         });

TEST_F(ManagerTest, ARestartedRunIsNotRecordedOverByTheRunBefore) {
  start_session("s", "exec sleep 30");
  // The restart kills the first run's shell; that end belongs to the old run only.
  auto restarted = manager_->restart_from_row("s", "exec sleep 30", tmp_.path().string(), 0, 0);
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  ASSERT_TRUE(wait_log("terminal exit not recorded"));
  EXPECT_EQ(row("s")->exit_reason, std::nullopt);
  EXPECT_TRUE(take_list_events().empty());
  EXPECT_FALSE(log_->contains("terminal session ended abnormally"));

  // The new run's own end is recorded.
  ASSERT_TRUE(manager_->terminals().kill("s"));
  EXPECT_TRUE(wait_exit_reason("s", "1"));
}

TEST_F(ManagerTest, ShutdownLeavesRunningSessionsForTheStartUpSweep) {
  // A shell that ends cleanly on hang-up would otherwise be taken for a clean exit and deleted
  // (an interactive bash does not keep such a trap; the POSIX shell does).
  ScopedEnv shell("SHELL", "/bin/sh");
  // The marker is printed in two halves so that only the output, never an echo of the command,
  // holds it whole: the hang-up must not come before the trap is in place.
  start_session("kept", "trap 'exit 0' HUP TERM; printf 'trap%s\\n' -set; "
                        "while :; do sleep 1 & wait; done");
  start_session("plain", "exec sleep 30");
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto kept = manager_->terminals().snapshot("kept");
        return kept && kept->output.find("trap-set") != std::string::npos;
      },
      kPatience));
  manager_->kill_all();
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return manager_->terminals().snapshot("kept")->exit &&
               manager_->terminals().snapshot("plain")->exit;
      },
      kPatience));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::size_t ignored = 0;
        for (const auto& line : log_->lines()) {
          ignored += line.find("terminal exit not recorded") != std::string::npos ? 1 : 0;
        }
        return ignored == 2;
      },
      kPatience));
  EXPECT_EQ(manager_->terminals().snapshot("kept")->exit->exit_code, 0u);
  ASSERT_TRUE(row("kept"));
  EXPECT_EQ(row("kept")->exit_reason, std::nullopt);
  EXPECT_EQ(row("plain")->exit_reason, std::nullopt);
  EXPECT_TRUE(take_list_events().empty());

  auto swept = sync_->sweep_terminal_sessions();
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(row("kept")->exit_reason, "restart");
}

TEST_F(ManagerTest, RestartKeepsOrTakesTheSize) {
  start_session("sized", "exec sleep 30");
  ASSERT_TRUE(manager_->terminals().resize("sized", 100, 30));
  ASSERT_TRUE(manager_->restart("sized", 0, 40));
  EXPECT_EQ(manager_->terminals().snapshot("sized")->size,
            (pty::TerminalSize{.columns = 100, .rows = 30}));
  ASSERT_TRUE(manager_->restart("sized", 1, 120));
  EXPECT_EQ(manager_->terminals().snapshot("sized")->size,
            (pty::TerminalSize{.columns = 2, .rows = 120}));

  // With the terminal gone from the engine, a size of 0 means 80 by 24.
  manager_->terminals().remove("sized");
  ASSERT_TRUE(manager_->restart("sized", 0, 0));
  EXPECT_EQ(manager_->terminals().snapshot("sized")->size,
            (pty::TerminalSize{.columns = 80, .rows = 24}));

  auto unknown = manager_->restart("nobody", 80, 24);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), StartError::Kind::NoStoredCommand);
  EXPECT_EQ(unknown.error().to_string(), "no stored command for session `nobody`");
}

TEST_F(ManagerTest, SpawnFailureStoresNothing) {
  auto failed = manager_->spawn("bad", std::nullopt, (tmp_.path() / "missing").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StartError::Kind::Engine);
  EXPECT_TRUE(failed.error().to_string().starts_with("failed to spawn command: "))
      << failed.error().to_string();
  EXPECT_FALSE(manager_->spec("bad"));
  EXPECT_FALSE(manager_->terminals().snapshot("bad"));
}

TEST_F(ManagerTest, RemoveDropsTerminalAndSpecAndRecordsNothing) {
  start_session("gone", "exec sleep 30");
  manager_->remove("gone");
  manager_->remove("gone"); // a second removal finds nothing to do
  EXPECT_FALSE(manager_->spec("gone"));
  EXPECT_FALSE(manager_->terminals().snapshot("gone"));
  ASSERT_TRUE(wait_log("terminal exit not recorded"));
  EXPECT_EQ(row("gone")->exit_reason, std::nullopt);
}

// The viewers of one running terminal, step by step: which one answers the program's queries
// (the terminal itself carries the same naming, in order with its output) and the size the
// terminal has.
TEST_F(ManagerTest, OneViewerAnswersAndAViewerLeftAloneGetsItsSize) {
  start_session("v", "exec sleep 30");
  enum class Op { Attach, Resize, Force, Leave };
  struct Step {
    const char* what;
    Op op;
    char who;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    char answerer = 0; // 0: none
    pty::TerminalSize size{};
  };
  const std::vector<Step> steps = {
      {"the first viewer's size applies", Op::Attach, 'D', 100, 30, 'D', {100, 30}},
      {"a second viewer's does not", Op::Attach, 'P', 46, 42, 'D', {100, 30}},
      {"nor its plain resize", Op::Resize, 'P', 40, 20, 'D', {100, 30}},
      {"a forced one does, and it answers", Op::Force, 'P', 46, 42, 'P', {46, 42}},
      {"the other's plain resize waits", Op::Resize, 'D', 110, 30, 'P', {46, 42}},
      {"alone, the other gets it and answers", Op::Leave, 'P', 0, 0, 'D', {110, 30}},
      {"two equal grids", Op::Attach, 'E', 110, 30, 'D', {110, 30}},
      {"the answerer goes", Op::Leave, 'D', 0, 0, 'E', {110, 30}},
      {"a zero side, even forced", Op::Force, 'E', 0, 20, 'E', {110, 30}},
      {"the last one goes", Op::Leave, 'E', 0, 0, 0, {110, 30}},
      {"a viewer without a size", Op::Attach, 'F', 0, 0, 'F', {110, 30}},
      {"the sole viewer resizes", Op::Resize, 'F', 90, 25, 'F', {90, 25}},
      {"one that already left", Op::Leave, 'P', 0, 0, 'F', {90, 25}},
  };
  std::map<char, std::uint64_t> ids;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.op) {
    case Op::Attach:
      ids[step.who] = manager_->register_attach("v", step.cols, step.rows).viewer;
      break;
    case Op::Resize:
    case Op::Force:
      manager_->resize_viewer("v", ids[step.who], step.cols, step.rows, step.op == Op::Force);
      break;
    case Op::Leave:
      manager_->unregister_attach("v", ids[step.who]);
      break;
    }
    const std::uint64_t answerer = step.answerer == 0 ? 0 : ids.at(step.answerer);
    EXPECT_EQ(manager_->answerer("v"), answerer);
    auto snapshot = manager_->terminals().snapshot("v");
    ASSERT_TRUE(snapshot && snapshot->size);
    EXPECT_EQ(snapshot->answerer, answerer);
    EXPECT_EQ(*snapshot->size, step.size);
  }
  EXPECT_EQ(manager_->viewer_count("v"), 1u);
  EXPECT_TRUE(manager_->is_sole_viewer("v"));
  EXPECT_FALSE(manager_->register_attach("v", 0, 0).first);
  EXPECT_FALSE(manager_->is_sole_viewer("v"));
}

// A restarted terminal is a new one: it names the answerer its viewers already have.
TEST_F(ManagerTest, ARestartedTerminalKeepsTheAnswerer) {
  start_session("r", "exec sleep 30");
  const auto viewer = manager_->register_attach("r", 0, 0).viewer;
  ASSERT_TRUE(manager_->restart("r", 0, 0));
  EXPECT_EQ(manager_->terminals().snapshot("r")->answerer, viewer);
  manager_->kill_all();
}

} // namespace
} // namespace server::terminal_session::test
