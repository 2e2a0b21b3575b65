// gRPC server credentials from the TLS configuration: TLS with this certificate and key, no
// client certificates.
#pragma once

#include <memory>

#include <grpcpp/security/server_credentials.h>

#include "server/security/security_state.h"

namespace server::security {

[[nodiscard]] std::shared_ptr<grpc::ServerCredentials>
server_credentials(const TlsServerConfig& config);

} // namespace server::security
