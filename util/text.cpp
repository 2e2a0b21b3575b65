/*
 * Puts a text between double quotes and escapes quotes, backslashes and ASCII control characters,
 * so that line breaks cannot split it. The appending form does the work on the caller's string,
 * and quoted_debug wraps it with a fresh one.
 */
#include "util/text.h"

#include <fmt/format.h>

namespace util {

void append_quoted_debug(std::string& out, std::string_view text, NulEscape nul) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c == '\0' && nul == NulEscape::Short) {
        out += "\\0";
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      } else {
        out.push_back(c);
      }
    }
  }
  out.push_back('"');
}

std::string quoted_debug(std::string_view text, NulEscape nul) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_debug(out, text, nul);
  return out;
}

} // namespace util
