// The certificate fingerprint that clients pin: SHA-256 of the certificate's DER encoding as 64
// lower-case hex digits. The PEM text is read leniently (CRLF, blank and indented lines are fine)
// but its base64 body strictly.
//
//   auto fp = server::security::certificate_fingerprint(pem);  // expected<std::string,
//   SecurityError>
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/security/error.h"

namespace server::security {

[[nodiscard]] std::expected<std::string, SecurityError>
certificate_fingerprint(std::string_view pem);

} // namespace server::security
