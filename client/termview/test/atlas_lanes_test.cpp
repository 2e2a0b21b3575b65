#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "client/termview/atlas.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

using vtbind::SgrUnderline;

// cellWidth x 2 device pixels wide, 32 high, font size 26 device pixels.
AtlasConfig laneConfig(double cellWidth = 8, double fontSize = 13) {
  AtlasConfig config;
  config.fontSize = fontSize;
  config.cellMetrics = GlyphMetrics{.cellWidth = cellWidth,
                                    .cellHeight = 16,
                                    .baseline = 12.5,
                                    .underlinePosition = 14,
                                    .underlineThickness = 1};
  config.devicePixelRatio = 2;
  return config;
}

// Both pixel ratios, and a cell whose wide glyphs are centred on half a pixel.
std::vector<std::pair<const char*, AtlasConfig>> ratioConfigs() {
  AtlasConfig ratioOne = laneConfig(9, 14);
  ratioOne.devicePixelRatio = 1;
  return {{"ratio 2", laneConfig()},
          {"ratio 1", ratioOne},
          {"centred on half a pixel", laneConfig(8.25)}};
}

// Columns of the entry's rectangle that hold any coverage, as '#' and '.'.
std::string coveredColumns(const QImage& image, const AtlasEntry& entry) {
  std::string s;
  for (int x = static_cast<int>(entry.left); x < static_cast<int>(entry.right); ++x) {
    bool any = false;
    for (int y = static_cast<int>(entry.top); y < static_cast<int>(entry.bottom); ++y) {
      any = any || qAlpha(image.pixel(x, y)) > 0;
    }
    s += any ? '#' : '.';
  }
  return s;
}

std::string tileRow(const QImage& image, const AtlasEntry& entry, int y) {
  std::string s;
  for (int x = static_cast<int>(entry.left); x < static_cast<int>(entry.right); ++x) {
    s += qAlpha(image.pixel(x, static_cast<int>(entry.top) + y)) > 0 ? '#' : '.';
  }
  return s;
}

TEST(TextLane, ItalicGlyphsGetExtraWidthToTheRight) {
  Atlas atlas(laneConfig());
  EXPECT_EQ(atlas.textLane().italicExtra(), 4) << "ceil(26 x 0.15)";
  auto italic = atlas.addCodepoint(U'f', false, true);
  ASSERT_TRUE(italic.has_value());
  EXPECT_EQ(italic->width(), 20);
  EXPECT_EQ(italic->bearingX, 0);
  Atlas tiny(laneConfig(8, 2));
  EXPECT_EQ(tiny.textLane().italicExtra(), 1) << "at least one pixel";
}

TEST(TextLane, WideGlyphsAreCentredAndNarrowOnesSqueezedIntoTheirCell) {
  Atlas atlas(laneConfig());
  auto wide = atlas.add(TextKey{false, false, QStringLiteral("i")}, false, 2);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->width(), 32);
  EXPECT_EQ(wide->bearingX, 0) << "no margin for a wide cell";
  auto squeezed = atlas.addCodepoint(0x6F22);
  ASSERT_TRUE(squeezed.has_value());
  EXPECT_EQ(squeezed->width(), 20);
  atlas.ensureImage();
  const std::string wideColumns = coveredColumns(atlas.textImage(), *wide);
  const std::size_t first = wideColumns.find('#');
  const std::size_t last = wideColumns.rfind('#');
  ASSERT_NE(first, std::string::npos);
  EXPECT_NEAR(static_cast<double>(first), 31.0 - static_cast<double>(last), 2.0) << wideColumns;
  // The CJK glyph, about 26 pixels wide, is drawn within its 16-pixel cell (2 to 18).
  const std::string narrowColumns = coveredColumns(atlas.textImage(), *squeezed);
  EXPECT_EQ(narrowColumns.substr(0, 2), "..") << narrowColumns;
  EXPECT_EQ(narrowColumns.substr(18), "..") << narrowColumns;
  EXPECT_NE(narrowColumns.substr(2, 16).find('#'), std::string::npos);
}

// Pixels covered in the marked entry that the plain letter leaves empty, left and right of the
// middle of the letter's ink, with the plain letter laid over the marked entry where it matches
// best (the entries' boxes differ).
struct Added {
  int left = 0;
  int right = 0;
};
Added addedPixels(const QImage& image, const AtlasEntry& plain, const AtlasEntry& marked) {
  auto ink = [&](const AtlasEntry& e) {
    std::vector<QPoint> points;
    for (int y = static_cast<int>(e.top); y < static_cast<int>(e.bottom); ++y) {
      for (int x = static_cast<int>(e.left); x < static_cast<int>(e.right); ++x) {
        if (qAlpha(image.pixel(x, y)) > 0) {
          points.emplace_back(x - static_cast<int>(e.left), y - static_cast<int>(e.top));
        }
      }
    }
    return points;
  };
  const auto letter = ink(plain);
  const auto all = ink(marked);
  const std::set<std::pair<int, int>> covered = [&] {
    std::set<std::pair<int, int>> s;
    for (const QPoint& p : all) {
      s.emplace(p.x(), p.y());
    }
    return s;
  }();
  QPoint best;
  std::size_t bestOverlap = 0;
  for (int dy = -24; dy <= 24; ++dy) {
    for (int dx = -16; dx <= 16; ++dx) {
      const auto overlap =
          static_cast<std::size_t>(std::ranges::count_if(letter, [&](const QPoint& p) {
            return covered.contains({p.x() + dx, p.y() + dy});
          }));
      if (overlap > bestOverlap) {
        bestOverlap = overlap;
        best = QPoint(dx, dy);
      }
    }
  }
  std::set<std::pair<int, int>> shifted;
  int first = std::numeric_limits<int>::max();
  int last = std::numeric_limits<int>::min();
  for (const QPoint& p : letter) {
    shifted.emplace(p.x() + best.x(), p.y() + best.y());
    first = std::min(first, p.x() + best.x());
    last = std::max(last, p.x() + best.x());
  }
  const int middle = (first + last) / 2;
  Added added;
  for (const QPoint& p : all) {
    if (!shifted.contains({p.x(), p.y()})) {
      (p.x() <= middle ? added.left : added.right) += 1;
    }
  }
  return added;
}

// A letter with a combining mark keeps the letter's size in its one cell and shows the mark on
// it, whether the mark comes from the terminal's font or from a fallback font (the short stroke
// and the hook below, the double breve, the macron-acute, the enclosing circle, the voiced sound
// mark that only the CJK font has). A mark over the whole letter shows on both of its sides.
TEST(TextLane, ALetterWithAFallbackFontsMarkKeepsItsSizeAndShowsTheMark) {
  struct Case {
    QString mark;
    bool bothSides;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("\u0301"), false}, {QStringLiteral("\u0335"), true},
      {QStringLiteral("\u0321"), false}, {QStringLiteral("\u0335\u0321"), true},
      {QStringLiteral("\u0361"), false}, {QStringLiteral("\u1DC4"), false},
      {QStringLiteral("\u20DD"), true},  {QStringLiteral("\u0301\u0361"), false},
      {QStringLiteral("\u3099"), false},
  };
  for (const QString& letter : {QStringLiteral("a"), QStringLiteral("Z")}) {
    Atlas atlas(laneConfig());
    auto plain = atlas.add(TextKey{false, false, letter}, false, 1);
    ASSERT_TRUE(plain.has_value());
    for (const auto& [mark, bothSides] : cases) {
      SCOPED_TRACE((letter + mark).toStdString());
      auto marked = atlas.add(TextKey{false, false, letter + mark}, false, 1);
      ASSERT_TRUE(marked.has_value());
      atlas.ensureImage();
      const std::string plainColumns = coveredColumns(atlas.textImage(), *plain);
      const std::string markedColumns = coveredColumns(atlas.textImage(), *marked);
      EXPECT_GE(std::ranges::count(markedColumns, '#'), std::ranges::count(plainColumns, '#'))
          << plainColumns << " " << markedColumns;
      const Added added = addedPixels(atlas.textImage(), *plain, *marked);
      if (getenv("DUMP")) {
        printf("%s %d %d\n", (letter + mark).toUtf8().data(), added.left, added.right);
        for (int y = 0; y < static_cast<int>(marked->height()); ++y) {
          printf("%s   %s\n", tileRow(atlas.textImage(), *plain, y).c_str(),
                 tileRow(atlas.textImage(), *marked, y).c_str());
        }
      }
      EXPECT_GE(added.left + added.right, 6) << "the mark is drawn";
      if (bothSides) {
        EXPECT_GE(added.left, 2) << "left of the letter's middle";
        EXPECT_GE(added.right, 2) << "right of the letter's middle";
      }
    }
  }
}

// Text glyphs in bytes of coverage are the alpha of the same glyphs in 32-bit pixels, to the bit:
// plain, bold, italic, wide and squeezed, across the copies that grow the texture.
TEST(TextLane, CoverageInBytesIsTheAlphaOf32BitGlyphs) {
  TextLane bytes;
  TextLane argb(QImage::Format_ARGB32_Premultiplied);
  for (TextLane* lane : {&bytes, &argb}) {
    lane->configure(laneConfig());
    for (int i = 0; i < 400; ++i) {
      const QString text = QString(QChar(i < 95 ? 0x21 + i : 0x4E00 + i * 7));
      ASSERT_TRUE(lane->rasterizeText(text, i % 3 == 1, i % 5 == 2, i < 95 ? 1 : 1 + i % 2, 2));
      if (i % 100 == 99) {
        lane->ensureImage(); // drawn in steps, so later glyphs land on a grown copy
      }
    }
    lane->ensureImage();
  }
  ASSERT_EQ(bytes.image().format(), QImage::Format_Alpha8);
  ASSERT_EQ(bytes.image().size(), argb.image().size());
  int covered = 0;
  for (int y = 0; y < bytes.image().height(); ++y) {
    const uchar* coverage = bytes.image().constScanLine(y);
    for (int x = 0; x < bytes.image().width(); ++x) {
      ASSERT_EQ(coverage[x], qAlpha(argb.image().pixel(x, y))) << x << "," << y;
      covered += coverage[x] != 0 ? 1 : 0;
    }
  }
  EXPECT_GT(covered, 10000);
}

// A lone code point of a font a layout already took for its script is drawn from that font
// without a layout of its own (its rendering copied in where it lands on a whole pixel); its
// pixels, box and bearing are those a layout of it gives, for the list's first font and for
// fallback fonts, plain, bold, italic, wide and squeezed, at both pixel ratios and in a cell
// whose wide glyphs are centred on half a pixel.
TEST(TextLane, ALoneGlyphOfAKnownFontDrawsWhatItsLayoutDraws) {
  const auto configs = ratioConfigs();
  struct Case {
    const char* name;
    char32_t primer;
    char32_t glyph;
    int span;
  };
  const Case cases[] = {
      {"latin", U'a', U'g', 1},
      {"latin, too wide for the cell", U'a', U'W', 1},
      {"greek", U'\u03B1', U'\u03A9', 1},
      {"cyrillic", U'\u0416', U'\u044F', 1},
      {"han", U'\u4E2D', U'\u6587', 2},
      {"han in one cell", U'\u4E2D', U'\u5B57', 1},
      {"hiragana", U'\u3042', U'\u3093', 2},
      {"hangul", U'\uD55C', U'\uAE00', 2},
  };
  auto glyphPixels = [](TextLane& lane, char32_t point, bool bold, bool italic, int span) {
    auto entry = lane.rasterizeText(QString::fromUcs4(&point, 1), bold, italic, span, 2);
    EXPECT_TRUE(entry.has_value());
    lane.ensureImage();
    const QRect box(static_cast<int>(entry->left), static_cast<int>(entry->top),
                    static_cast<int>(entry->width()), static_cast<int>(entry->height()));
    return std::pair(lane.image().copy(box), std::pair(entry->bearingX, entry->bearingY));
  };
  for (const auto& [configName, config] : configs) {
    for (const auto& c : cases) {
      for (const auto& [bold, italic] : {std::pair(false, false), {true, false}, {false, true}}) {
        SCOPED_TRACE(std::string(configName) + ", " + c.name + (bold ? " bold" : "") +
                     (italic ? " italic" : ""));
        TextLane laidOut;
        laidOut.configure(config);
        const auto want = glyphPixels(laidOut, c.glyph, bold, italic, c.span);
        TextLane known;
        known.configure(config);
        glyphPixels(known, c.primer, bold, italic, c.span);
        const auto got = glyphPixels(known, c.glyph, bold, italic, c.span);
        EXPECT_EQ(got.second, want.second);
        EXPECT_TRUE(got.first == want.first);
      }
    }
  }
}

// A frame's lone glyphs rendered on worker threads, each with its own copy of the fonts, draw the
// lane that the painting thread draws alone, to the bit, with the same entries narrowed the same
// way: the list's first font and fallback fonts, plain and bold, wide, squeezed into one cell
// (laid out after all) and italic (laid out), in coverage bytes and in 32-bit pixels (drawn from
// the glyph by the painter), at both pixel ratios and in a cell whose wide glyphs are centred on
// half a pixel.
TEST(TextLane, GlyphsRenderedOnWorkersDrawWhatThePaintingThreadDrawsAlone) {
  const auto configs = ratioConfigs();
  struct Script {
    char32_t first;
    char32_t step;
    int span;
  };
  const Script scripts[] = {
      {0x4E00, 37, 2}, {0xAC00, 101, 2}, {0x3041, 1, 2},  {U'a', 1, 1},
      {0x0391, 1, 1},  {0x0410, 1, 1},   {0x4E01, 41, 1},
  };
  GlyphWorkers workers(3, 1, GlyphWorkers::Caller::waits);
  auto draw = [&](const AtlasConfig& config, QImage::Format format, GlyphWorkers* pool) {
    TextLane lane(format);
    lane.configure(config);
    lane.setWorkers(pool);
    // Each script's font found by a layout first, as a frame's first glyph of it is.
    for (const Script& script : scripts) {
      for (const bool bold : {false, true}) {
        EXPECT_TRUE(
            lane.rasterizeText(QString::fromUcs4(&script.first, 1), bold, false, script.span, 2));
      }
    }
    lane.ensureImage();
    std::vector<std::optional<AtlasEntry>> entries;
    for (int i = 0; i < 280; ++i) {
      const Script& script = scripts[static_cast<std::size_t>(i) % std::size(scripts)];
      const char32_t point = script.first + script.step * static_cast<char32_t>(1 + i / 7);
      auto entry = lane.rasterizeText(QString::fromUcs4(&point, 1), i % 3 == 1, i % 11 == 5,
                                      script.span, script.span == 1 ? 2 : 0);
      entries.push_back(entry ? std::optional(*entry) : std::nullopt);
    }
    auto narrowed = lane.paintNarrowed();
    return std::tuple(entries, narrowed, lane.image());
  };
  for (const auto& [configName, config] : configs) {
    for (const QImage::Format format :
         {QImage::Format_Alpha8, QImage::Format_ARGB32_Premultiplied}) {
      SCOPED_TRACE(std::string(configName) +
                   (format == QImage::Format_Alpha8 ? ", bytes" : ", 32-bit"));
      const std::size_t before = workers.renderedByWorkers();
      const auto [aloneEntries, aloneNarrowed, aloneImage] = draw(config, format, nullptr);
      const auto [entries, narrowed, image] = draw(config, format, &workers);
      EXPECT_GT(workers.renderedByWorkers(), before);
      EXPECT_EQ(entries, aloneEntries);
      EXPECT_EQ(narrowed, aloneNarrowed);
      EXPECT_TRUE(image == aloneImage);
    }
  }
}

TEST(SpriteLane, KeepsAMarginAndAGutterAroundEachSprite) {
  Atlas atlas(laneConfig());
  EXPECT_EQ(atlas.spriteLane().sourcePadding(16, 32), 3) << "thickness 2";
  auto first = atlas.addCodepoint(0x2588);
  auto second = atlas.addCodepoint(0x2588, false, false, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->width(), 22);
  EXPECT_EQ(first->height(), 38);
  EXPECT_EQ(first->bearingX, -3);
  EXPECT_EQ(first->bearingY, -3);
  EXPECT_EQ(second->width(), 32 + 2 * 6) << "two cells, thickness 4, margin 6";
  // The allocation was (w + 8) x (h + 8); the next begins one gutter pixel after it.
  EXPECT_EQ(second->left - 1, first->right + 1 + 1);
  atlas.ensureImage();
  const QImage& image = atlas.spriteImage();
  // The full block covers the cell box; the margin stays clear and the frame repeats the
  // source's border pixels.
  const int cellLeft = static_cast<int>(first->left) + 3;
  const int cellTop = static_cast<int>(first->top) + 3;
  EXPECT_EQ(qAlpha(image.pixel(cellLeft, cellTop)), 255);
  EXPECT_EQ(qAlpha(image.pixel(cellLeft + 15, cellTop + 31)), 255);
  EXPECT_EQ(qAlpha(image.pixel(cellLeft - 1, cellTop)), 0);
  EXPECT_EQ(qAlpha(image.pixel(cellLeft + 16, cellTop)), 0);
  const int frameLeft = static_cast<int>(first->left) - 1;
  EXPECT_EQ(qAlpha(image.pixel(frameLeft, cellTop)), 0);
  // A disc centred on the top edge reaches past the margin: the frame row above the source
  // repeats the source's top row (over what the disc itself drew there).
  auto disc = atlas.addCodepoint(0x1FBE8);
  ASSERT_TRUE(disc.has_value());
  atlas.ensureImage();
  const QImage& sprites = atlas.spriteImage();
  const int top = static_cast<int>(disc->top);
  int covered = 0;
  for (int x = static_cast<int>(disc->left); x < disc->right; ++x) {
    EXPECT_GE(qAlpha(sprites.pixel(x, top - 1)), qAlpha(sprites.pixel(x, top))) << x;
    covered += qAlpha(sprites.pixel(x, top)) > 0 ? 1 : 0;
  }
  EXPECT_GT(covered, 0);
}

// Emoji that text fonts also cover (warning sign, check mark, heart, hot beverage) are drawn
// by the installed colour font, not in a text font's monochrome.
TEST(EmojiLane, DrawsInColourAtTheCellOrigin) {
  Atlas atlas(laneConfig());
  for (const QString& text : {QStringLiteral("\U0001F600"), QStringLiteral("\u26A0\uFE0F"),
                              QStringLiteral("\u2714\uFE0F"), QStringLiteral("\u26A1"),
                              QStringLiteral("\u2764\uFE0F"), QStringLiteral("\u2615")}) {
    SCOPED_TRACE(text.toStdString());
    auto emoji = atlas.add(TextKey{false, false, text}, true, 2);
    ASSERT_TRUE(emoji.has_value());
    EXPECT_EQ(emoji->lane, AtlasEntryLane::emoji);
    EXPECT_EQ(emoji->width(), 32);
    EXPECT_EQ(emoji->height(), 32);
    atlas.ensureImage();
    const QImage& image = atlas.emojiImage();
    bool coloured = false;
    for (int y = static_cast<int>(emoji->top); y < emoji->bottom && !coloured; ++y) {
      for (int x = static_cast<int>(emoji->left); x < emoji->right && !coloured; ++x) {
        const QRgb p = image.pixel(x, y);
        coloured = qAlpha(p) == 255 && (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p));
      }
    }
    EXPECT_TRUE(coloured) << "a colour emoji font draws in colour";
  }
}

// The installed colour font is the emoji family wherever the lists name it, and the other emoji
// families come before the text families in its fallback.
TEST(EmojiLane, FindsTheEmojiFamilyAndItsFallbacks) {
  const AtlasConfig config = laneConfig();
  EXPECT_EQ(emojiFontFamilyFor(config), QStringLiteral("Noto Color Emoji"));
  EXPECT_EQ(emojiFallbackFor(config, QStringLiteral("Noto Color Emoji")),
            (QStringList{"Apple Color Emoji", "Noto Emoji", "Segoe UI Emoji", "JetBrains Mono",
                         "Menlo", "Consolas", "Ubuntu Mono", "DejaVu Sans Mono", "Courier New"}));
  AtlasConfig plain = config;
  plain.fontFamilyFallback = {QStringLiteral("DejaVu Sans Mono")};
  EXPECT_FALSE(emojiFontFamilyFor(plain).has_value());
  AtlasConfig missingOnly = config;
  missingOnly.fontFamilyFallback = {QStringLiteral("DejaVu Sans Mono"),
                                    QStringLiteral("Segoe UI Emoji")};
  EXPECT_EQ(emojiFontFamilyFor(missingOnly), QStringLiteral("Segoe UI Emoji"));
  AtlasConfig emojiFirst = config;
  emojiFirst.fontFamily = QStringLiteral("Noto Color Emoji");
  emojiFirst.fontFamilyFallback = {QStringLiteral("Apple Color Emoji")};
  EXPECT_EQ(emojiFontFamilyFor(emojiFirst), QStringLiteral("Noto Color Emoji"));
}

TEST(DecorationLane, UnderlineShapesInATenPixelTile) {
  // 10 x 32 device pixels plus a quarter cell (8) below; thickness 2; position 28.
  Atlas atlas(laneConfig(5));
  const DecorationLane& lane = atlas.decorationLane();
  EXPECT_EQ(lane.thicknessPx(), 2);
  EXPECT_EQ(lane.extraHeightPx(), 8);
  auto dashed = atlas.addDecoration(SgrUnderline::dashed);
  auto dotted = atlas.addDecoration(SgrUnderline::dotted);
  auto single = atlas.addDecoration(SgrUnderline::single);
  ASSERT_TRUE(dashed && dotted && single);
  EXPECT_EQ(dashed->width(), 10);
  EXPECT_EQ(dashed->height(), 40);
  const QImage& image = atlas.decorationImage();
  // D = 4, N = 3: dashes 0..4 and 8..12, the second cut at the tile's edge.
  EXPECT_EQ(tileRow(image, *dashed, 28), "####....##");
  EXPECT_EQ(tileRow(image, *dashed, 27), "..........");
  // Radius 1.414, two dots centred at 2.5 and 7.5 on y = 29.
  EXPECT_GT(
      qAlpha(image.pixel(static_cast<int>(dotted->left) + 2, static_cast<int>(dotted->top) + 29)),
      128);
  EXPECT_GT(
      qAlpha(image.pixel(static_cast<int>(dotted->left) + 7, static_cast<int>(dotted->top) + 29)),
      128);
  EXPECT_EQ(
      qAlpha(image.pixel(static_cast<int>(dotted->left) + 5, static_cast<int>(dotted->top) + 29)),
      0);
  EXPECT_EQ(tileRow(image, *single, 28), "##########");
  EXPECT_EQ(tileRow(image, *single, 29), "##########");
  EXPECT_EQ(tileRow(image, *single, 30), "..........");
}

TEST(DecorationLane, DoubleUnderlineAboveItsThicknessStartsAtTheTileTop) {
  AtlasConfig config = laneConfig(5);
  config.cellMetrics.underlinePosition = 0.5; // P = 1, below t = 2
  Atlas atlas(config);
  auto tile = atlas.addDecoration(SgrUnderline::double_);
  ASSERT_TRUE(tile.has_value());
  const QImage& image = atlas.decorationImage();
  EXPECT_EQ(tileRow(image, *tile, 0), "##########");
  EXPECT_EQ(tileRow(image, *tile, 2), "..........");
  EXPECT_EQ(tileRow(image, *tile, 3), "##########");
}

TEST(DecorationLane, CurlyUnderlineMeetsItsNeighboursAtTheLowPoint) {
  Atlas atlas(laneConfig(5));
  auto tile = atlas.addDecoration(SgrUnderline::curly);
  ASSERT_TRUE(tile.has_value());
  const QImage& image = atlas.decorationImage();
  auto column = [&](int x) {
    std::string s;
    for (int y = 0; y < 40; ++y) {
      s += qAlpha(image.pixel(static_cast<int>(tile->left) + x, static_cast<int>(tile->top) + y)) >
                   64
               ? '#'
               : '.';
    }
    return s;
  };
  // Both edges carry the same low point; the middle is higher.
  EXPECT_EQ(column(0), column(9));
  EXPECT_LT(column(5).find('#'), column(0).find('#'));
}

} // namespace
} // namespace client::termview
