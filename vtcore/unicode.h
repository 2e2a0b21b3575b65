// Character properties the screen needs: cell width and grapheme-cluster classes.
#pragma once

#include <cstdint>

namespace vtcore::unicode {

namespace detail {
unsigned char props(uint32_t cp);
} // namespace detail

inline constexpr unsigned char kExtend = 0x4;
inline constexpr unsigned char kRegional = 0x8;
inline constexpr unsigned char kPictographic = 0x10;
inline constexpr unsigned char kVs16Widens = 0x20;

// Cells taken by a code point on its own: 0 (combining, joining or control), 1 or 2.
inline int width(uint32_t cp) {
  if (cp < 0x300)
    return cp >= 0x20 && (cp < 0x7F || cp >= 0xA0) ? 1 : 0;
  return detail::props(cp) & 3;
}

inline unsigned char props(uint32_t cp) {
  return cp < 0x300 ? (cp >= 0x20 ? 1 : 0) : detail::props(cp);
}

} // namespace vtcore::unicode
