/*
 * Forwards to util: hex_lower takes finished digest bytes, token_hash does the hashing too.
 */
#include "server/security/hex.h"

#include "util/encoding.h"

namespace server::security {

std::string hex_lower(std::string_view digest) {
  return util::hex_lower(digest);
}

std::string token_hash(std::string_view token) {
  return util::sha256_hex(token);
}

} // namespace server::security
