// Registered project folders (workspaces) and the git worktrees of each: the four methods of
// WorkspaceService, and the check of a new session's workspace and worktree paths that the
// session engine runs before it creates a session.
//
//   server::workspace::WorkspaceServer workspaces(db);
//   auto added = co_await workspaces.add_workspace(request);  // the reply or a ServerError
//   auto resolved = co_await server::workspace::resolve_workspace_paths(db, ws, wt);
//   if (!resolved)
//     co_return std::unexpected(ServerError::invalid_argument(resolved.error().to_string()));
//
// Registrations are rows of `projects`; registering or removing never touches the folder.
// Worktrees are read from git on every call, on the blocking pool, each run limited in time.
// In demo mode the one demo folder is the only workspace and adding and removing are refused.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "rt/task.h"
#include "server/db/db.h"
#include "server/error/error.h"
#include "server/error/reply.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace server::workspace {

struct WorkspaceEntry {
  std::filesystem::path path;
  std::string name;

  bool operator==(const WorkspaceEntry&) const = default;
};

struct WorktreeEntry {
  std::filesystem::path path;        // as git printed it
  std::string head;                  // empty when git printed none
  std::optional<std::string> branch; // without "refs/heads/"; none for a detached HEAD
  bool is_main = false;
  bool locked = false;
  bool prunable = false;

  bool operator==(const WorktreeEntry&) const = default;
};

struct ResolvedWorkspace {
  std::filesystem::path workspace_path; // the registered entry's stored path
  std::filesystem::path worktree_path;  // the same, or the worktree's path as git printed it

  bool operator==(const ResolvedWorkspace&) const = default;
};

class WorkspaceListError {
public:
  enum class Kind { Server, DemoWorkspace };
  static WorkspaceListError server(ServerError e) { return WorkspaceListError(std::move(e)); }
  static WorkspaceListError demo_workspace(std::error_code e) { return WorkspaceListError(e); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The ServerError text itself, or "failed to prepare demo workspace: {}".
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const;

private:
  explicit WorkspaceListError(std::variant<ServerError, std::error_code> v)
      : value_(std::move(v)) {}
  std::variant<ServerError, std::error_code> value_;
};
static_assert(util::Error<WorkspaceListError>);

class WorkspaceAddError {
public:
  enum class Kind { AlreadyRegistered, NotADirectory, Server };
  static WorkspaceAddError already_registered(std::string canonical) {
    return WorkspaceAddError(Kind::AlreadyRegistered, std::move(canonical));
  }
  static WorkspaceAddError not_a_directory(std::string trimmed) {
    return WorkspaceAddError(Kind::NotADirectory, std::move(trimmed));
  }
  static WorkspaceAddError server(ServerError e) {
    return WorkspaceAddError(Kind::Server, {}, std::move(e));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const;

private:
  WorkspaceAddError(Kind kind, std::string text, std::optional<ServerError> server = {})
      : kind_(kind), text_(std::move(text)), server_(std::move(server)) {}
  Kind kind_;
  std::string text_;
  std::optional<ServerError> server_;
};
static_assert(util::Error<WorkspaceAddError>);

class WorkspaceResolveError {
public:
  enum class Kind {
    ListFailed,            // "failed to list workspaces: {}"
    WorkspacePathUnusable, // "workspace_path is not a usable path: {}"
    WorktreePathUnusable,  // "worktree_path is not a usable path: {}"
    NotRegistered,         // "workspace_path is not a registered workspace: {}"
    NotOfWorkspace,        // "worktree_path does not belong to workspace_path: {}"
    Git,                   // "failed to query git worktrees: {}"
  };
  WorkspaceResolveError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text after the fixed prefix.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

  bool operator==(const WorkspaceResolveError&) const = default;

private:
  Kind kind_;
  std::string detail_;
};
static_assert(util::Error<WorkspaceResolveError>);

struct GitOptions {
  // One git run that has not ended within this is killed (its whole process group).
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

using WorktreeList = std::expected<std::vector<WorktreeEntry>, WorkspaceResolveError>;
using WorktreeLister = std::function<WorktreeList(const std::filesystem::path&)>;

// ---- helpers ----

// Lossy UTF-8 text of a path.
[[nodiscard]] std::string path_to_string(const std::filesystem::path& path);
// True when `a`, made canonical, names `b` component by component; false when `a` cannot be made
// canonical. `b` is taken as it is.
[[nodiscard]] bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] WorkspaceEntry project_to_entry(const db::ProjectRow& row);
[[nodiscard]] varo::workspace::v1::Workspace entry_to_proto(const WorkspaceEntry& entry);
[[nodiscard]] varo::workspace::v1::Worktree worktree_to_proto(const WorktreeEntry& entry);
// The single demo entry, its folder prepared now.
[[nodiscard]] std::expected<std::vector<WorkspaceEntry>, std::error_code> demo_workspace_entries();

// ---- git ----

// The worktrees `git worktree list --porcelain -z` printed (NUL-terminated fields, an empty one
// after each worktree), in its order; the first kept one is the main worktree.
[[nodiscard]] std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view output);
// Runs git in `path` and parses its output. Blocking: run it on the blocking pool.
[[nodiscard]] WorktreeList git_worktree_entries(const std::filesystem::path& path,
                                                const GitOptions& options = {});

// ---- module operations ----

[[nodiscard]] rt::Task<std::expected<WorkspaceEntry, WorkspaceAddError>>
add_local_workspace(db::Db db, std::string local_path);
// The registered entries: the demo entry in demo mode, else every projects row.
[[nodiscard]] rt::Task<std::expected<std::vector<WorkspaceEntry>, WorkspaceListError>>
list_workspace_entries(db::Db db);
[[nodiscard]] Reply<std::vector<WorktreeEntry>>
list_worktree_entries(db::Db db, std::string workspace_path, GitOptions options = {});

// The blocking core of resolve_workspace_paths.
[[nodiscard]] std::expected<ResolvedWorkspace, WorkspaceResolveError>
resolve_workspace_paths_with(const std::vector<WorkspaceEntry>& entries,
                             const std::string& workspace_path, const std::string& worktree_path,
                             const WorktreeLister& list_worktrees);
// Checks that `workspace_path` is registered and `worktree_path` is that folder or one of its git
// worktrees.
[[nodiscard]] rt::Task<std::expected<ResolvedWorkspace, WorkspaceResolveError>>
resolve_workspace_paths(db::Db db, std::string workspace_path, std::string worktree_path,
                        GitOptions options = {});

// ---- the service ----

class WorkspaceServer {
public:
  explicit WorkspaceServer(db::Db db, GitOptions git = {}) : db_(std::move(db)), git_(git) {}

  [[nodiscard]] Reply<varo::workspace::v1::ListWorkspacesResponse>
  list_workspaces(varo::workspace::v1::ListWorkspacesRequest request) const;
  [[nodiscard]] Reply<varo::workspace::v1::ListWorktreesResponse>
  list_worktrees(varo::workspace::v1::ListWorktreesRequest request) const;
  [[nodiscard]] Reply<varo::workspace::v1::AddWorkspaceResponse>
  add_workspace(varo::workspace::v1::AddWorkspaceRequest request) const;
  [[nodiscard]] Reply<varo::workspace::v1::RemoveWorkspaceResponse>
  remove_workspace(varo::workspace::v1::RemoveWorkspaceRequest request) const;

private:
  db::Db db_;
  GitOptions git_;
};

} // namespace server::workspace
