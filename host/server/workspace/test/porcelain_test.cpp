#include <gtest/gtest.h>

#include "server/workspace/workspace.h"

namespace server::workspace {
namespace {

using W = WorktreeEntry;

struct PorcelainCase {
  const char* name;
  std::string output;
  std::vector<W> expected;
};

TEST(WorktreePorcelain, ParsesEachBlockByTheFirstMatchingRule) {
  const PorcelainCase cases[] = {
      {"empty output", "", {}},
      {"main and a branch",
       "worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree /r-feat\nHEAD def\nbranch "
       "refs/heads/feature/x/y\n\n",
       {W{"/r", "abc", "main", true}, W{"/r-feat", "def", "feature/x/y", false}}},
      {"detached worktree has no branch",
       "worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree /d\nHEAD 123\ndetached\n\n",
       {W{"/r", "abc", "main", true}, W{"/d", "123", std::nullopt, false}}},
      {"a ref outside refs/heads is kept whole",
       "worktree /r\nHEAD abc\nbranch refs/remotes/origin/x\n",
       {W{"/r", "abc", "refs/remotes/origin/x", true}}},
      {"exactly refs/heads/ gives an empty branch",
       "worktree /r\nbranch refs/heads/\n",
       {W{"/r", "", "", true}}},
      {"locked and prunable with and without reasons",
       "worktree /r\nHEAD a\n\nworktree /l\nHEAD b\nlocked\n\nworktree /lr\nHEAD c\nlocked "
       "moving disk\n\nworktree /p\nHEAD d\nprunable\n\nworktree /pr\nHEAD e\nprunable gitdir "
       "file points to non-existent location\n\n",
       {W{"/r", "a", std::nullopt, true}, W{"/l", "b", std::nullopt, false, true},
        W{"/lr", "c", std::nullopt, false, true}, W{"/p", "d", std::nullopt, false, false, true},
        W{"/pr", "e", std::nullopt, false, false, true}}},
      {"words that only start like a flag are ignored",
       "worktree /r\nlockedx\nprunablex\nbarely\n",
       {W{"/r", "", std::nullopt, true}}},
      {"CR LF lines parse like LF lines",
       "worktree /r\r\nHEAD abc\r\nbranch refs/heads/main\r\nlocked\r\n",
       {W{"/r", "abc", "main", true, true}}},
      {"bare main: the first linked worktree is main",
       "worktree /bare.git\nbare\n\nworktree /wt1\nHEAD a\nbranch refs/heads/one\n\nworktree "
       "/wt2\nHEAD b\nbranch refs/heads/two\n\n",
       {W{"/wt1", "a", "one", true}, W{"/wt2", "b", "two", false}}},
      {"only a bare block", "worktree /bare.git\nbare\n\n", {}},
      {"a block without a path produces nothing",
       "HEAD abc\nbranch refs/heads/x\n\nworktree /r\nHEAD a\n\n",
       {W{"/r", "a", std::nullopt, true}}},
      {"a later line replaces an earlier one",
       "worktree /a\nworktree /b\nHEAD 1\nHEAD 2\n",
       {W{"/b", "2", std::nullopt, true}}},
      {"a path with spaces keeps them",
       "worktree /my repo/x y\nHEAD a\n",
       {W{"/my repo/x y", "a", std::nullopt, true}}},
      {"invalid UTF-8 becomes the replacement character",
       "worktree /r\xff\nHEAD a\n",
       {W{"/r\xef\xbf\xbd", "a", std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_worktree_porcelain(c.output), c.expected);
  }
}

TEST(WorktreeWire, BranchIsUnsetForADetachedHead) {
  auto detached = worktree_to_proto(W{"/d", "123", std::nullopt, false, true, true});
  EXPECT_EQ(detached.worktree_path(), "/d");
  EXPECT_FALSE(detached.has_branch());
  EXPECT_EQ(detached.commit(), "123");
  EXPECT_FALSE(detached.is_main());
  EXPECT_TRUE(detached.locked());
  EXPECT_TRUE(detached.prunable());
  auto empty_branch = worktree_to_proto(W{"/r", "", "", true});
  EXPECT_TRUE(empty_branch.has_branch());
  EXPECT_EQ(empty_branch.branch(), "");
}

TEST(WorkspaceErrors, DisplayTexts) {
  using K = WorkspaceResolveError::Kind;
  const std::pair<WorkspaceResolveError, const char*> cases[] = {
      {{K::ListFailed, "x"}, "failed to list workspaces: x"},
      {{K::WorkspacePathUnusable, "x"}, "workspace_path is not a usable path: x"},
      {{K::WorktreePathUnusable, "x"}, "worktree_path is not a usable path: x"},
      {{K::NotRegistered, "x"}, "workspace_path is not a registered workspace: x"},
      {{K::NotOfWorkspace, "x"}, "worktree_path does not belong to workspace_path: x"},
      {{K::Git, "x"}, "failed to query git worktrees: x"},
  };
  for (const auto& [e, text] : cases)
    EXPECT_EQ(e.to_string(), text);
  EXPECT_EQ(WorkspaceAddError::already_registered("/a").to_string(),
            "workspace is already registered: /a");
  EXPECT_EQ(WorkspaceAddError::not_a_directory(" a").to_string(),
            "local_path is not an existing directory on the server:  a");
  EXPECT_EQ(WorkspaceAddError::server(ServerError::database("boom")).to_string(),
            "database error: boom");
  EXPECT_EQ(WorkspaceListError::server(ServerError::database("boom")).to_string(),
            "database error: boom");
  EXPECT_EQ(WorkspaceListError::demo_workspace(std::make_error_code(std::errc::not_a_directory))
                .to_string(),
            "failed to prepare demo workspace: " +
                std::make_error_code(std::errc::not_a_directory).message());
}

} // namespace
} // namespace server::workspace
