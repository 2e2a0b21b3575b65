// The measured cell as the glyph atlas needs it, in logical pixels: its size, where the baseline
// lies and where a single underline goes. The font measurement that fills it lives beside the
// view's configuration.
#pragma once

#include <cstddef>
#include <functional>

#include "client/termview/hash.h"

namespace client::termview {

struct GlyphMetrics {
  double cellWidth = 0;
  double cellHeight = 0;
  double baseline = 0;
  double underlinePosition = 0;
  double underlineThickness = 1;

  bool operator==(const GlyphMetrics&) const = default;
};

inline std::size_t hashValue(const GlyphMetrics& m) {
  std::size_t h = 0;
  for (double v :
       {m.cellWidth, m.cellHeight, m.baseline, m.underlinePosition, m.underlineThickness}) {
    h = hashCombine(h, std::hash<double>{}(v));
  }
  return h;
}

} // namespace client::termview
