// Every sprite glyph through the atlas at two cell sizes, composed the way a view draws them
// (source rectangle at the cell position plus bearings), into one PNG per size for a person to
// look at. Cells touch, so lines must join across them; the cell grid shows as two greys.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "client/termview/atlas.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

constexpr int kColumns = 32;
constexpr int kScale = 3;
// Each range starts a new row of the sheet.
constexpr char32_t kRangeStarts[] = {0x2500, 0x2580, 0x25E2,  0x2800,
                                     0xE0B0, 0xF5D0, 0x1FB00, 0x1CC1B};

AtlasConfig configFor(double width, double height) {
  AtlasConfig config;
  config.fontSize = height * 0.75;
  config.cellMetrics = GlyphMetrics{.cellWidth = width,
                                    .cellHeight = height,
                                    .baseline = height * 0.8,
                                    .underlinePosition = height * 0.85,
                                    .underlineThickness = 1};
  return config;
}

bool startsRange(char32_t codepoint) {
  return std::find(std::begin(kRangeStarts), std::end(kRangeStarts), codepoint) !=
         std::end(kRangeStarts);
}

class ContactSheet : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ContactSheet, DrawsEverySpriteAndWritesThePng) {
  const auto [w, h] = GetParam();
  Atlas atlas(configFor(w, h));
  const SpriteTable table = buildBuiltinSpriteRegistry();
  struct Placed {
    char32_t codepoint;
    AtlasEntry entry;
    int column, row;
  };
  std::vector<Placed> placed;
  int column = 0, row = -1;
  for (const auto& [codepoint, glyph] : table) {
    if (startsRange(codepoint) || column == kColumns) {
      ++row;
      column = 0;
    }
    auto entry = atlas.addCodepoint(codepoint);
    ASSERT_TRUE(entry.has_value()) << std::hex << static_cast<unsigned>(codepoint);
    EXPECT_EQ(entry->lane, AtlasEntryLane::sprite);
    placed.push_back({codepoint, *entry, column++, row});
  }
  atlas.ensureImage();
  const QImage& sprites = atlas.spriteImage();

  QImage sheet(kColumns * w, (row + 1) * h, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(Qt::black);
  {
    QPainter painter(&sheet);
    for (int r = 0; r <= row; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        painter.fillRect(c * w, r * h, w, h,
                         (r + c) % 2 == 0 ? QColor(40, 40, 48) : QColor(64, 64, 76));
      }
    }
    for (const Placed& p : placed) {
      const QRectF source(p.entry.left, p.entry.top, p.entry.width(), p.entry.height());
      painter.drawImage(QPointF(p.column * w + p.entry.bearingX, p.row * h + p.entry.bearingY),
                        sprites, source);
    }
  }
  // Apart from the two blanks, every glyph leaves something in its own cell of the texture.
  for (const Placed& p : placed) {
    const QImage own = sprites.copy(QRect(static_cast<int>(p.entry.left - p.entry.bearingX),
                                          static_cast<int>(p.entry.top - p.entry.bearingY), w, h));
    bool drawn = false;
    for (int y = 0; y < own.height() && !drawn; ++y) {
      for (int x = 0; x < own.width() && !drawn; ++x) {
        drawn = qAlpha(own.pixel(x, y)) > 0;
      }
    }
    const bool blank = p.codepoint == 0x2800 || p.codepoint == 0x1FB93;
    EXPECT_EQ(drawn, !blank) << std::hex << static_cast<unsigned>(p.codepoint);
  }
  QDir().mkpath(VARO_CONTACT_SHEET_DIR);
  const QString path = QStringLiteral(VARO_CONTACT_SHEET_DIR "/sprites_%1x%2.png").arg(w).arg(h);
  const QImage large =
      sheet.scaled(sheet.size() * kScale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  ASSERT_TRUE(large.save(path)) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(CellSizes, ContactSheet,
                         ::testing::Values(std::pair{9, 18}, std::pair{16, 32}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

} // namespace
} // namespace client::termview
