// Where a new project session works: the request's workspace and worktree paths checked against
// the registered workspaces and the workspace's git worktrees.
//
//   auto place = co_await resolve_workspace_paths(db, "/src/app/", "/src/app-feature");
//   // {workspace_path = "/src/app", worktree_path = "/src/app-feature"}, or the status to answer
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "rt/task.h"
#include "server/db/db.h"

namespace server::session {

struct ResolvedWorkspace {
  std::string workspace_path; // the registered workspace's stored path
  std::string worktree_path;  // as git lists it (the workspace's path for the workspace itself)
};

// Path failures answer 3 with their text; a store failure answers 13 with the store's text.
rt::Task<std::expected<ResolvedWorkspace, grpc::Status>>
resolve_workspace_paths(const db::Db& db, std::string workspace_path, std::string worktree_path);

// The worktree paths of `git worktree list --porcelain` output, in its order.
[[nodiscard]] std::vector<std::string> parse_worktree_paths(std::string_view porcelain);

} // namespace server::session
