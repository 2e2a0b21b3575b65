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

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point; // 0 when ill-formed
  std::size_t length;  // bytes read; for an ill-formed sequence its maximal subpart (>= 1)
  bool well_formed;
};

// Reads the character starting at `pos` (which must be < s.size()). Ill-formed bytes are
// consumed by the Unicode "maximal subpart" rule, so that stepping through text with it
// splits it the way other conforming decoders do.
[[nodiscard]] Utf8Char decode_utf8(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// Drops leading and trailing White_Space characters; ill-formed bytes are never whitespace.
[[nodiscard]] std::string_view trim(std::string_view s);

// The non-empty runs between White_Space characters, in order.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);

} // namespace util
