// The route list of varo.registry.v1.RegistryService: every method bound to its body in
// RegistryServer.
//
//   auto route = server::registry_service::routes(std::make_shared<const RegistryServer>(...));
#pragma once

#include <memory>

#include "server/proto/frame.h"
#include "server/registry_service/registry_server.h"

namespace server::registry_service {

[[nodiscard]] proto::ServiceRoute routes(std::shared_ptr<const RegistryServer> registry);

} // namespace server::registry_service
