// The route list of varo.workspace.v1.WorkspaceService: every method bound to its body in
// WorkspaceServer.
//
//   auto route = server::workspace::routes(std::make_shared<const WorkspaceServer>(db));
#pragma once

#include <memory>

#include "server/proto/frame.h"
#include "server/workspace/workspace.h"

namespace server::workspace {

[[nodiscard]] proto::ServiceRoute routes(std::shared_ptr<const WorkspaceServer> workspaces);

} // namespace server::workspace
