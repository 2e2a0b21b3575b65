/*
 * Builds the security state in a fixed order and then serves read-only views of it. The identity
 * comes first because its fingerprint is an input of the pairing state.
 */
#include "server/security/security_state.h"

#include "util/try.h"

namespace server::security {

std::expected<SecurityState, SecurityError>
SecurityState::prepare(const std::filesystem::path& data_dir, PrepareOptions options) {
  auto identity = TRY(load_or_generate_identity(data_dir / "tls"));
  auto pairing = TRY(PairingState::prepare({.data_dir = data_dir,
                                            .connect_host = std::move(options.connect_host),
                                            .port = options.port,
                                            .fingerprint = identity.fingerprint,
                                            .demo = options.demo,
                                            .relay = std::move(options.relay),
                                            .clock = std::move(options.clock)}));
  // The identity is moved only here, after its fingerprint was copied into the pairing options
  // above.
  return SecurityState(std::move(identity), std::move(pairing));
}

TlsServerConfig SecurityState::tls_config() const {
  // Both PEM texts are copied, so the result stays valid after this state is gone.
  return {.cert_pem = identity_.cert_pem, .key_pem = identity_.key_pem};
}

std::string SecurityState::pair_url() const {
  return pairing_->pair_url();
}

std::chrono::system_clock::time_point SecurityState::pair_expires_at() const {
  return pairing_->pair_expires_at();
}

} // namespace server::security
