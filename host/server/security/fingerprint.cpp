/*
 * Reduces PEM text to its base64 body, decodes that to DER and returns the SHA-256 as hex. Text
 * that is not UTF-8 or has no body is an invalid PEM, while a body that does not decode is a
 * Base64 error.
 */
#include "server/security/fingerprint.h"

#include "server/security/hex.h"
#include "util/base64.h"
#include "util/encoding.h"
#include "util/utf8.h"

namespace server::security {

std::expected<std::string, SecurityError> certificate_fingerprint(std::string_view pem) {
  if (!util::is_valid_utf8(pem)) {
    return std::unexpected(SecurityError::invalid_certificate_pem());
  }
  std::string body;
  std::size_t start = 0;
  // A last line without '\n' sets end to size(), so start becomes size() + 1 and the loop ends.
  while (start <= pem.size()) {
    auto end = pem.find('\n', start);
    if (end == std::string_view::npos) {
      end = pem.size();
    }
    auto line = pem.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = util::trim(line);
    if (!line.empty() && !line.starts_with("-----BEGIN ") && !line.starts_with("-----END ")) {
      body.append(line);
    }
    start = end + 1;
  }
  if (body.empty()) {
    return std::unexpected(SecurityError::invalid_certificate_pem());
  }
  auto der = util::base64_decode(body);
  if (!der) {
    return std::unexpected(SecurityError::base64(der.error()));
  }
  return hex_lower(util::sha256(*der));
}

} // namespace server::security
