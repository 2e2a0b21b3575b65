// The workspace state against a scripted workspace service: the project list, the latest-wins
// worktree loads, adding and removing projects, and answers after the holder is gone.
#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

#include "client/core/services.h"
#include "client/core/test/fake_workspace_service.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/state_test_support.h"
#include "client/core/workspace_state.h"

namespace client::core {
namespace {

using test::failure;
using test::FakeWorkspaceService;
using test::pumpUntil;
using Workspaces = std::vector<wpb::Workspace>;
using Worktrees = std::vector<wpb::Worktree>;

wpb::Workspace workspaceAt(const char* path) {
  wpb::Workspace w;
  w.set_workspace_path(path);
  return w;
}

wpb::Worktree worktree(const char* path) {
  wpb::Worktree w;
  w.set_worktree_path(path);
  return w;
}

std::vector<std::string> paths(const Workspaces& list) {
  std::vector<std::string> out;
  for (const auto& w : list) {
    out.push_back(w.workspace_path());
  }
  return out;
}

std::vector<std::string> paths(const Worktrees& list) {
  std::vector<std::string> out;
  for (const auto& w : list) {
    out.push_back(w.worktree_path());
  }
  return out;
}

struct WorkspaceFixture : ::testing::Test {
  FakeWorkspaceService service;
  std::unique_ptr<WorkspaceState> state = std::make_unique<WorkspaceState>(service);
  QAbstractItemModelTester workspacesTester{state->workspacesModel(),
                                            QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester worktreesTester{state->worktreesModel(),
                                           QAbstractItemModelTester::FailureReportingMode::Fatal};

  void load(Result<Workspaces> answer) {
    auto task = state->loadWorkspaces();
    const auto asked = service.lists.size();
    ASSERT_TRUE(pumpUntil([&] { return service.lists.size() > asked; }));
    service.lists.last().slot->resolve(std::move(answer));
    ASSERT_TRUE(QCoro::waitFor(task));
  }
  void TearDown() override { service.finishAll(); }
};

TEST_F(WorkspaceFixture, LoadKeepsTheServerOrderAndKeepsTheListOnFailure) {
  auto task = state->loadWorkspaces();
  EXPECT_EQ(service.lists.size(), 0U); // deferred start
  ASSERT_TRUE(pumpUntil([&] { return service.lists.size() == 1; }));
  EXPECT_TRUE(state->loading());
  service.lists.at(0).reply(Workspaces{workspaceAt("/w/b"), workspaceAt("/w/a")});
  ASSERT_TRUE(QCoro::waitFor(task));
  EXPECT_FALSE(state->loading());
  EXPECT_EQ(paths(state->workspaces()), (std::vector<std::string>{"/w/b", "/w/a"}));

  load(std::unexpected(failure(13, "store failed")));
  EXPECT_EQ(state->error(), "store failed");
  EXPECT_FALSE(state->loading());
  EXPECT_EQ(paths(state->workspaces()), (std::vector<std::string>{"/w/b", "/w/a"}));
}

TEST_F(WorkspaceFixture, TheLatestWorktreeRequestWinsAndFailuresShowAsNoWorktrees) {
  auto first = state->loadWorktrees("/w/a");
  EXPECT_TRUE(state->worktreesLoading());
  auto second = state->loadWorktrees("/w/b");
  ASSERT_EQ(service.worktreeLists.size(), 2U);
  service.worktreeLists.at(1).reply(Worktrees{worktree("/w/b"), worktree("/w/b/.worktrees/x")});
  QCoro::waitFor(second);
  EXPECT_FALSE(state->worktreesLoading());
  service.worktreeLists.at(0).reply(Worktrees{worktree("/w/a")}); // the older answer comes last
  QCoro::waitFor(first);
  EXPECT_EQ(paths(state->worktrees()), (std::vector<std::string>{"/w/b", "/w/b/.worktrees/x"}));
  EXPECT_FALSE(state->worktreesLoading());

  // While a newer request runs, an older answer leaves the newer one's loading state.
  auto c = state->loadWorktrees("/w/c");
  EXPECT_TRUE(state->worktrees().empty()); // emptied at once
  auto d = state->loadWorktrees("/w/d");
  service.worktreeLists.at(2).reply(Worktrees{worktree("/w/c")});
  QCoro::waitFor(c);
  EXPECT_TRUE(state->worktreesLoading());
  EXPECT_TRUE(state->worktrees().empty());
  service.worktreeLists.at(3).fail(9, "not a git repository");
  QCoro::waitFor(d);
  EXPECT_TRUE(state->worktrees().empty());
  EXPECT_FALSE(state->worktreesLoading());
  EXPECT_FALSE(state->error());
}

TEST_F(WorkspaceFixture, AddAppendsWithoutLookingForDuplicatesAndRemoveDropsEveryMatch) {
  load(Workspaces{workspaceAt("/w/a")});
  auto adding = state->addWorkspace("~/b");
  service.adds.last().reply(workspaceAt("/w/b"));
  auto added = QCoro::waitFor(adding);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->workspace_path(), "/w/b"); // the server's canonical form
  auto again = state->addWorkspace("/w/a/");
  service.adds.last().reply(workspaceAt("/w/a"));
  ASSERT_TRUE(QCoro::waitFor(again));
  EXPECT_EQ(paths(state->workspaces()), (std::vector<std::string>{"/w/a", "/w/b", "/w/a"}));

  auto refusing = state->addWorkspace("/nope");
  service.adds.last().fail(3, "not a directory");
  auto refused = QCoro::waitFor(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not a directory");
  EXPECT_EQ(state->workspaces().size(), 3U);

  auto unknown = state->removeWorkspace("/w/a");
  service.removes.last().fail(5, "not registered");
  EXPECT_FALSE(QCoro::waitFor(unknown));
  EXPECT_EQ(state->workspaces().size(), 3U);
  auto removing = state->removeWorkspace("/w/a");
  service.removes.last().reply(std::monostate{});
  EXPECT_TRUE(QCoro::waitFor(removing));
  EXPECT_EQ(paths(state->workspaces()), std::vector<std::string>{"/w/b"});
  EXPECT_FALSE(state->error()); // add and remove report to their caller only
}

TEST(WorkspaceState, AnswersAfterTheHolderIsGoneAreDropped) {
  FakeWorkspaceService service;
  auto state = std::make_unique<WorkspaceState>(service);
  auto trees = state->loadWorktrees("/w/a");
  auto added = state->addWorkspace("/w/b");
  auto load = state->loadWorkspaces();
  ASSERT_TRUE(pumpUntil([&] { return service.lists.size() == 1; }));
  state.reset();
  service.worktreeLists.at(0).reply(Worktrees{worktree("/w/a")});
  service.adds.at(0).reply(workspaceAt("/w/b"));
  service.lists.at(0).reply(Workspaces{workspaceAt("/w/a")});
  QCoro::waitFor(trees);
  EXPECT_TRUE(QCoro::waitFor(added));
  EXPECT_TRUE(QCoro::waitFor(load));
}

} // namespace
} // namespace client::core
