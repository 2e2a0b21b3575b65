/*
 * Checks that a requested workspace is registered and that the requested worktree belongs to it.
 * resolve_workspace_paths reads the project rows from the database, then hands them with both
 * paths to Check, which goes through rt::spawn_blocking because it touches the filesystem and
 * waits for a git process. Check canonicalizes both paths, looks for the workspace among the rows,
 * and asks git for its worktrees only when the two paths differ.
 */
#include "server/session/workspace_paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "rt/runtime.h"
#include "server/session/detail.h"
#include "util/process.h"
#include "util/utf8.h"

namespace server::session {

namespace {

namespace fs = std::filesystem;

// Resolves symlinks, "." and "..", and needs the path to exist; a missing one gives nullopt
// instead of an exception.
std::optional<fs::path> canonical(const std::string& text) {
  std::error_code ec;
  auto path = fs::canonical(fs::path(text), ec);
  if (ec)
    return std::nullopt;
  return path;
}

// A read error ends the loop just as end of file does, so the caller gets what had arrived and
// must judge success by other means, here git's exit status.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The worktree paths git lists for the repository at `dir`, or the failure's text.
std::expected<std::vector<std::string>, std::string> git_worktrees(const fs::path& dir) {
  auto child = util::spawn_piped({"git", "-C", dir.string(), "worktree", "list", "--porcelain"});
  if (!child)
    return std::unexpected("failed to run git: " + child.error().message());
  child->stdin_fd.reset();
  auto out = read_to_end(child->stdout_fd.get());
  auto err = read_to_end(child->stderr_fd.get());
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string(util::trim(err.empty() ? "git worktree list failed" : err)));
  return parse_worktree_paths(out);
}

struct Check {
  std::vector<db::ProjectRow> projects;
  std::string workspace_path;
  std::string worktree_path;

  std::expected<ResolvedWorkspace, ServerError> operator()() const {
    auto workspace = canonical(workspace_path);
    if (!workspace)
      return std::unexpected(
          ServerError::invalid_argument("workspace_path is not a usable path: " + workspace_path));
    auto worktree = canonical(worktree_path);
    if (!worktree)
      return std::unexpected(
          ServerError::invalid_argument("worktree_path is not a usable path: " + worktree_path));
    const db::ProjectRow* project = nullptr;
    for (const auto& p : projects) {
      // The stored path is compared as it stands, so a row matches only if it was stored in
      // canonical form: a request for "/src/app/" becomes "/src/app" and finds the row "/src/app".
      if (fs::path(p.path) == *workspace) {
        project = &p;
        break;
      }
    }
    if (project == nullptr)
      return std::unexpected(ServerError::invalid_argument(
          "workspace_path is not a registered workspace: " + workspace_path));
    // The workspace itself needs no git query, so this case also works for a directory that is not
    // a git repository.
    if (*worktree == *workspace)
      return ResolvedWorkspace{project->path, project->path};
    auto listed = git_worktrees(*workspace);
    if (!listed)
      return std::unexpected(
          ServerError::invalid_argument("failed to query git worktrees: " + listed.error()));
    for (const auto& path : *listed) {
      // git can list a worktree whose directory is gone; it has no canonical form and is passed
      // over instead of failing the request.
      auto candidate = canonical(path);
      if (candidate && *candidate == *worktree)
        return ResolvedWorkspace{project->path, path};
    }
    return std::unexpected(ServerError::invalid_argument(
        "worktree_path does not belong to workspace_path: " + worktree_path));
  }
};

} // namespace

std::vector<std::string> parse_worktree_paths(std::string_view porcelain) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "worktree ";
  std::size_t pos = 0;
  while (pos < porcelain.size()) {
    auto end = porcelain.find('\n', pos);
    if (end == std::string_view::npos)
      end = porcelain.size();
    auto line = porcelain.substr(pos, end - pos);
    if (line.starts_with(kPrefix))
      out.push_back(util::utf8_lossy(line.substr(kPrefix.size())));
    // Steps past the newline; after a last line without one, pos is size + 1 and the loop ends.
    pos = end + 1;
  }
  return out;
}

Reply<ResolvedWorkspace> resolve_workspace_paths(const db::Db& db, std::string workspace_path,
                                                 std::string worktree_path) {
  auto read_projects = [](db::SyncDb& s) { return s.list_projects(); };
  auto projects = co_await db.run(std::move(read_projects));
  if (!projects)
    co_return std::unexpected(ServerError::internal(projects.error()));
  Check check{std::move(*projects), std::move(workspace_path), std::move(worktree_path)};
  co_return co_await rt::spawn_blocking(std::move(check));
}

} // namespace server::session
