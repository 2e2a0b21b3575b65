/*
 * Walks byte strings one UTF-8 character at a time, with decode_utf8 as the single judge of what
 * is well-formed. Validation, lossy conversion, trimming and splitting step forward by the length
 * it reports, which is at least 1 even for bad bytes, so their loops end. Trimming from the right
 * and cutting at a byte limit first step back to a lead byte, then decode forward to confirm it.
 * The views returned point into the caller's text.
 */
#include "util/utf8.h"

#include <cstdint>
#include <optional>

namespace util {
namespace {

bool is_lead_or_ascii(unsigned char b) {
  return (b & 0xC0) != 0x80;
}

// Decodes the character that ends just before `end`, if the bytes there are well-formed.
std::optional<Utf8Char> decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if (is_lead_or_ascii(static_cast<unsigned char>(s[start]))) {
      Utf8Char d = decode_utf8(s, start);
      // A character counts only if it reaches exactly to end: for the bytes 20 80 the lead 20
      // decodes with length 1 and leaves 80 over, so the result is empty.
      if (d.well_formed && start + d.length == end) {
        return d;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

} // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The second byte's range is narrowed to keep out overlong forms (E0, F0), surrogates (ED) and
    // values past U+10FFFF (F4).
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return {0, 1, false};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) {
      return {0, j, false};
    }
    const auto b = static_cast<unsigned char>(s[i + j]);
    const unsigned char l = j == 1 ? lo : 0x80;
    const unsigned char h = j == 1 ? hi : 0xBF;
    // j counts the bytes accepted so far, and the offending byte is left for the next read: E2 82
    // 41 gives length 2, then 41 is read as a letter.
    if (b < l || b > h) {
      return {0, j, false};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char d = decode_utf8(s, i);
    if (!d.well_formed) {
      return false;
    }
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char d = decode_utf8(s, i);
    if (d.well_formed) {
      out.append(s.substr(i, d.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += d.length;
  }
  return out;
}

std::size_t utf8_floor(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) {
    return s.size();
  }
  // For 61 E2 82 AC with max_bytes 3, cut steps from 3 back to 1, where a three-byte character
  // crosses the limit, so 1 is returned.
  std::size_t cut = max_bytes;
  // Step back over at most three continuation bytes to the lead byte of the split character.
  while (cut > 0 && max_bytes - cut < 3 && !is_lead_or_ascii(static_cast<unsigned char>(s[cut]))) {
    --cut;
  }
  if (!is_lead_or_ascii(static_cast<unsigned char>(s[cut]))) {
    return max_bytes; // ill-formed run of continuation bytes: no character to protect
  }
  if (cut < max_bytes) {
    // Only move back when the bytes from the lead really form one character crossing the cut.
    const Utf8Char d = decode_utf8(s, cut);
    if (!d.well_formed || cut + d.length <= max_bytes) {
      return max_bytes;
    }
  }
  return cut;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char d = decode_utf8(s, begin);
    if (!d.well_formed || !is_unicode_whitespace(d.code_point)) {
      break;
    }
    begin += d.length;
  }
  std::size_t end = s.size();
  // Bounded by begin, so all-whitespace text gives an empty view and no character is dropped
  // twice.
  while (end > begin) {
    const auto d = decode_before(s, end);
    if (!d || !is_unicode_whitespace(d->code_point)) {
      break;
    }
    end -= d->length;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const Utf8Char d = decode_utf8(s, i);
    // Ill-formed bytes count as part of a word, so they stay in the output instead of splitting
    // it.
    const bool ws = d.well_formed && is_unicode_whitespace(d.code_point);
    if (ws && in_word) {
      parts.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.length;
  }
  if (in_word) {
    parts.push_back(s.substr(start));
  }
  return parts;
}

} // namespace util
