/*
 * Binds four RPC names to member functions of one shared WorkspaceServer and marks the service as
 * guarded; the table holds no request logic of its own, so a new method needs an entry here.
 */
#include "server/workspace/routes.h"

#include "server/proto/route.h"

namespace server::workspace {

proto::ServiceRoute routes(std::shared_ptr<const WorkspaceServer> workspaces) {
  using proto::unary;
  using S = WorkspaceServer;
  const auto& s = workspaces;
  proto::ServiceRoute r{.name = "varo.workspace.v1.WorkspaceService", .guarded = true};
  r.methods = {
      unary("ListWorkspaces", s, &S::list_workspaces),
      unary("ListWorktrees", s, &S::list_worktrees),
      unary("AddWorkspace", s, &S::add_workspace),
      unary("RemoveWorkspace", s, &S::remove_workspace),
  };
  return r;
}

} // namespace server::workspace
