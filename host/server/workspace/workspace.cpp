/*
 * Keeps the registered workspaces in the database and finds the git worktrees of each by running
 * git. A service call checks its request, awaits one of the coroutines or a database job, then
 * turns the result into a protobuf message or a ServerError. Disk access and git block, so they go
 * through rt::spawn_blocking, while database work goes through db.run. Workspaces are stored and
 * looked up by the text of their canonical path, so adding and listing must derive it the same
 * way. In demo mode one prepared folder replaces the database rows, and adding and removing are
 * refused.
 */
#include "server/workspace/workspace.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/demo/demo.h"
#include "server/error/quote.h"
#include "server/error/reply.h"
#include "util/process.h"
#include "util/utf8.h"

namespace server::workspace {

namespace {

namespace fs = std::filesystem;
namespace pb = varo::workspace::v1;

constexpr std::string_view kTarget = "server::workspace";
// Shared by WorkspaceResolveError::to_string and the catch block in list_worktree_entries, so both
// kinds of git failure read alike.
constexpr std::string_view kGitPrefix = "failed to query git worktrees: ";

// Pass the bare detail: to_string puts kGitPrefix in front, so a detail that already has it would
// show it twice.
WorkspaceResolveError git_error(std::string detail) {
  return {WorkspaceResolveError::Kind::Git, std::move(detail)};
}

// Resolves symlinks and dot-dot parts, which needs the path to exist. A missing or unreadable path
// gives nullopt instead of an exception. It touches the disk, so coroutines call it inside a
// blocking job.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec)
    return std::nullopt;
  return c;
}

// Component by component, so "a/b/", "a//b" and "a/./b" name "a/b".
bool same_components(const fs::path& a, const fs::path& b) {
  // Iterating over "/srv/a/" yields "/", "srv", "a" and an empty part for the trailing slash.
  // Dropping empty and "." parts leaves "/srv/a". Dot-dot parts stay, because removing them
  // correctly would need the disk.
  auto strip = [](const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
      if (part.empty() || part == ".")
        continue;
      out /= part;
    }
    return out;
  };
  return strip(a).native() == strip(b).native();
}

// The caller must have checked that line starts with prefix. On a shorter line substr throws
// std::out_of_range.
std::string_view rest_after(std::string_view line, std::string_view prefix) {
  return line.substr(prefix.size());
}

// What a finished child left: its wait status and both outputs, or that the limit ran out.
struct GitRun {
  // Raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS, not compared with an exit
  // code directly.
  int wait_status = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Blocks the calling thread while git runs. An unexpected result means the child could not be
// started; a git that ran and failed still returns a GitRun, so the caller must look at timed_out
// and wait_status.
std::expected<GitRun, std::error_code> run_git(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds limit) {
  auto child = util::spawn_piped(argv);
  if (!child)
    return std::unexpected(child.error());
  child->stdin_fd.reset(); // git reads nothing from us
  GitRun run;
  // One fixed deadline for the whole run, so output that trickles in does not extend the limit.
  // The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{child->stdout_fd.get(), POLLIN, 0},
                            pollfd{child->stderr_fd.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open_streams = 2;
  // Both pipes are drained together. Reading stdout to its end first could hang, as git would
  // block once the stderr pipe filled up.
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than one whole millisecond left already counts as expired.
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // Adding one makes up for the truncation: with 5.7 ms left the count is 5 and poll may wait 6,
    // so it does not wake just short of the deadline.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors and reports zero events for them, so a finished stream
      // stays quiet here. A hang-up without data also sets revents, and the read below then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buf[8192];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Element i of sinks belongs to element i of fds, stdout first, so the two arrays must
        // keep the same order.
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of stream or a real read error retires this entry. Only the copy in the poll set is
        // cleared; the descriptor itself still belongs to child. EINTR and EAGAIN leave the stream
        // open for the next round.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (run.timed_out)
    ::kill(-child->pid, SIGKILL); // the whole group: git may have started helpers
  int st = 0;
  // Waiting is needed after a kill too, otherwise the child would remain as a zombie. A signal may
  // interrupt the wait, hence the retry.
  while (::waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.wait_status = st;
  return run;
}

// Rethrows to get at the type of the stored exception. The pointer must not be null, which holds
// when it comes from std::current_exception inside a handler.
std::string task_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

} // namespace

// ---- errors ----

std::string WorkspaceListError::to_string() const {
  if (const auto* e = std::get_if<ServerError>(&value_))
    return e->to_string();
  // Without a ServerError the value must be an error_code; std::get throws if it is neither.
  return "failed to prepare demo workspace: " + std::get<std::error_code>(value_).message();
}

std::vector<std::string> WorkspaceListError::causes() const {
  if (const auto* e = std::get_if<ServerError>(&value_))
    return e->causes();
  return {std::get<std::error_code>(value_).message()};
}

// The text is the offending path for the first two kinds. The Server kind leaves the switch and
// needs server_ to be set, as it is dereferenced without a check.
std::string WorkspaceAddError::to_string() const {
  switch (kind_) {
  case Kind::AlreadyRegistered:
    return "workspace is already registered: " + quote_part(text_);
  case Kind::NotADirectory:
    return "local_path is not an existing directory on the server: " + quote_part(text_);
  case Kind::Server:
    break;
  }
  return server_->to_string();
}

std::vector<std::string> WorkspaceAddError::causes() const {
  // Only an error that wraps a ServerError has causes to report; the others give an empty list.
  return server_ ? server_->causes() : std::vector<std::string>{};
}

// What detail_ holds depends on the kind: a finished message for ListFailed and Git, which is
// appended as it is, and a path for the rest, which is quoted.
std::string WorkspaceResolveError::to_string() const {
  switch (kind_) {
  case Kind::ListFailed:
    return "failed to list workspaces: " + detail_;
  case Kind::WorkspacePathUnusable:
    return "workspace_path is not a usable path: " + quote_part(detail_);
  case Kind::WorktreePathUnusable:
    return "worktree_path is not a usable path: " + quote_part(detail_);
  case Kind::NotRegistered:
    return "workspace_path is not a registered workspace: " + quote_part(detail_);
  case Kind::NotOfWorkspace:
    return "worktree_path does not belong to workspace_path: " + quote_part(detail_);
  case Kind::Git:
    break;
  }
  return std::string(kGitPrefix) + detail_;
}

// ---- helpers ----

std::string path_to_string(const fs::path& path) {
  return util::utf8_lossy(path.native());
}

// Not symmetric: only a is resolved on disk, so b must already be canonical. If a no longer exists
// the answer is false, even for two identical paths.
bool paths_equal(const fs::path& a, const fs::path& b) {
  auto c = canonical_of(a);
  return c && same_components(*c, b);
}

WorkspaceEntry project_to_entry(const db::ProjectRow& row) {
  return {fs::path(row.path), row.name};
}

pb::Workspace entry_to_proto(const WorkspaceEntry& entry) {
  pb::Workspace w;
  w.set_workspace_path(path_to_string(entry.path));
  w.set_name(entry.name);
  return w;
}

pb::Worktree worktree_to_proto(const WorktreeEntry& entry) {
  pb::Worktree w;
  w.set_worktree_path(path_to_string(entry.path));
  // The field stays unset when git named no branch, as with a detached HEAD, so clients can tell
  // that from an empty name.
  if (entry.branch)
    w.set_branch(*entry.branch);
  w.set_commit(entry.head);
  w.set_is_main(entry.is_main);
  w.set_locked(entry.locked);
  w.set_prunable(entry.prunable);
  return w;
}

// Blocking, as it prepares the folder on each call. On success the list has exactly one entry.
std::expected<std::vector<WorkspaceEntry>, std::error_code> demo_workspace_entries() {
  auto folder = demo::prepare_workspace();
  if (!folder)
    return std::unexpected(folder.error());
  return std::vector<WorkspaceEntry>{{*folder, std::string(demo::kWorkspaceName)}};
}

// ---- git ----

std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view output) {
  // The fields "worktree /r", "HEAD abc", "branch refs/heads/main" and an empty one give a single
  // entry with path /r, head abc and branch main. Fields that match no known keyword, such as
  // "detached", are skipped.
  std::vector<WorktreeEntry> out;
  struct Block {
    std::optional<std::string> path;
    std::string head;
    std::optional<std::string> branch;
    bool locked = false;
    bool prunable = false;
    bool bare = false;
  } block;
  auto end_block = [&out, &block] {
    // A block without a path is not a worktree, and a bare repository has no checked-out files to
    // offer, so neither yields an entry.
    if (block.path && !block.bare) {
      out.push_back(WorktreeEntry{.path = fs::path(std::move(*block.path)),
                                  .head = std::move(block.head),
                                  .branch = std::move(block.branch),
                                  .is_main = out.empty(),
                                  .locked = block.locked,
                                  .prunable = block.prunable});
    }
    // The strings were moved from and the flags may be set, so everything is reset before the next
    // block starts.
    block = Block{};
  };
  // Every field ends in a NUL and an empty field ends a block, so a path may hold any byte but
  // NUL (a line feed included) without starting a block of its own.
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string field = util::utf8_lossy(rest.substr(0, nul));
    // If the last field lacks its NUL, the rest of the output is taken as that field and the loop
    // ends.
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const std::string_view line(field);
    if (line.empty()) {
      end_block();
    } else if (line.starts_with("worktree ")) {
      block.path = std::string(rest_after(line, "worktree "));
    } else if (line.starts_with("HEAD ")) {
      block.head = std::string(rest_after(line, "HEAD "));
    } else if (line.starts_with("branch ")) {
      // "refs/heads/feature/x" becomes "feature/x". A ref outside refs/heads/ keeps its full name.
      std::string_view branch = rest_after(line, "branch ");
      if (branch.starts_with("refs/heads/"))
        branch.remove_prefix(std::string_view("refs/heads/").size());
      block.branch = std::string(branch);
    } else if (line == "locked" || line.starts_with("locked ")) {
      // Git may add a reason after the keyword, as in "locked on a USB disk". Both forms set the
      // flag and the reason is dropped; prunable works the same way.
      block.locked = true;
    } else if (line == "bare") {
      block.bare = true;
    } else if (line == "prunable" || line.starts_with("prunable ")) {
      block.prunable = true;
    }
  }
  // Closes a block whose final empty field is absent. After complete output the block has just
  // been reset and has no path, so this adds nothing.
  end_block();
  return out;
}

// Blocks for as long as run_git does, so coroutines call it through rt::spawn_blocking.
WorktreeList git_worktree_entries(const fs::path& path, const GitOptions& options) {
  // The arguments go as a list, so spaces in the path need no quoting. The -z option gives the
  // NUL-ended fields that the parser relies on.
  auto run = run_git({"git", "-C", path.native(), "worktree", "list", "--porcelain", "-z"},
                     options.timeout);
  if (!run)
    return std::unexpected(git_error(run.error().message()));
  // Must come before the status check: a killed git did not exit normally and would otherwise be
  // reported with its stderr text instead of the timeout.
  if (run->timed_out) {
    return std::unexpected(
        git_error("git timed out after " + std::to_string(options.timeout.count()) + " ms"));
  }
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0)
    return std::unexpected(git_error(std::string(util::trim(util::utf8_lossy(run->err)))));
  return parse_worktree_porcelain(run->out);
}

// ---- module operations ----

rt::Task<std::expected<WorkspaceEntry, WorkspaceAddError>>
add_local_workspace(db::Db db, std::string local_path) {
  // The trimmed text is used for the lookup on disk and for the error message. The closure below
  // takes its own copy, since it runs as a separate job.
  const std::string trimmed(util::trim(local_path));
  // Canonical form and the directory check touch the disk: keep them off the workers.
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  auto check = [trimmed]() -> std::optional<fs::path> {
    auto c = canonical_of(trimmed);
    std::error_code ec;
    if (!c || !fs::is_directory(*c, ec))
      return std::nullopt;
    return c;
  };
  auto checked = co_await rt::spawn_blocking(std::move(check));
  if (!checked)
    co_return std::unexpected(WorkspaceAddError::not_a_directory(trimmed));
  // This canonical text is the database key, so adding the same folder through a symlink or with a
  // trailing slash finds the existing row.
  const std::string text = path_to_string(*checked);
  auto find_existing = [text](db::SyncDb& s) { return s.get_project(text); };
  auto existing = co_await db.run(std::move(find_existing));
  if (!existing)
    co_return std::unexpected(WorkspaceAddError::server(existing.error()));
  // Two layers: the outer result tells whether the query worked, the inner one whether a row was
  // found.
  if (*existing)
    co_return std::unexpected(WorkspaceAddError::already_registered(text));
  // "/srv/app" is named "app". The root "/" has no last component, so its whole path serves as the
  // name.
  std::string name = checked->has_filename() ? path_to_string(checked->filename()) : text;
  auto insert_row = [text, name](db::SyncDb& s) { return s.insert_project(text, name); };
  auto inserted = co_await db.run(std::move(insert_row));
  if (!inserted)
    co_return std::unexpected(WorkspaceAddError::server(inserted.error()));
  co_return WorkspaceEntry{fs::path(text), std::move(name)};
}

rt::Task<std::expected<std::vector<WorkspaceEntry>, WorkspaceListError>>
list_workspace_entries(db::Db db) {
  if (demo::enabled()) {
    auto prepare = [] { return demo_workspace_entries(); };
    auto entries = co_await rt::spawn_blocking(std::move(prepare));
    if (!entries)
      co_return std::unexpected(WorkspaceListError::demo_workspace(entries.error()));
    co_return std::move(*entries);
  }
  auto rows = co_await db.run([](db::SyncDb& s) { return s.list_projects(); });
  if (!rows)
    co_return std::unexpected(WorkspaceListError::server(rows.error()));
  std::vector<WorkspaceEntry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows)
    entries.push_back(project_to_entry(row));
  co_return entries;
}

// The parameters are taken by value because they must live in the coroutine's frame across each
// co_await; a reference could dangle after the first suspension.
Reply<std::vector<WorktreeEntry>> list_worktree_entries(db::Db db, std::string workspace_path,
                                                        GitOptions options) {
  if (workspace_path.empty())
    co_return std::unexpected(ServerError::invalid_argument("workspace_path is required"));
  auto make_canonical = [workspace_path] { return canonical_of(workspace_path); };
  auto canon = co_await rt::spawn_blocking(std::move(make_canonical));
  if (!canon) {
    co_return std::unexpected(ServerError::invalid_argument(
        "workspace_path is not a usable path: " + quote_part(workspace_path)));
  }
  // Quotes the path as the client sent it, not its canonical form. Capturing by reference works
  // because the parameter lives in the same coroutine frame as this lambda.
  const auto not_registered = [&workspace_path] {
    return ServerError::not_found("workspace is not registered: " + quote_part(workspace_path));
  };
  if (demo::enabled()) {
    // Preparing the folder and comparing paths both touch the disk.
    auto find = [canon =
                     *canon]() -> std::expected<std::optional<WorkspaceEntry>, std::error_code> {
      // The result has three outcomes: an error if the folder could not be prepared, nullopt if
      // the path is not the demo workspace, or the matching entry.
      auto entries = demo_workspace_entries();
      if (!entries)
        return std::unexpected(entries.error());
      for (auto& entry : *entries) {
        if (paths_equal(entry.path, canon))
          return std::move(entry);
      }
      return std::nullopt;
    };
    auto found = co_await rt::spawn_blocking(std::move(find));
    if (!found) {
      co_return std::unexpected(
          ServerError::internal("failed to list workspaces: " +
                                WorkspaceListError::demo_workspace(found.error()).to_string()));
    }
    if (!*found)
      co_return std::unexpected(not_registered());
    // Git is not run in demo mode; the folder itself is presented as the one main worktree.
    co_return std::vector<WorktreeEntry>{
        WorktreeEntry{.path = (*found)->path, .head = "demo", .branch = "demo", .is_main = true}};
  }
  const std::string text = path_to_string(*canon);
  auto find_row = [text](db::SyncDb& s) { return s.get_project(text); };
  auto row = co_await db.run(std::move(find_row));
  if (!row)
    co_return std::unexpected(ServerError::internal(row.error(), "failed to list workspaces"));
  if (!*row)
    co_return std::unexpected(not_registered());
  // The variable is declared outside the try block so that it can be read after it, and it needs
  // some value until the blocking job replaces it.
  WorktreeList listed = std::unexpected(git_error("not run"));
  try {
    auto list_git = [path = *canon, options] { return git_worktree_entries(path, options); };
    listed = co_await rt::spawn_blocking(std::move(list_git));
  } catch (...) {
    // An exception from the job becomes an internal error with the same prefix as a failure that
    // git_worktree_entries returns.
    co_return std::unexpected(ServerError::internal(std::string(kGitPrefix) +
                                                    task_failure_text(std::current_exception())));
  }
  if (!listed)
    co_return std::unexpected(ServerError::internal(listed.error().to_string()));
  co_return std::move(*listed);
}

// The order of the checks decides which error is reported: unusable workspace, unusable worktree,
// unregistered workspace, then foreign worktree. It resolves paths on disk and calls the lister
// directly, so it belongs in a blocking job.
std::expected<ResolvedWorkspace, WorkspaceResolveError>
resolve_workspace_paths_with(const std::vector<WorkspaceEntry>& entries,
                             const std::string& workspace_path, const std::string& worktree_path,
                             const WorktreeLister& list_worktrees) {
  using Kind = WorkspaceResolveError::Kind;
  auto workspace = canonical_of(workspace_path);
  if (!workspace)
    return std::unexpected(WorkspaceResolveError(Kind::WorkspacePathUnusable, workspace_path));
  auto worktree = canonical_of(worktree_path);
  if (!worktree)
    return std::unexpected(WorkspaceResolveError(Kind::WorktreePathUnusable, worktree_path));
  const WorkspaceEntry* entry = nullptr;
  for (const auto& e : entries) {
    // The entry's path is the one resolved here, as *workspace is canonical already. A registered
    // folder that has vanished matches nothing and is passed over.
    if (paths_equal(e.path, *workspace)) {
      entry = &e;
      break;
    }
  }
  if (!entry)
    return std::unexpected(WorkspaceResolveError(Kind::NotRegistered, workspace_path));
  // The workspace's own folder is accepted without asking git, so this case also works where git
  // would fail.
  if (same_components(*worktree, *workspace))
    return ResolvedWorkspace{entry->path, entry->path};
  auto worktrees = list_worktrees(entry->path);
  if (!worktrees)
    return std::unexpected(worktrees.error());
  // Returns the path as the lister gave it, not as the caller wrote it. A listed worktree whose
  // folder is gone cannot match.
  for (const auto& w : *worktrees) {
    if (paths_equal(w.path, *worktree))
      return ResolvedWorkspace{entry->path, w.path};
  }
  return std::unexpected(WorkspaceResolveError(Kind::NotOfWorkspace, worktree_path));
}

rt::Task<std::expected<ResolvedWorkspace, WorkspaceResolveError>>
resolve_workspace_paths(db::Db db, std::string workspace_path, std::string worktree_path,
                        GitOptions options) {
  auto entries = co_await list_workspace_entries(db);
  if (!entries) {
    co_return std::unexpected(WorkspaceResolveError(WorkspaceResolveError::Kind::ListFailed,
                                                    entries.error().to_string()));
  }
  try {
    // The list and both strings are moved into the closure, so they must not be used after this
    // point. One job covers all path checks and the git call.
    auto resolve = [entries = std::move(*entries), workspace_path = std::move(workspace_path),
                    worktree_path = std::move(worktree_path), options] {
      return resolve_workspace_paths_with(
          entries, workspace_path, worktree_path,
          [options](const fs::path& p) { return git_worktree_entries(p, options); });
    };
    // The co_await has to stay inside the try block; returning the task unawaited would let its
    // exceptions bypass the handler.
    co_return co_await rt::spawn_blocking(std::move(resolve));
  } catch (...) {
    co_return std::unexpected(git_error(task_failure_text(std::current_exception())));
  }
}

// ---- the service ----

Reply<pb::ListWorkspacesResponse>
WorkspaceServer::list_workspaces(pb::ListWorkspacesRequest) const {
  auto entries = co_await list_workspace_entries(db_);
  if (!entries)
    co_return std::unexpected(ServerError::internal(entries.error()));
  pb::ListWorkspacesResponse response;
  for (const auto& entry : *entries)
    *response.add_workspaces() = entry_to_proto(entry);
  co_return response;
}

Reply<pb::ListWorktreesResponse>
WorkspaceServer::list_worktrees(pb::ListWorktreesRequest request) const {
  auto entries = co_await list_worktree_entries(db_, request.workspace_path(), git_);
  // These errors already are ServerErrors with a fitting code, so they pass through unchanged.
  if (!entries)
    co_return std::unexpected(entries.error());
  pb::ListWorktreesResponse response;
  for (const auto& entry : *entries)
    *response.add_worktrees() = worktree_to_proto(entry);
  co_return response;
}

Reply<pb::AddWorkspaceResponse>
WorkspaceServer::add_workspace(pb::AddWorkspaceRequest request) const {
  // Trimmed only for the test, so a path of blanks is refused before the demo check;
  // add_local_workspace trims again for its own use.
  if (util::trim(request.local_path()).empty())
    co_return std::unexpected(ServerError::invalid_argument("local_path is required"));
  if (demo::enabled()) {
    co_return std::unexpected(
        ServerError::failed_precondition("adding workspaces is disabled in demo mode"));
  }
  auto added = co_await add_local_workspace(db_, request.local_path());
  if (!added) {
    // Errors the client can act on get their own code and text. A database failure leaves the
    // switch and is reported as internal, passing the error object rather than only its text.
    switch (added.error().kind()) {
    case WorkspaceAddError::Kind::AlreadyRegistered:
      co_return std::unexpected(ServerError::already_exists(added.error().to_string()));
    case WorkspaceAddError::Kind::NotADirectory:
      co_return std::unexpected(ServerError::invalid_argument(added.error().to_string()));
    case WorkspaceAddError::Kind::Server:
      break;
    }
    co_return std::unexpected(ServerError::internal(added.error()));
  }
  pb::AddWorkspaceResponse response;
  *response.mutable_workspace() = entry_to_proto(*added);
  co_return response;
}

Reply<pb::RemoveWorkspaceResponse>
WorkspaceServer::remove_workspace(pb::RemoveWorkspaceRequest request) const {
  // Used exactly as sent, without canonical_of, so a workspace whose folder has been deleted can
  // still be removed. The text must therefore equal the stored path.
  const std::string path = request.workspace_path();
  if (path.empty())
    co_return std::unexpected(ServerError::invalid_argument("workspace_path is required"));
  if (demo::enabled()) {
    co_return std::unexpected(
        ServerError::failed_precondition("removing workspaces is disabled in demo mode"));
  }
  auto remove_row = [path](db::SyncDb& s) { return s.remove_project(path); };
  auto removed = co_await db_.run(std::move(remove_row));
  if (!removed)
    co_return std::unexpected(ServerError::internal(removed.error()));
  // The query worked but no row had this path; the cache is then left alone.
  if (!*removed)
    co_return std::unexpected(
        ServerError::not_found("workspace is not registered: " + quote_part(path)));
  auto clear_cache = [path](db::SyncDb& s) { return s.delete_workspace_command_cache(path); };
  auto cache = co_await db_.run(std::move(clear_cache));
  // The workspace row is already gone by now, so a failure to clear its cache is only logged and
  // the call still succeeds.
  if (!cache) {
    LOG_WARN(kTarget, "failed to delete workspace command cache",
             {{"workspace_path", path}, {"error", logging::display(cache.error().to_string())}});
  }
  co_return pb::RemoveWorkspaceResponse{};
}

} // namespace server::workspace
