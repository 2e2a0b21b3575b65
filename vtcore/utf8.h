// Small UTF-8 helpers for strings that come from the program (titles, paths, links).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtcore::utf8 {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);
// The largest length <= n that does not cut a character of `s`.
size_t floor(std::string_view s, size_t n);
void append(std::string& out, uint32_t cp);

} // namespace vtcore::utf8
