// Test helper: the viewport as text, one line per row with trailing blanks trimmed.
#pragma once

#include <string>

#include "vtcore/terminal.h"
#include "vtcore/utf8.h"

namespace vtcore::test {

inline std::string row_text(const Terminal& t, uint64_t abs) {
  RowRef r = t.grid().row_at(abs);
  if (!r)
    return {};
  std::string s;
  const Cell* c = r.page->cells(r.y);
  uint16_t n = r.page->cols();
  while (n > 0 && cell::blank(c[n - 1]))
    --n;
  for (uint16_t x = 0; x < n; ++x) {
    if (cell::wide(c[x]) == cell::SpacerTail)
      continue;
    uint32_t cp = cell::codepoint(c[x]);
    utf8::append(s, cp ? cp : ' ');
    if (auto g = r.page->grapheme(r.y, x))
      for (char32_t e : *g)
        utf8::append(s, uint32_t(e));
  }
  return s;
}

inline std::string screen_text(const Terminal& t) {
  std::string out;
  uint64_t top = t.viewport_top();
  for (uint16_t y = 0; y < t.rows(); ++y)
    out += row_text(t, top + y) + "\n";
  return out;
}

inline void feed(Terminal& t, std::string_view s) {
  t.write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

} // namespace vtcore::test
