// Whether a grid cell of a terminal's picture holds ink: a pixel that differs clearly from the
// background, a device pixel in from the cell's sides (a neighbour's glyph may reach its edge).
// For screenshot checks that find each character in its own cell.
//
//   EXPECT_TRUE(cellInked(shot, origin, cellWidth, cellHeight, background, row, col));
#pragma once

#include <QImage>
#include <QPointF>

#include <cmath>
#include <cstdlib>

namespace client::termview::test {

inline bool cellInked(const QImage& shot, QPointF origin, double cw, double ch, QRgb background,
                      int row, int col) {
  const int left = static_cast<int>(std::ceil(origin.x() + col * cw)) + 1;
  const int right = static_cast<int>(std::floor(origin.x() + (col + 1) * cw)) - 1;
  for (int y = static_cast<int>(origin.y() + row * ch);
       y < static_cast<int>(origin.y() + (row + 1) * ch); ++y) {
    for (int x = left; x < right; ++x) {
      const QRgb p = shot.pixel(x, y);
      if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
              std::abs(qBlue(p) - qBlue(background)) >
          90) {
        return true;
      }
    }
  }
  return false;
}

} // namespace client::termview::test
