// One terminal with its atlas, paint state, sprite buffer and frame builder, sized 8 x 16
// logical pixels per cell at ratio 1, for tests that read back what a frame built.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/termview/frame_builder.h"
#include "client/termview/render_box.h"
#include "client/termview/test/raster_app.h"

namespace client::termview::test {

// Entry i is (0x10 * i, 0x80, 0xff - 0x10 * i), so entry 1 is 10 80 ef in hex; no two of the
// sixteen are equal, and a colour read back points to one index.
inline ColorPalette testPalette() {
  std::vector<QColor> base;
  for (int i = 0; i < 16; ++i) {
    base.push_back(QColor::fromRgb(0x10 * i, 0x80, 0xff - 0x10 * i));
  }
  return *ColorPalette::generated(base, QColor::fromRgb(0x10, 0x10, 0x20),
                                  QColor::fromRgb(0xe0, 0xe0, 0xe0), false);
}

inline TerminalTheme testTheme() {
  return TerminalTheme(testPalette(), CursorTheme::sessionView(), 13);
}

// The underline fills y 14 to 15 of a 16 pixel cell; tests compare against such numbers directly,
// so a change here shifts their expected rectangles.
inline CellMetrics testMetrics() {
  return CellMetrics{.cellWidth = 8,
                     .cellHeight = 16,
                     .baseline = 12,
                     .underlinePosition = 14,
                     .underlineThickness = 1,
                     .strikethroughPosition = 8,
                     .strikethroughThickness = 1,
                     .overlinePosition = 0};
}

struct Rect {
  Argb color = 0;
  double left = 0, top = 0, right = 0, bottom = 0;
  // Coordinates are compared exactly, without a tolerance.
  bool operator==(const Rect&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << std::hex << r.color << std::dec << " [" << r.left << "," << r.top << " - "
             << r.right << "," << r.bottom << "]";
}

// An absent vertex set gives an empty list, the same as a set without quads.
inline std::vector<Rect> rectsOf(const std::optional<VertexSet>& vertices) {
  std::vector<Rect> out;
  if (!vertices) {
    return out;
  }
  for (std::size_t q = 0; q < vertices->colors.size() / 4; ++q) {
    // A quad is four vertices of two floats, so quad 1 starts at position 8 and colour 4. Vertices
    // 0 and 2 are read as opposite corners, and the first vertex's colour stands for all four.
    const float* p = &vertices->positions[8 * q];
    out.push_back({vertices->colors[4 * q], p[0], p[1], p[4], p[5]});
  }
  return out;
}

class FrameFixture {
public:
  explicit FrameFixture(int cols = 20, int rows = 5, CellMetrics metrics = testMetrics(),
                        double fontSize = 13, std::size_t scrollbackBytes = 1000)
      : terminal(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows),
                 scrollbackBytes),
        paint(testTheme(), metrics),
        handle(cache.acquireAtlas(atlasConfigFor(metrics, 1, fontSize))) {
    paint.rows = rows;
    paint.cols = cols;
    builder = std::make_unique<TerminalFrameBuilder>(handle.atlas(), buffer, paint);
    builder->configure(rows, cols);
  }

  void write(std::string_view bytes) { terminal.write(bytes); }
  // Pass false to build only from rows already marked. A failed build is recorded without ending
  // the test. The result refers to the builder's own list: copy it to keep it past another sync.
  const std::vector<int>& sync(bool changed = true, const QString& preedit = {},
                               const LinkSnapshot& links = {}) {
    auto built = builder->sync(terminal, preedit, changed, links);
    EXPECT_TRUE(built.has_value());
    return builder->rebuiltRows();
  }

  vtbind::Terminal terminal;
  TerminalPaintState paint;
  // Members initialise in declaration order: the cache must precede the handle acquired from it,
  // and the builder comes last because it works on the atlas, buffer and paint state above.
  TerminalRenderCache cache;
  TerminalAtlasHandle handle;
  SpriteBuffer buffer;
  std::unique_ptr<TerminalFrameBuilder> builder;
};

} // namespace client::termview::test
