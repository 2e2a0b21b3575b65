/*
 * Wraps one PEM certificate and key as gRPC server credentials.
 */
#include "server/security/server_credentials.h"

namespace server::security {

std::shared_ptr<grpc::ServerCredentials> server_credentials(const TlsServerConfig& config) {
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // Key first, then certificate: the reverse of the order in TlsServerConfig.
  options.pem_key_cert_pairs.push_back({config.key_pem, config.cert_pem});
  return grpc::SslServerCredentials(options);
}

} // namespace server::security
