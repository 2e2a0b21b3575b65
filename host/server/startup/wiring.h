// The serve hooks of this binary: the services built on the open store (the session engine with
// its terminal sessions, the registry and workspace services) and the gRPC server that puts
// them, with the device and pairing services, on the bound listener.
//
//   auto r = co_await server::run_with_options(options, server::wired_hooks());
#pragma once

#include "server/startup/serve.h"

namespace server {

[[nodiscard]] ServeHooks wired_hooks();

} // namespace server
