// The server's own TLS identity: a self-signed ECDSA P-256 certificate for "varo.local" and
// "localhost", kept as `tls/server.crt` and `tls/server.key` in the data folder and reused from
// start to start so that the fingerprint clients pinned stays valid.
//
//   auto id = server::security::load_or_generate_identity(data_dir / "tls");
//   id->fingerprint  // 64 lower-case hex digits
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "server/security/error.h"

namespace server::security {

struct TlsIdentity {
  std::string cert_pem; // exactly the bytes of server.crt
  std::string key_pem;  // exactly the bytes of server.key (PKCS#8)
  std::string fingerprint;
};

struct GeneratedPair {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh key pair and a certificate signed by it (valid 1975-01-01 to 4096-01-01).
[[nodiscard]] std::expected<GeneratedPair, SecurityError> generate_self_signed();

// Why an existing pair cannot serve TLS (empty when it can): the certificate or key does not
// parse, or the key is not the certificate's.
[[nodiscard]] std::string identity_unusable_reason(const std::string& cert_pem,
                                                   const std::string& key_pem);

// Reuses server.crt/server.key from `tls_dir` when both exist and are usable; otherwise writes a
// new pair (an unusable existing pair is replaced with a warning). The key file ends with mode
// 0600 either way; the certificate file's mode is never changed.
[[nodiscard]] std::expected<TlsIdentity, SecurityError>
load_or_generate_identity(const std::filesystem::path& tls_dir);

} // namespace server::security
