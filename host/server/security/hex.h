// Digests as text: every digest the server shows (the certificate fingerprint, token hashes) is
// SHA-256 written as 64 lower-case hexadecimal digits without separators.
//
//   server::security::token_hash("abc")  // "ba7816bf8f01cfea..."
#pragma once

#include <string>
#include <string_view>

namespace server::security {

// Each byte as two lower-case hex digits, high nibble first.
[[nodiscard]] std::string hex_lower(std::string_view digest);

// hex_lower of the SHA-256 of the token's characters; the only form in which device tokens are
// kept.
[[nodiscard]] std::string token_hash(std::string_view token);

} // namespace server::security
