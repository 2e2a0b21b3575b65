// The workspace service against a real store and real git repositories made by each test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/error/status.h"
#include "server/workspace/workspace.h"
#include "test_support/eventually.h"
#include "test_support/npm.h"
#include "test_support/temp_dir.h"
#include "util/utf8.h"

namespace server::workspace {
namespace {

namespace fs = std::filesystem;
namespace pb = varo::workspace::v1;
using namespace std::chrono_literals;
using Kind = server::ServerError::Kind;

// A call's outcome flattened to a status number and a text, so that tables can list both. The
// numbers are gRPC status codes: 3 is INVALID_ARGUMENT, 5 NOT_FOUND, 9 FAILED_PRECONDITION and 13
// INTERNAL.
struct Answer {
  int code = 0; // 0: success
  std::string message;
};

// Drops the value on success and returns code 0 with an empty message. An error goes through
// to_status, so the tests see the code a client would get.
template <class R> Answer answer_of(const std::expected<R, server::ServerError>& r) {
  if (r)
    return {};
  return {static_cast<int>(server::to_status(r.error()).error_code()), r.error().to_string()};
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the text
// is on disk when the function returns; the parent folder has to exist.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Gives each test its own home folder, store and WorkspaceServer. The helpers below call the
// service as a client would and reduce the answers to values that compare easily.
class Workspaces : public ::testing::Test {
protected:
  // VARO_DEMO is cleared first so that a value from the caller's environment cannot switch these
  // tests to demo mode.
  Workspaces() {
    ::unsetenv("VARO_DEMO");
    // The service reports canonical paths. Without this step, a temporary folder reached through a
    // link would make the expected paths differ from the reported ones.
    root_ = fs::canonical(tmp_.path());
    ::setenv("VARO_HOME", (root_ / "home").c_str(), 1);
    auto core = db::SyncDb::open(root_ / "home" / "varo.db");
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure to
    // open the store is thrown.
    if (!core)
      throw std::runtime_error(core.error().to_string());
    db_.emplace(*core);
    server_.emplace(*db_);
  }
  // Both variables belong to the whole process and would otherwise leak into later tests.
  ~Workspaces() override {
    ::unsetenv("VARO_DEMO");
    ::unsetenv("VARO_HOME");
  }

  // Blocks until the coroutine has finished, so arguments that live in the calling helper stay
  // valid for the whole call.
  template <class T> T run(rt::Task<T> task) { return runtime_.block_on(std::move(task)); }

  // Accepts a folder that is already there, so repeated calls with one name give the same path.
  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

  // Opens its own connection to the store file, which lets a test add rows or drop tables behind
  // the service's back.
  void sql(const std::string& statement) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "home" / "varo.db").c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, &error);
    // SQLite sets the error text on failure and leaves it null otherwise, so it is checked before
    // printing.
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
  }

  // Runs git quietly with a fixed identity; the test fails on an error.
  void git(const fs::path& where, const std::string& args) {
    // Defaults set on the command line keep the result independent of the machine: the branch is
    // called main even where the user's git settings say otherwise. The folder is wrapped in
    // single quotes, which carries spaces and line feeds through the shell, so its name must not
    // contain a single quote.
    auto r = test_support::run_shell("git -c user.name=t -c user.email=t@example.com -c "
                                     "init.defaultBranch=main -C '" +
                                     where.string() + "' " + args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.output;
  }

  // Makes a repository with one commit. The commit is needed because the worktrees added later
  // have to check something out.
  fs::path repo(const std::string& name) {
    auto r = dir(name);
    git(r, "init -q");
    write_file(r / "a.txt", "a");
    git(r, "add a.txt");
    git(r, "commit -q -m first");
    return r;
  }

  std::string head(const fs::path& where) {
    auto r = test_support::run_shell("git -C '" + where.string() + "' rev-parse HEAD");
    // Cuts the line feed that git prints after the hash.
    return std::string(util::trim(r.output));
  }

  // For calls that may be refused: returns code and text and checks nothing itself.
  Answer add(const std::string& path) {
    pb::AddWorkspaceRequest request;
    request.set_local_path(path);
    return answer_of(run(server_->add_workspace(request)));
  }
  // For calls that must succeed: a refusal is recorded as a test failure, and an empty message is
  // returned so that the test can go on.
  pb::Workspace added(const std::string& path) {
    pb::AddWorkspaceRequest request;
    request.set_local_path(path);
    auto r = run(server_->add_workspace(request));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? r->workspace() : pb::Workspace{};
  }
  std::expected<pb::ListWorktreesResponse, server::ServerError> worktrees(const std::string& path) {
    pb::ListWorktreesRequest request;
    request.set_workspace_path(path);
    return run(server_->list_worktrees(request));
  }
  Answer remove(const std::string& path) {
    pb::RemoveWorkspaceRequest request;
    request.set_workspace_path(path);
    return answer_of(run(server_->remove_workspace(request)));
  }
  // Keeps the order of the service's answer. A failed call is recorded as a failure and gives an
  // empty list, so a test expecting an empty list still notices it.
  std::vector<std::pair<std::string, std::string>> listed() {
    auto r = run(server_->list_workspaces({}));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    std::vector<std::pair<std::string, std::string>> out;
    if (r) {
      for (const auto& w : r->workspaces())
        out.emplace_back(w.workspace_path(), w.name());
    }
    return out;
  }
  // Calls the free function on the store directly, without going through WorkspaceServer.
  std::expected<ResolvedWorkspace, WorkspaceResolveError> resolve(const std::string& ws,
                                                                  const std::string& wt) {
    return run(resolve_workspace_paths(*db_, ws, wt));
  }

  // Declared first so that it is destroyed last: the server and the store are gone before the
  // folder with the database file is removed.
  test_support::TempDir tmp_{"varo-workspace"};
  fs::path root_;
  rt::Runtime runtime_;
  std::optional<db::Db> db_;
  std::optional<WorkspaceServer> server_;
};

TEST_F(Workspaces, AddRegistersTheCanonicalFolderOnce) {
  auto folder = dir("proj");
  fs::create_symlink(folder, root_ / "link");
  // The blanks around the path are trimmed before it is looked up.
  auto w = added("  " + folder.string() + "\t");
  EXPECT_EQ(w.workspace_path(), folder.string());
  EXPECT_EQ(w.name(), "proj");

  const std::string again = "workspace is already registered: " + folder.string();
  // The plain path, a trailing slash, a symbolic link and a "." component all lead to the same
  // folder. The refusal names the registered path and not the spelling that was sent.
  for (const auto& path : {folder.string(), folder.string() + "/", (root_ / "link").string(),
                           (root_ / "." / "proj").string()}) {
    SCOPED_TRACE(path);
    auto a = add(path);
    EXPECT_EQ(a.code, static_cast<int>(grpc::StatusCode::ALREADY_EXISTS));
    EXPECT_EQ(a.message, again);
  }
  EXPECT_EQ(listed(),
            (std::vector<std::pair<std::string, std::string>>{{folder.string(), "proj"}}));
}

TEST_F(Workspaces, AddRefusesBadPathsAndChangesNothing) {
  write_file(root_ / "file.txt", "x");
  const std::string missing = (root_ / "missing").string();
  const std::string file = (root_ / "file.txt").string();
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  // The third row shows that the path is trimmed before it appears in the message, and the last
  // that "~" is taken literally and not expanded to a home folder.
  const Case cases[] = {
      {"", 3, "local_path is required"},
      {" \t\n", 3, "local_path is required"},
      {" " + missing + " ", 3, "local_path is not an existing directory on the server: " + missing},
      {file, 3, "local_path is not an existing directory on the server: " + file},
      {"~", 3, "local_path is not an existing directory on the server: ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = add(c.path);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
  // None of the refusals may leave a row behind.
  EXPECT_TRUE(listed().empty());
}

// The root has no last component that could serve as a name, so the whole path is used.
TEST_F(Workspaces, AddOfTheRootFolderIsNamedByItsWholePath) {
  auto w = added("/");
  EXPECT_EQ(w.workspace_path(), "/");
  EXPECT_EQ(w.name(), "/");
}

TEST_F(Workspaces, ListOrdersByCreationThenPath) {
  // Written straight to the table to fix the creation times. The listing returns these rows
  // although nothing was registered through the service.
  sql("INSERT INTO projects (path, name, created_at) VALUES ('/z', 'z', "
      "'2026-01-01T00:00:00.000Z'),"
      " ('/b', 'b', '2026-01-02T00:00:00.000Z'), ('/a', 'a', '2026-01-02T00:00:00.000Z')");
  // "/z" comes first because it is a day older, although its path sorts last; "/a" and "/b" share
  // a time, so the path decides between them.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{
                          {"/z", "z"}, {"/a", "a"}, {"/b", "b"}}));
}

TEST_F(Workspaces, StoreFailuresAnswerInternalWithTheErrorText) {
  // From here on each query on the workspace table fails, and every call below has to report that.
  sql("DROP TABLE projects");
  auto list = run(server_->list_workspaces({}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), Kind::Internal);
  EXPECT_TRUE(list.error().to_string().starts_with("database error: ")) << list.error().to_string();
  auto a = add(dir("p").string());
  EXPECT_EQ(a.code, 13);
  EXPECT_TRUE(a.message.starts_with("database error: ")) << a.message;
  // The text has two layers here: the resolving step puts its own prefix in front of the database
  // error, which add above passes on bare.
  auto wt = answer_of(worktrees(dir("p").string()));
  EXPECT_EQ(wt.code, 13);
  EXPECT_TRUE(wt.message.starts_with("failed to list workspaces: database error: ")) << wt.message;
  auto r = resolve(dir("p").string(), dir("p").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkspaceResolveError::Kind::ListFailed);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to list workspaces: database error: "));
}

TEST_F(Workspaces, RemoveMatchesTheStoredTextExactly) {
  auto folder = dir("proj");
  added(folder.string());
  // Puts a cache row in place, so that the check after the removal has something to miss.
  ASSERT_TRUE(run(db_->run([p = folder.string()](db::SyncDb& s) {
                return s.upsert_workspace_command_cache("agent", p, "[]");
              })).has_value());
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  // Removal compares the text as sent with the stored path. A trailing slash or a leading blank
  // therefore finds nothing, although adding and listing worktrees accept a trailing slash.
  const Case refused[] = {
      {"", 3, "workspace_path is required"},
      {folder.string() + "/", 5, "workspace is not registered: " + folder.string() + "/"},
      {" " + folder.string(), 5, "workspace is not registered:  " + folder.string()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto a = remove(c.path);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
  EXPECT_EQ(listed().size(), 1u);

  EXPECT_EQ(remove(folder.string()).code, 0);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(fs::is_directory(folder)); // nothing on disk goes
  auto cache = run(db_->run(
      [p = folder.string()](db::SyncDb& s) { return s.get_workspace_command_cache("agent", p); }));
  // The outer result says that the query worked; the inner one, checked next, is empty because the
  // row is gone.
  ASSERT_TRUE(cache.has_value());
  EXPECT_FALSE(cache->has_value());
  // A second removal is not silently accepted: the workspace is now unknown and the answer is
  // NOT_FOUND.
  EXPECT_EQ(remove(folder.string()).code, 5);
}

TEST_F(Workspaces, RemoveStillSucceedsWhenTheCommandCacheCannotBeCleared) {
  auto capture = logging::capture_for_tests("warn");
  auto folder = dir("proj");
  added(folder.string());
  // Makes the cleanup of the cache fail while the workspace row can still be deleted.
  sql("DROP TABLE workspace_command_cache");
  EXPECT_EQ(remove(folder.string()).code, 0);
  // Needed because the checks in the loop run only for a matching event; with no such event they
  // would all be skipped and the test would pass.
  bool warned = false;
  for (const auto& e : capture->events()) {
    if (e.message == "failed to delete workspace command cache") {
      warned = true;
      EXPECT_EQ(e.target, "server::workspace");
      // The path is logged in quotes, so the expected value contains them.
      EXPECT_EQ(e.field("workspace_path"), "\"" + folder.string() + "\"");
      EXPECT_TRUE(e.field("error").starts_with("database error: ")) << e.field("error");
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(Workspaces, WorktreesOfARealRepositoryInGitsOrder) {
  auto main = repo("main");
  const std::string commit = head(main);
  // The worktree needs a branch of its own, because git refuses to check out main a second time.
  git(main, "branch feature/one");
  git(main, "worktree add -q '" + (root_ / "wt-branch").string() + "' feature/one");
  git(main, "worktree add -q --detach '" + (root_ / "wt-detached").string() + "'");
  git(main, "worktree add -q --detach '" + (root_ / "wt-locked").string() + "'");
  git(main, "worktree lock --reason 'on a stick' '" + (root_ / "wt-locked").string() + "'");
  git(main, "worktree add -q --detach '" + (root_ / "wt-gone").string() + "'");
  // Deleted without telling git, whose record of the worktree stays. That leftover is what gets
  // reported as prunable.
  fs::remove_all(root_ / "wt-gone");
  added(main.string());

  // The trailing slash shows that the path is made canonical before it is matched with the
  // registered one.
  auto r = worktrees(main.string() + "/");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  struct Seen {
    std::string path;
    std::optional<std::string> branch;
    std::string commit;
    bool is_main, locked, prunable;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& w : r->worktrees()) {
    // Reads the branch through has_branch, since an unset field would otherwise look like an empty
    // name.
    seen.push_back({w.worktree_path(), w.has_branch() ? std::optional(w.branch()) : std::nullopt,
                    w.commit(), w.is_main(), w.locked(), w.prunable()});
  }
  // The main tree comes first and the linked ones follow by path, not by age: wt-gone was added
  // last but stands before wt-locked. The hash is the same everywhere because the repository has
  // one commit.
  const std::vector<Seen> expected{
      {main.string(), "main", commit, true, false, false},
      {(root_ / "wt-branch").string(), "feature/one", commit, false, false, false},
      {(root_ / "wt-detached").string(), std::nullopt, commit, false, false, false},
      {(root_ / "wt-gone").string(), std::nullopt, commit, false, false, true},
      {(root_ / "wt-locked").string(), std::nullopt, commit, false, true, false},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(Workspaces, WorktreesOfABareMainRepository) {
  auto source = repo("source");
  git(root_, "clone -q --bare '" + source.string() + "' bare.git");
  // A bare repository has no working tree that occupies main, so a linked worktree can check it
  // out.
  git(root_ / "bare.git", "worktree add -q '" + (root_ / "wt1").string() + "' main");
  git(root_ / "bare.git", "worktree add -q --detach '" + (root_ / "wt2").string() + "'");
  added((root_ / "bare.git").string());
  auto r = worktrees((root_ / "bare.git").string());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Git lists three blocks, the bare repository and two worktrees. The bare one is left out, and
  // the first linked one takes over the main flag.
  ASSERT_EQ(r->worktrees_size(), 2);
  EXPECT_EQ(r->worktrees(0).worktree_path(), (root_ / "wt1").string());
  EXPECT_TRUE(r->worktrees(0).is_main());
  EXPECT_EQ(r->worktrees(0).branch(), "main");
  EXPECT_EQ(r->worktrees(1).worktree_path(), (root_ / "wt2").string());
  EXPECT_FALSE(r->worktrees(1).is_main());
}

TEST_F(Workspaces, WorktreeListingRefusals) {
  auto plain = dir("plain");
  auto gone = dir("gone");
  auto other = dir("other");
  added(plain.string());
  added(gone.string());
  // Registered first and deleted afterwards: the row is still stored, but the path no longer
  // resolves, so the answer is about the path and not about the registration.
  fs::remove_all(gone);
  struct Case {
    std::string path;
    int code;
    std::string prefix; // the whole message unless it ends in ": "
  };
  // The rows follow the order of the checks: a missing path, one that does not resolve, one that
  // is not registered, and last the git call itself, which runs for a registered folder.
  const Case cases[] = {
      {"", 3, "workspace_path is required"},
      {(root_ / "nowhere").string(), 3,
       "workspace_path is not a usable path: " + (root_ / "nowhere").string()},
      {gone.string(), 3, "workspace_path is not a usable path: " + gone.string()},
      {other.string() + "/", 5, "workspace is not registered: " + other.string() + "/"},
      {plain.string(), 13, "failed to query git worktrees: fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = answer_of(worktrees(c.path));
    EXPECT_EQ(a.code, c.code);
    // Compares the start alone, because git adds more text after its own message.
    EXPECT_TRUE(a.message.starts_with(c.prefix)) << a.message;
  }
}

// Puts a folder of stand-in programs first on PATH (or alone) while it lives.
class PathOverride {
public:
  // When alone is true no other program can be found by name. Otherwise the old PATH follows the
  // folder, so its programs win but the usual tools stay available.
  PathOverride(const fs::path& folder, bool alone) {
    const char* old = std::getenv("PATH");
    // getenv gives null for an unset variable, which must not be turned into a string. The copy is
    // needed because setenv may invalidate the pointer.
    old_ = old ? old : "";
    const std::string value = alone ? folder.string() : folder.string() + ":" + old_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

private:
  std::string old_;
};

TEST_F(Workspaces, WithoutAGitProgramTheTextIsTheStartError) {
  auto plain = dir("plain");
  added(plain.string());
  auto empty = dir("empty-bin");
  // Kept in a named variable so that PATH stays changed until the test ends. The folder is empty,
  // so starting git fails with "no such file".
  PathOverride path(empty, true);
  auto a = answer_of(worktrees(plain.string()));
  EXPECT_EQ(a.code, 13);
  EXPECT_EQ(a.message, "failed to query git worktrees: " +
                           std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// Tells whether a process has ended, counting a zombie as ended: it has been killed, but its
// parent has not collected it yet. No readable stat entry means that the process no longer exists.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty())
    return true;
  // The program name stands in parentheses and may contain blanks or parentheses itself, so the
  // last one is searched for. In "12 (sleep) Z 1" it is at index 9, and the state letter follows
  // at index 11.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(Workspaces, AHungGitIsKilledWithItsHelpersAtTheLimit) {
  auto plain = dir("plain");
  added(plain.string());
  auto bin = dir("bin");
  const auto pid_file = root_ / "helper.pid";
  write_file(bin / "git", "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file.string() +
                              "'\nprintf 'worktree /x\\n'\nwait\n");
  // The file has to be executable to be started as a program.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The old PATH is kept because the script itself needs sleep.
  PathOverride path(bin, false);
  // A second server on the same store, with a short limit so that the test does not wait long.
  WorkspaceServer limited(*db_, GitOptions{.timeout = 300ms});
  pb::ListWorktreesRequest request;
  request.set_workspace_path(plain.string());
  auto a = answer_of(run(limited.list_worktrees(request)));
  EXPECT_EQ(a.code, 13);
  EXPECT_EQ(a.message, "failed to query git worktrees: git timed out after 300 ms");

  std::ifstream in(pid_file);
  pid_t helper = 0;
  in >> helper;
  // Stays 0 if the script never got as far as writing the file, and a check on process 0 would
  // prove nothing.
  ASSERT_GT(helper, 0);
  // Polled, because a killed process may take a moment to disappear. This is the check that the
  // helper is stopped too and not just the script.
  EXPECT_TRUE(test_support::eventually([helper] { return process_gone(helper); }));

  // The blocking core alone gives the same error kind.
  auto direct = git_worktree_entries(plain, GitOptions{.timeout = 300ms});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), WorkspaceResolveError::Kind::Git);
}

TEST_F(Workspaces, ResolveChecksWorkspaceThenWorktree) {
  auto main = repo("main");
  git(main, "worktree add -q --detach '" + (root_ / "wt").string() + "'");
  fs::create_symlink(root_ / "wt", root_ / "wt-link");
  // Not a repository, so it can be resolved just as long as git is not needed.
  auto plain = dir("plain");
  auto other = dir("other");
  added(main.string());
  added(plain.string());
  using K = WorkspaceResolveError::Kind;
  struct Case {
    const char* name;
    std::string workspace, worktree;
    // When set, the call must succeed with this value and the two fields below are ignored; when
    // empty, they give the expected error.
    std::optional<ResolvedWorkspace> ok;
    K kind = K::Git;
    std::string detail;
  };
  // The first row succeeds in a folder that is no repository, which shows that git is skipped when
  // both paths are the same folder. The linked path resolves to the real worktree path. The
  // failing rows go through the checks in order: workspace path, worktree path, registration, and
  // then membership.
  const Case cases[] = {
      {"the workspace itself needs no git", plain.string() + "/", plain.string() + "/.",
       ResolvedWorkspace{plain, plain}},
      {"a worktree by its path", main.string(), (root_ / "wt").string(),
       ResolvedWorkspace{main, root_ / "wt"}},
      {"a worktree through a link", main.string(), (root_ / "wt-link").string(),
       ResolvedWorkspace{main, root_ / "wt"}},
      {"unusable workspace", (root_ / "nope").string(), main.string(), std::nullopt,
       K::WorkspacePathUnusable, (root_ / "nope").string()},
      {"unusable worktree", main.string(), (root_ / "nope").string(), std::nullopt,
       K::WorktreePathUnusable, (root_ / "nope").string()},
      {"not registered", other.string(), other.string(), std::nullopt, K::NotRegistered,
       other.string()},
      {"a folder that is no worktree", main.string(), other.string(), std::nullopt,
       K::NotOfWorkspace, other.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve(c.workspace, c.worktree);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().detail(), c.detail);
    }
  }
  // The paths differ this time, so git has to be asked, and it fails because plain is no
  // repository.
  auto not_git = resolve(plain.string(), other.string());
  ASSERT_FALSE(not_git.has_value());
  EXPECT_EQ(not_git.error().kind(), K::Git);
  EXPECT_TRUE(not_git.error().to_string().starts_with("failed to query git worktrees: fatal:"));
}

// A worktree folder named to look like the end of one listing entry and the start of another
// must not make the other folder a worktree.
TEST_F(Workspaces, AFolderNameCannotForgeAWorktree) {
  auto main = repo("main");
  auto other = dir("other");
  // The name holds an empty line followed by "worktree " and the path of other. A listing split at
  // line feeds would read that as a new entry for other; entries split at NUL bytes keep it as one
  // odd path.
  const auto forged = root_ / ("x\n\nworktree " + other.string());
  git(main, "worktree add -q --detach '" + forged.string() + "'");
  added(main.string());
  auto listed = worktrees(main.string());
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // The main tree and the oddly named one; a third entry would mean that the name had been split.
  ASSERT_EQ(listed->worktrees_size(), 2);
  EXPECT_EQ(listed->worktrees(1).worktree_path(), forged.string());
  auto r = resolve(main.string(), other.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkspaceResolveError::Kind::NotOfWorkspace);
  // The strange name must still work as the worktree it really is.
  auto real = resolve(main.string(), forged.string());
  ASSERT_TRUE(real.has_value()) << real.error().to_string();
  EXPECT_EQ(real->worktree_path, forged);
}

TEST_F(Workspaces, ResolveWithTakesTheFirstMatchingEntryAndItsStoredPath) {
  auto folder = dir("proj");
  fs::create_symlink(folder, root_ / "link");
  int git_runs = 0;
  // Takes the place of git and counts its calls. It returns no worktrees, so a match cannot come
  // from it.
  const WorktreeLister lister = [&git_runs](const fs::path&) -> WorktreeList {
    ++git_runs;
    return std::vector<WorktreeEntry>{};
  };
  // Both entries lead to the same folder, the first through a link. The first one wins, and its
  // path is returned as stored, without following the link.
  const std::vector<WorkspaceEntry> entries{{root_ / "link", "first"}, {folder, "second"}};
  auto r = resolve_workspace_paths_with(entries, folder.string(), folder.string(), lister);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->workspace_path, root_ / "link");
  EXPECT_EQ(r->worktree_path, root_ / "link");
  // Both requested paths are the workspace itself, so the lister must not have been called.
  EXPECT_EQ(git_runs, 0);
}

class DemoWorkspaces : public Workspaces {
protected:
  // Runs after the base constructor, which clears the variable and builds the server. The demo
  // tests therefore depend on the mode being read when a call is made, not when the server is
  // created.
  DemoWorkspaces() { ::setenv("VARO_DEMO", "1", 1); }
  // Names the path without creating the folder, so tests can check who does.
  fs::path demo_folder() const { return root_ / "home" / "demo-workspace"; }
};

TEST_F(DemoWorkspaces, TheDemoFolderIsTheOnlyWorkspace) {
  // A stored row that demo mode has to leave out of its list.
  sql("INSERT INTO projects (path, name, created_at) VALUES ('/z', 'z', '2026')");
  // The folder does not exist until the listing on the next line is asked for.
  EXPECT_FALSE(fs::exists(demo_folder()));
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{
                          {demo_folder().string(), "Varo Demo Workspace"}}));
  EXPECT_TRUE(fs::is_directory(demo_folder()));
  EXPECT_FALSE(fs::exists(root_ / "home" / "registry"));

  auto other = dir("other");
  struct Case {
    const char* name;
    // Filled while the table is being built, so the calls run in row order before the loop
    // compares anything.
    Answer got;
    int code;
    std::string message;
  };
  // A blank path gives code 3 even here, so the check for a missing path comes before the refusal
  // of demo mode.
  const Case cases[] = {
      {"add", add(other.string()), 9, "adding workspaces is disabled in demo mode"},
      {"add blank", add(" "), 3, "local_path is required"},
      {"remove", remove("/z"), 9, "removing workspaces is disabled in demo mode"},
      {"remove blank", remove(""), 3, "workspace_path is required"},
      {"worktrees of another folder", answer_of(worktrees(other.string())), 5,
       "workspace is not registered: " + other.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.code, c.code);
    EXPECT_EQ(c.got.message, c.message);
  }

  auto wt = worktrees(demo_folder().string() + "/");
  ASSERT_TRUE(wt.has_value()) << wt.error().to_string();
  // The demo folder was never made a git repository, yet one worktree is reported, with "demo" as
  // both branch and commit.
  ASSERT_EQ(wt->worktrees_size(), 1);
  const auto& w = wt->worktrees(0);
  EXPECT_EQ(w.worktree_path(), demo_folder().string());
  EXPECT_EQ(w.branch(), "demo");
  EXPECT_EQ(w.commit(), "demo");
  EXPECT_TRUE(w.is_main());
  EXPECT_FALSE(w.locked());
  EXPECT_FALSE(w.prunable());

  auto r = resolve(demo_folder().string(), demo_folder().string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->workspace_path, demo_folder());
  // Stored in the database but not offered in demo mode, so it does not resolve either.
  auto refused = resolve("/z", "/z");
  EXPECT_FALSE(refused.has_value());
}

TEST_F(DemoWorkspaces, AFolderThatCannotBePreparedFailsTheListings) {
  // A regular file occupies the path, so the folder cannot be created there.
  write_file(demo_folder(), "not a folder");
  auto list = run(server_->list_workspaces({}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), Kind::Internal);
  EXPECT_TRUE(list.error().to_string().starts_with("failed to prepare demo workspace: "));
  // The same failure reaches the worktree listing with one more prefix, from the step that lists
  // the workspaces first.
  auto wt = answer_of(worktrees(root_.string()));
  EXPECT_EQ(wt.code, 13);
  EXPECT_TRUE(
      wt.message.starts_with("failed to list workspaces: failed to prepare demo workspace: "))
      << wt.message;
  auto r = resolve(root_.string(), root_.string());
  ASSERT_FALSE(r.has_value());
  // The folder passed in exists but is not a workspace; the error is still ListFailed, because
  // there was no list to look it up in.
  EXPECT_EQ(r.error().kind(), WorkspaceResolveError::Kind::ListFailed);
}

} // namespace
} // namespace server::workspace
