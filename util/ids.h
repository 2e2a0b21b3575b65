// Identifiers and secrets from the operating system's CSPRNG (OpenSSL's generator).
//
//   util::uuid_v4()          // "3f2b8c1e-9d4a-4e7b-8a61-0c5d2e9f7b13"
//   util::random_bytes(32)   // 32 raw bytes for a token
#pragma once

#include <cstddef>
#include <string>

namespace util {

// Lower-case, hyphenated version-4 UUID.
[[nodiscard]] std::string uuid_v4();

// `n` raw random bytes. Aborts the process if the generator fails: a weak secret is worse than
// none.
[[nodiscard]] std::string random_bytes(std::size_t n);

} // namespace util
