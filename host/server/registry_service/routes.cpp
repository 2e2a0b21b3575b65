/*
 * Builds the table that ties each wire method name of the registry service to the RegistryServer
 * member that answers it.
 */
#include "server/registry_service/routes.h"

#include "server/proto/route.h"

namespace server::registry_service {

proto::ServiceRoute routes(std::shared_ptr<const RegistryServer> registry) {
  using proto::unary;
  using S = RegistryServer;
  const auto& s = registry;
  proto::ServiceRoute r{.name = "varo.registry.v1.RegistryService", .guarded = true};
  // Clients call these names, so they must match the service definition; a new method needs its
  // own entry here.
  r.methods = {
      unary("List", s, &S::list),
      unary("Sync", s, &S::sync),
      unary("Install", s, &S::install),
      unary("Uninstall", s, &S::uninstall),
      unary("ListTerminalPresets", s, &S::list_terminal_presets),
      unary("SaveTerminalPreset", s, &S::save_terminal_preset),
      unary("DeleteTerminalPreset", s, &S::delete_terminal_preset),
  };
  return r;
}

} // namespace server::registry_service
