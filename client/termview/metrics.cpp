/*
 * Measures two sample strings in the terminal font, rounds them to a cell's geometry, and converts
 * between cells and logical pixels. measureCellMetrics settles the grid first, because every
 * decoration but the overline is then placed from the baseline. Decoration sizes follow in
 * dependency order: x-height feeds thickness, and thickness feeds position. The resulting
 * CellMetrics is a plain value that the conversion methods only read.
 */
#include "client/termview/metrics.h"

#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "client/termview/config.h"
#include "client/termview/fonts.h"

namespace client::termview {

QRectF CellMetrics::cellRangeRect(std::int64_t row, std::int64_t startCol,
                                  std::int64_t endCol) const {
  const double left = startCol * cellWidth;
  const double top = row * cellHeight;
  return QRectF(QPointF(left, top),
                QPointF(left + (endCol - startCol) * cellWidth, top + cellHeight));
}

QRectF CellMetrics::cellRect(vtbind::Position position) const {
  return cellRangeRect(position.row, position.col, position.col + 1);
}

// Floor, not a cast, keeps points left of or above the grid outside it: with 8 pixel cells, x = -3
// gives column -1, where truncation would give 0. Unmeasured metrics, with a zero cell size,
// answer 0 instead of dividing by zero.
vtbind::Position CellMetrics::cellAt(QPointF point) const {
  const auto row = cellHeight > 0 ? std::int64_t(std::floor(point.y() / cellHeight)) : 0;
  const auto col = cellWidth > 0 ? std::int64_t(std::floor(point.x() / cellWidth)) : 0;
  return {row, col};
}

// Covers the same eight fields that operator== compares, so equal metrics hash alike.
std::size_t CellMetrics::hash() const {
  std::size_t h = 0;
  for (double v : {cellWidth, cellHeight, baseline, underlinePosition, underlineThickness,
                   strikethroughPosition, strikethroughThickness, overlinePosition}) {
    h = hashCombine(h, std::hash<double>{}(v));
  }
  return h;
}

std::string CellMetrics::toString() const {
  return "CellMetrics(cellWidth: " + formatNumber(cellWidth) +
         ", cellHeight: " + formatNumber(cellHeight) + ", baseline: " + formatNumber(baseline) +
         ")";
}

LineMeasure QtTextMeasurer::measure(const QString& text, double fontSize) const {
  QFont font;
  QStringList families{QStringLiteral("JetBrains Mono")};
  for (const std::string& family : TerminalTheme::defaultFontFallback()) {
    families << QString::fromStdString(family);
  }
  font.setFamilies(families);
  font.setWeight(QFont::Weight(TerminalTheme::kFontWeight));
  // QFont has whole pixel sizes only; points at the layout's resolution keep fractions.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
  // fontSize is in logical pixels: 12 at 96 dpi becomes 9 points, which Qt turns back into 12
  // pixels.
  font.setPointSizeF(fontSize * 72.0 / dpi);
  font.setKerning(false);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  if (!line.isValid()) {
    return {};
  }
  return {line.naturalTextWidth(), line.height(), line.ascent()};
}

CellMetrics measureCellMetrics(double devicePixelRatio, double fontSize,
                               const std::optional<QByteArray>& fontData,
                               const TextMeasurer& measurer) {
  const double r = devicePixelRatio;
  const LineMeasure m = measurer.measure(QStringLiteral("M"), fontSize);
  const LineMeasure mgj = measurer.measure(QStringLiteral("Mgj"), fontSize);
  CellMetrics metrics;
  // Rounding happens in device pixels, so the ratio must be above zero: a width of 7.2 at ratio 2
  // is 14.4, raised to 15, giving 7.5. Rounding up keeps the measured advance inside the cell.
  metrics.cellWidth = std::ceil(m.width * r) / r;
  metrics.cellHeight = std::ceil(mgj.height * r) / r;
  // The height gained by rounding is split above and below the text: height 15.3 and ascent 12 at
  // ratio 2 give a 15.5 cell and a baseline of round(24.2) / 2 = 12.
  metrics.baseline = std::round((mgj.ascent + (metrics.cellHeight - mgj.height) / 2) * r) / r;

  const std::optional<FontTableMetrics> table =
      fontData ? parseFontTableMetrics(*fontData) : std::nullopt;
  const double scale = table ? fontSize / table->unitsPerEm : 0;
  // Converts one font-unit field to logical pixels. A missing field answers nullopt just as a
  // missing table does, so each decoration falls back separately.
  auto scaled = [&](std::optional<int> FontTableMetrics::*field) -> std::optional<double> {
    if (!table || !((*table).*field)) {
      return std::nullopt;
    }
    return *((*table).*field) * scale;
  };
  const double capHeight = scaled(&FontTableMetrics::capHeight).value_or(mgj.ascent * 0.75);
  const double xHeight = scaled(&FontTableMetrics::xHeight).value_or(capHeight * 0.75);
  const auto underlineThickness = scaled(&FontTableMetrics::underlineThickness);
  metrics.underlineThickness =
      std::max(1.0, std::ceil(underlineThickness.value_or(xHeight * 0.15)));
  const auto underlinePosition = scaled(&FontTableMetrics::underlinePosition);
  // Table positions count upwards from the baseline, hence the subtraction. The minimum keeps the
  // whole line inside the cell: baseline 12 and thickness 2 ask for 14, but a 15.5 cell allows
  // 13.5.
  metrics.underlinePosition =
      std::min(underlinePosition ? std::round(metrics.baseline - *underlinePosition)
                                 : std::round(metrics.baseline + metrics.underlineThickness),
               metrics.cellHeight - metrics.underlineThickness);
  const auto strikeoutSize = scaled(&FontTableMetrics::strikeoutSize);
  metrics.strikethroughThickness =
      strikeoutSize ? std::max(1.0, std::ceil(*strikeoutSize)) : metrics.underlineThickness;
  const auto strikeoutPosition = scaled(&FontTableMetrics::strikeoutPosition);
  // The fallback centres the line on half the x-height: baseline 12, x-height 6.75 and thickness 2
  // give round(7.625) = 8.
  metrics.strikethroughPosition =
      strikeoutPosition
          ? std::round(metrics.baseline - *strikeoutPosition)
          : std::round(metrics.baseline - (xHeight + metrics.strikethroughThickness) * 0.5);
  metrics.overlinePosition = 0;
  return metrics;
}

CellMetrics measureCellMetrics(double devicePixelRatio, double fontSize,
                               const std::optional<QByteArray>& fontData) {
  static const QtTextMeasurer measurer;
  return measureCellMetrics(devicePixelRatio, fontSize, fontData, measurer);
}

} // namespace client::termview
