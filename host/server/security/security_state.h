// The server's security state, built once at start-up: the TLS identity (tls/server.crt and
// tls/server.key in the data folder) with its fingerprint, and the pairing state.
//
//   auto state = server::security::SecurityState::prepare(data_dir, {.connect_host = host,
//                                                                    .port = 50051});
//   auto creds = server::security::server_credentials(state->tls_config());
//   fmt::print("{}", state->pair_url());  // console only: it carries the pairing token
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/relay_client/relay_pair_info.h"
#include "server/security/error.h"
#include "server/security/pairing_state.h"
#include "server/security/tls_identity.h"

namespace server::security {

// What the gRPC server is given: this certificate and its key, nothing else.
struct TlsServerConfig {
  std::string cert_pem;
  std::string key_pem;
};

struct PrepareOptions {
  std::string connect_host;
  std::uint16_t port = 0;
  bool demo = false;
  std::optional<relay_client::RelayPairInfo> relay;
  SystemClock clock; // system_clock::now when empty
};

class SecurityState {
public:
  // TLS identity first (tls/ in `data_dir`), then the pairing state.
  [[nodiscard]] static std::expected<SecurityState, SecurityError>
  prepare(const std::filesystem::path& data_dir, PrepareOptions options);

  [[nodiscard]] TlsServerConfig tls_config() const;
  [[nodiscard]] std::string pair_url() const;
  [[nodiscard]] std::chrono::system_clock::time_point pair_expires_at() const;

  [[nodiscard]] const std::string& fingerprint() const { return identity_.fingerprint; }
  [[nodiscard]] const TlsIdentity& identity() const { return identity_; }
  [[nodiscard]] const std::shared_ptr<PairingState>& pairing() const { return pairing_; }

private:
  SecurityState(TlsIdentity identity, std::shared_ptr<PairingState> pairing)
      : identity_(std::move(identity)), pairing_(std::move(pairing)) {}

  TlsIdentity identity_;
  std::shared_ptr<PairingState> pairing_;
};

} // namespace server::security
