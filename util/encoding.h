// Byte encodings and digests.
//
//   util::sha256_hex("abc")        // "ba7816bf..."
//   util::base32_encode("foobar")  // "MZXW6YTBOI"
#pragma once

#include <string>
#include <string_view>

namespace util {

[[nodiscard]] std::string hex_lower(std::string_view bytes);

// The 32 raw bytes of the SHA-256 digest.
[[nodiscard]] std::string sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// RFC 4648 base32 alphabet, upper case, no padding.
[[nodiscard]] std::string base32_encode(std::string_view bytes);

} // namespace util
