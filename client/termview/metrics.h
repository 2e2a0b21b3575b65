// The size of one terminal cell, its baseline and where decorations go, measured once per font
// size and device pixel ratio, with the grid arithmetic the rest of the view uses. Logical pixels
// throughout; width, height and baseline are whole device pixels.
//
//   CellMetrics m = measureCellMetrics(/*devicePixelRatio=*/2.0, /*fontSize=*/12.0, fontData);
//   vtbind::Position cell = m.cellAt(pointerPosition);
//   QRectF rect = m.cellRect(cell);
#pragma once

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstddef>
#include <optional>
#include <string>

#include "client/termview/vt.h"

namespace client::termview {

struct CellMetrics {
  double cellWidth = 0;
  double cellHeight = 0;
  // From the top of the cell to the text baseline.
  double baseline = 0;
  // From the top of the cell to the top edge of each line.
  double underlinePosition = 0;
  double underlineThickness = 0;
  double strikethroughPosition = 0;
  double strikethroughThickness = 0;
  double overlinePosition = 0;

  // Columns [startCol, endCol) of `row`, relative to the grid's top-left corner.
  [[nodiscard]] QRectF cellRangeRect(std::int64_t row, std::int64_t startCol,
                                     std::int64_t endCol) const;
  [[nodiscard]] QRectF cellRect(vtbind::Position position) const;
  // Not clamped: points outside the grid give rows and columns outside it.
  [[nodiscard]] vtbind::Position cellAt(QPointF point) const;

  bool operator==(const CellMetrics&) const = default;
  [[nodiscard]] std::size_t hash() const;
  [[nodiscard]] std::string toString() const;
};

// One laid-out line of text, in logical pixels.
struct LineMeasure {
  double width = 0;
  double height = 0;
  // From the top of the line to its alphabetic baseline.
  double ascent = 0;
};

// Lays out one line in the terminal font; tests put in exact numbers.
class TextMeasurer {
public:
  virtual ~TextMeasurer() = default;
  [[nodiscard]] virtual LineMeasure measure(const QString& text, double fontSize) const = 0;
};

// QTextLayout with the theme's family, its fallbacks and weight 300. Needs a QGuiApplication.
class QtTextMeasurer final : public TextMeasurer {
public:
  [[nodiscard]] LineMeasure measure(const QString& text, double fontSize) const override;
};

// Decorations come from the font's own tables when `fontData` parses, else from the fallback
// formulas; the grid (width, height, baseline) never depends on it.
CellMetrics measureCellMetrics(double devicePixelRatio, double fontSize,
                               const std::optional<QByteArray>& fontData,
                               const TextMeasurer& measurer);
CellMetrics measureCellMetrics(double devicePixelRatio, double fontSize,
                               const std::optional<QByteArray>& fontData = std::nullopt);

} // namespace client::termview
