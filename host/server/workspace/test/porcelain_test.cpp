/*
 * Checks the pure parts of the workspace code, without running git or opening a store. A table
 * feeds raw git worktree listings to parse_worktree_porcelain and compares the entries it returns.
 * The other tests check how one entry becomes its wire message and which text each workspace error
 * shows.
 */
#include <gtest/gtest.h>

#include "server/workspace/workspace.h"

namespace server::workspace {
namespace {

using W = WorktreeEntry;
using namespace std::string_literals;

// The expected entries give path, commit, branch and is_main, then locked and prunable where they
// are set; flags left out stay false.
struct PorcelainCase {
  const char* name;
  std::string output;
  std::vector<W> expected;
};

TEST(WorktreePorcelain, ParsesEachBlockByTheFirstMatchingRule) {
  // In the listing each line ends with one NUL, and a second NUL closes the block. The s suffix
  // keeps the bytes after the first NUL, which a plain literal converted to std::string would
  // lose. For "worktree /r", "HEAD abc", "branch refs/heads/main" the entry is path "/r", commit
  // "abc" and branch "main", with the refs/heads/ prefix cut off. The first block that is not bare
  // becomes the main one, so after a bare block /wt1 gets the flag.
  const PorcelainCase cases[] = {
      {"empty output", "", {}},
      {"main and a branch",
       "worktree /r\0HEAD abc\0branch refs/heads/main\0\0worktree /r-feat\0HEAD def\0branch "s
       "refs/heads/feature/x/y\0\0"s,
       {W{"/r", "abc", "main", true}, W{"/r-feat", "def", "feature/x/y", false}}},
      {"detached worktree has no branch",
       "worktree /r\0HEAD abc\0branch refs/heads/main\0\0worktree /d\0HEAD 123\0detached\0\0"s,
       {W{"/r", "abc", "main", true}, W{"/d", "123", std::nullopt, false}}},
      {"a ref outside refs/heads is kept whole",
       "worktree /r\0HEAD abc\0branch refs/remotes/origin/x\0"s,
       {W{"/r", "abc", "refs/remotes/origin/x", true}}},
      {"exactly refs/heads/ gives an empty branch",
       "worktree /r\0branch refs/heads/\0"s,
       {W{"/r", "", "", true}}},
      {"locked and prunable with and without reasons",
       "worktree /r\0HEAD a\0\0worktree /l\0HEAD b\0locked\0\0worktree /lr\0HEAD c\0locked "s
       "moving disk\0\0worktree /p\0HEAD d\0prunable\0\0worktree /pr\0HEAD e\0prunable gitdir "s
       "file points to non-existent location\0\0"s,
       {W{"/r", "a", std::nullopt, true}, W{"/l", "b", std::nullopt, false, true},
        W{"/lr", "c", std::nullopt, false, true}, W{"/p", "d", std::nullopt, false, false, true},
        W{"/pr", "e", std::nullopt, false, false, true}}},
      {"words that only start like a flag are ignored",
       "worktree /r\0lockedx\0prunablex\0barely\0"s,
       {W{"/r", "", std::nullopt, true}}},
      {"a line feed or carriage return in a path starts no block",
       "worktree /x\n\nworktree /etc\r\0HEAD a\0\0worktree /y\0HEAD b\0\0"s,
       {W{"/x\n\nworktree /etc\r", "a", std::nullopt, true}, W{"/y", "b", std::nullopt, false}}},
      {"output cut short still yields its last block",
       "worktree /r\0HEAD a"s,
       {W{"/r", "a", std::nullopt, true}}},
      {"bare main: the first linked worktree is main",
       "worktree /bare.git\0bare\0\0worktree /wt1\0HEAD a\0branch refs/heads/one\0\0worktree "s
       "/wt2\0HEAD b\0branch refs/heads/two\0\0"s,
       {W{"/wt1", "a", "one", true}, W{"/wt2", "b", "two", false}}},
      {"only a bare block", "worktree /bare.git\0bare\0\0"s, {}},
      {"a block without a path produces nothing",
       "HEAD abc\0branch refs/heads/x\0\0worktree /r\0HEAD a\0\0"s,
       {W{"/r", "a", std::nullopt, true}}},
      {"a later line replaces an earlier one",
       "worktree /a\0worktree /b\0HEAD 1\0HEAD 2\0"s,
       {W{"/b", "2", std::nullopt, true}}},
      {"a path with spaces keeps them",
       "worktree /my repo/x y\0HEAD a\0"s,
       {W{"/my repo/x y", "a", std::nullopt, true}}},
      {"invalid UTF-8 becomes the replacement character",
       "worktree /r\xff\0HEAD a\0"s,
       {W{"/r\xef\xbf\xbd", "a", std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so the order of the blocks and their number count too.
    EXPECT_EQ(parse_worktree_porcelain(c.output), c.expected);
  }
}

TEST(WorktreeWire, BranchIsUnsetForADetachedHead) {
  // Locked and prunable are set while is_main is not, so a mix-up between the main flag and the
  // other two would show.
  auto detached = worktree_to_proto(W{"/d", "123", std::nullopt, false, true, true});
  EXPECT_EQ(detached.worktree_path(), "/d");
  EXPECT_FALSE(detached.has_branch());
  EXPECT_EQ(detached.commit(), "123");
  EXPECT_FALSE(detached.is_main());
  EXPECT_TRUE(detached.locked());
  EXPECT_TRUE(detached.prunable());
  // An empty branch name is still a branch: the field is present with an empty value, unlike the
  // detached entry above.
  auto empty_branch = worktree_to_proto(W{"/r", "", "", true});
  EXPECT_TRUE(empty_branch.has_branch());
  EXPECT_EQ(empty_branch.branch(), "");
}

TEST(WorkspaceErrors, DisplayTexts) {
  using K = WorkspaceResolveError::Kind;
  // Each kind carries the same detail "x", so the rows differ just in the text that the kind puts
  // in front.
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
  // The two spaces in the expected text are intended: one belongs to the message and one to the
  // path, which is shown untrimmed.
  EXPECT_EQ(WorkspaceAddError::not_a_directory(" a").to_string(),
            "local_path is not an existing directory on the server:  a");
  // A wrapped server error shows its own text with no further prefix.
  EXPECT_EQ(WorkspaceAddError::server(ServerError::database("boom")).to_string(),
            "database error: boom");
  EXPECT_EQ(WorkspaceListError::server(ServerError::database("boom")).to_string(),
            "database error: boom");
  // The system's own wording is asked for at run time, since it differs between platforms.
  EXPECT_EQ(WorkspaceListError::demo_workspace(std::make_error_code(std::errc::not_a_directory))
                .to_string(),
            "failed to prepare demo workspace: " +
                std::make_error_code(std::errc::not_a_directory).message());
}

} // namespace
} // namespace server::workspace
