// UTF-8 helpers: validation, lossy decoding, safe cuts and Unicode White_Space handling.
//
//   util::trim("\u00a0 hello \u3000")          // "hello"
//   s.substr(0, util::utf8_floor(s, 4096))     // never splits a character
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// Decodes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// The largest length <= max_bytes at which `s` can be cut without splitting a character.
[[nodiscard]] std::size_t utf8_floor(std::string_view s, std::size_t max_bytes);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// Drops leading and trailing White_Space characters; ill-formed bytes are never whitespace.
[[nodiscard]] std::string_view trim(std::string_view s);

// The non-empty runs between White_Space characters, in order.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);

} // namespace util
