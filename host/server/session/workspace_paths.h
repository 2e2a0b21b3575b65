// Where a new project session works: the request's workspace and worktree paths checked against
// the registered workspaces and the workspace's git worktrees.
//
//   auto place = co_await resolve_workspace_paths(db, "/src/app/", "/src/app-feature");
//   // {workspace_path = "/src/app", worktree_path = "/src/app-feature"}, or the refusal
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "rt/task.h"
#include "server/db/db.h"
#include "server/error/reply.h"

namespace server::session {

struct ResolvedWorkspace {
  std::string workspace_path; // the registered workspace's stored path
  std::string worktree_path;  // as git lists it (the workspace's path for the workspace itself)
};

// Path failures are InvalidArgument with their text; a store failure is Internal with the
// store's text.
Reply<ResolvedWorkspace> resolve_workspace_paths(const db::Db& db, std::string workspace_path,
                                                 std::string worktree_path);

// The worktree paths of `git worktree list --porcelain` output, in its order.
[[nodiscard]] std::vector<std::string> parse_worktree_paths(std::string_view porcelain);

} // namespace server::session
