// Cell metrics from exact layout numbers, decorations from font tables, the grid arithmetic, and
// one measurement through Qt's text layout with the installed terminal font.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "client/termview/fonts.h"
#include "client/termview/metrics.h"
#include "client/termview/test/gui_app.h"

namespace client::termview {
namespace {

class FixedMeasurer final : public TextMeasurer {
public:
  FixedMeasurer(LineMeasure m, LineMeasure mgj) : m_(m), mgj_(mgj) {}
  [[nodiscard]] LineMeasure measure(const QString& text, double) const override {
    return text == "M" ? m_ : mgj_;
  }

private:
  LineMeasure m_;
  LineMeasure mgj_;
};

// head (1000 units per em), hhea and a post table with the given underline.
QByteArray fontWithUnderline(std::int16_t position, std::int16_t thickness) {
  QByteArray data(12 + 16 * 3, '\0');
  data[5] = 3;
  auto put16 = [&](int at, std::uint16_t v) {
    data[at] = char(v >> 8);
    data[at + 1] = char(v & 0xff);
  };
  const std::array<std::pair<const char*, int>, 3> tables = {
      {{"head", 54}, {"hhea", 36}, {"post", 32}}};
  int offset = data.size();
  for (int i = 0; i < 3; ++i) {
    data.replace(12 + 16 * i, 4, tables[i].first);
    put16(12 + 16 * i + 10, std::uint16_t(offset));
    put16(12 + 16 * i + 14, std::uint16_t(tables[i].second));
    offset += tables[i].second;
  }
  const int headAt = data.size();
  data.append(QByteArray(54 + 36 + 32, '\0'));
  put16(headAt + 18, 1000);
  put16(headAt + 54 + 36 + 8, std::uint16_t(position));
  put16(headAt + 54 + 36 + 10, std::uint16_t(thickness));
  return data;
}

struct MetricsCase {
  const char* name;
  double ratio;
  double fontSize;
  LineMeasure m;
  LineMeasure mgj;
  std::optional<QByteArray> font;
  CellMetrics expected;
};

TEST(CellMetricsTest, MeasuredNumbersSnapAndPlaceTheDecorations) {
  const std::vector<MetricsCase> cases = {
      // ceil(8.3 * 2) = 17 device pixels; ceil(17.2 * 2) = 35; (13.6 + 0.15) * 2 = 27.5 -> 28.
      // The underline at 14 + 2 is limited to 17.5 - 2, half a logical pixel.
      {"ratio 2",
       2,
       12,
       {8.3, 10, 8},
       {8.3, 17.2, 13.6},
       std::nullopt,
       {8.5, 17.5, 14, 15.5, 2, 9, 2, 0}},
      // 13.6 + 0.4 = 14; x-height 0.75 * 0.75 * 13.6 = 7.65: thickness ceil(1.1475) = 2.
      {"ratio 1",
       1,
       12,
       {7.2, 10, 8},
       {7.2, 17.2, 13.6},
       std::nullopt,
       {8, 18, 14, 16, 2, 9, 2, 0}},
      // Baseline 12: cap height 9, x-height 6.75, thickness ceil(1.0125) = 2, strikethrough at
      // round(12 - 4.375) = 8.
      {"fallback formulas",
       1,
       12,
       {7, 16, 12},
       {7, 16, 12},
       std::nullopt,
       {7, 16, 12, 14, 2, 8, 2, 0}},
      // post -100/50 at 1000 units per em, size 14: thickness ceil(0.7) = 1, position
      // round(14 + 1.4) = 15; strikethrough round(14 - (0.75 * 0.75 * 14 + 1) / 2) = 10.
      {"post table",
       1,
       14,
       {8, 18, 14},
       {8, 18, 14},
       fontWithUnderline(-100, 50),
       {8, 18, 14, 15, 1, 10, 1, 0}},
      // The underline is kept inside the cell: 18 - 1.
      {"underline limited by the cell",
       1,
       14,
       {8, 18, 14},
       {8, 18, 14},
       fontWithUnderline(-1000, 50),
       {8, 18, 14, 17, 1, 10, 1, 0}},
      // Position 0 with a thickness: the underline sits on the baseline.
      {"underline on the baseline",
       1,
       14,
       {8, 18, 14},
       {8, 18, 14},
       fontWithUnderline(0, 50),
       {8, 18, 14, 14, 1, 10, 1, 0}},
      {"unparsable data takes the fallbacks",
       1,
       12,
       {7, 16, 12},
       {7, 16, 12},
       QByteArray("not a font"),
       {7, 16, 12, 14, 2, 8, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FixedMeasurer measurer(c.m, c.mgj);
    const CellMetrics got = measureCellMetrics(c.ratio, c.fontSize, c.font, measurer);
    EXPECT_EQ(got, c.expected) << got.toString() << " underline " << got.underlinePosition << "/"
                               << got.underlineThickness << " strike " << got.strikethroughPosition
                               << "/" << got.strikethroughThickness;
  }
}

TEST(CellMetricsTest, GridArithmetic) {
  const CellMetrics m{8, 17, 13, 15, 1, 8, 1, 0};
  EXPECT_EQ(m.cellAt({-1, -1}), (vtbind::Position{-1, -1}));
  EXPECT_EQ(m.cellAt({16, 34}), (vtbind::Position{2, 2}));
  EXPECT_EQ(m.cellAt({8000, 17000}), (vtbind::Position{1000, 1000}));
  EXPECT_EQ((CellMetrics{0, 17}.cellAt({50, 20})), (vtbind::Position{1, 0}));
  EXPECT_EQ(m.cellRangeRect(2, 3, 3), QRectF(24, 34, 0, 17));
  EXPECT_EQ(m.cellRangeRect(1, 2, 5), QRectF(16, 17, 24, 17));
  EXPECT_EQ(m.cellRect({1, 2}), QRectF(16, 17, 8, 17));
  EXPECT_EQ((CellMetrics{8.5, 17.5, 14}.toString()),
            "CellMetrics(cellWidth: 8.5, cellHeight: 17.5, baseline: 14.0)");
  EXPECT_EQ(m, (CellMetrics{8, 17, 13, 15, 1, 8, 1, 0}));
  EXPECT_EQ(m.hash(), (CellMetrics{8, 17, 13, 15, 1, 8, 1, 0}.hash()));
  EXPECT_NE(m, (CellMetrics{8, 17, 13, 15, 1, 8, 2, 0}));
}

// JetBrains Mono's advance is 600 units per em: 7.2 pixels at size 12.
TEST(CellMetricsTest, QtLaysOutTheInstalledTerminalFont) {
  const QtTextMeasurer measurer;
  const LineMeasure m = measurer.measure("M", 12);
  EXPECT_NEAR(m.width, 7.2, 0.05);
  const CellMetrics withoutData = measureCellMetrics(1, 12);
  EXPECT_EQ(withoutData.cellWidth, 8);
  EXPECT_GT(withoutData.cellHeight, withoutData.baseline);
  const auto data = trySystemFonts(systemFontDirs(), "JetBrains Mono");
  ASSERT_TRUE(data.has_value());
  const CellMetrics withData = measureCellMetrics(1, 12, data);
  EXPECT_EQ(withData.cellWidth, withoutData.cellWidth);
  EXPECT_EQ(withData.cellHeight, withoutData.cellHeight);
  EXPECT_EQ(withData.baseline, withoutData.baseline);
  EXPECT_EQ(measureCellMetrics(2, 12).cellWidth, 7.5); // ceil(14.4) = 15 device pixels
}

} // namespace
} // namespace client::termview
