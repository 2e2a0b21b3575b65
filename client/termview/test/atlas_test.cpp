/*
 * Exercises the glyph atlas layer by layer: a shelf packer that hands out rectangles in a growing
 * texture, the atlas that routes a character to its text, sprite or decoration lane, and a cache
 * that shares atlases by reference count. A lookup reserves a rectangle and returns its entry;
 * ensureImage() then paints what is waiting, so the tests read pixels after that call unless the
 * glyph was seeded at construction. An entry taken before painting can be larger than one taken
 * after it, which is why the helpers compare glyphs by where their bearings place them. Right and
 * bottom edges are exclusive.
 */
#include <set>

#include <gtest/gtest.h>

#include "client/termview/atlas.h"
#include "client/termview/painter_stack.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

// 8 x 16 logical pixels at ratio 2: 16 x 32 device pixels, font size 26 device pixels.
AtlasConfig testConfig(double devicePixelRatio = 2) {
  AtlasConfig config;
  config.fontSize = 13;
  config.cellMetrics = GlyphMetrics{.cellWidth = 8,
                                    .cellHeight = 16,
                                    .baseline = 12.5,
                                    .underlinePosition = 14,
                                    .underlineThickness = 1};
  config.devicePixelRatio = devicePixelRatio;
  return config;
}

// Stops at the first pixel that is not fully transparent. An entry of zero width or height gives
// false.
bool anyCoverage(const QImage& image, const AtlasEntry& entry) {
  for (int y = static_cast<int>(entry.top); y < static_cast<int>(entry.bottom); ++y) {
    for (int x = static_cast<int>(entry.left); x < static_cast<int>(entry.right); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) {
        return true;
      }
    }
  }
  return false;
}

QImage pixelsOf(const QImage& image, const AtlasEntry& entry) {
  return image.copy(QRect(static_cast<int>(entry.left), static_cast<int>(entry.top),
                          static_cast<int>(entry.width()), static_cast<int>(entry.height())));
}

// The entry's pixels where its bearings put them, in a canvas around a cell of `cell` pixels.
QImage placedPixels(const QImage& image, const AtlasEntry& entry, QSize cell) {
  // Leaves room for negative bearings: a glyph drawn at (-2, -2) from its cell lands at (6, 6) of
  // the canvas instead of being clipped.
  constexpr int kMargin = 8;
  QImage canvas(cell + QSize(2 * kMargin, 2 * kMargin), QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  // Source mode copies the alpha as it is. Two entries that crop the same glyph differently
  // therefore give equal canvases, as long as what the narrower one leaves out is transparent.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(QPoint(kMargin + static_cast<int>(entry.bearingX),
                           kMargin + static_cast<int>(entry.bearingY)),
                    pixelsOf(image, entry).convertToFormat(QImage::Format_ARGB32_Premultiplied));
  return canvas;
}

TEST(AtlasTexture, PacksShelvesWithAOnePixelGutter) {
  AtlasTexture texture;
  std::vector<AtlasEntry> entries;
  for (int i = 0; i < 24; ++i) {
    // allocate() takes the height before the width, so these are 10 wide and 12 high, except the
    // fourth, which is 14 high and sets the height of the shelf.
    auto entry = texture.allocate(AtlasEntryLane::text, 0, 0, i == 3 ? 14 : 12, 10);
    ASSERT_TRUE(entry.has_value());
    entries.push_back(*entry);
  }
  for (int i = 0; i < 23; ++i) {
    // Each entry advances by its width of 10 plus the gutter of 1. The 23rd spans 242 to 252; a
    // 24th would span 253 to 263, past the starting width of 256, so it opens a new shelf.
    EXPECT_EQ(entries[i].left, 11.0 * i);
    EXPECT_EQ(entries[i].top, 0);
  }
  EXPECT_EQ(entries[22].left, 242);
  EXPECT_EQ(entries[23].left, 0);
  EXPECT_EQ(entries[23].top, 15) << "tallest of the first shelf plus one";
  EXPECT_EQ(entries[23].right, 10);
  EXPECT_EQ(entries[23].bottom, 27);
}

TEST(AtlasTexture, GrowsOneSideAtATimeUpToTheCap) {
  AtlasTexture texture;
  ASSERT_TRUE(texture.allocate(AtlasEntryLane::text, 0, 0, 300, 10).has_value());
  // Only the height is short, yet the width doubles first: 256x256 becomes 512x256, which is still
  // too low for 301 rows, and then 512x512.
  EXPECT_EQ(texture.width(), 512);
  EXPECT_EQ(texture.height(), 512) << "the height must reach h + 1";

  // Requests alternately too wide and too tall for the texture, each needing one step.
  AtlasTexture stepwise;
  std::vector<std::pair<int, int>> sizes = {{stepwise.width(), stepwise.height()}};
  for (double side : {300, 600, 1100, 2100}) {
    for (bool wide : {true, false}) {
      // The wide request is 1 high and side wide, the tall one the reverse. As the width has just
      // doubled when the tall request comes, the two sides are level again after each pair.
      ASSERT_TRUE(stepwise.allocate(AtlasEntryLane::text, 0, 0, wide ? 1 : side, wide ? side : 1));
      sizes.emplace_back(stepwise.width(), stepwise.height());
    }
  }
  const std::vector<std::pair<int, int>> expected = {{256, 256},   {512, 256},   {512, 512},
                                                     {1024, 512},  {1024, 1024}, {2048, 1024},
                                                     {2048, 2048}, {4096, 2048}, {4096, 4096}};
  EXPECT_EQ(sizes, expected);
}

TEST(AtlasTexture, ReportsARequestThatCannotFit) {
  AtlasTexture texture;
  // The gutter counts towards the limit: a width of 4096 needs 4097 pixels, one more than the
  // largest texture has. The message gives width before height, the reverse of the argument order.
  auto tooWide = texture.allocate(AtlasEntryLane::text, 0, 0, 20, 4096);
  ASSERT_FALSE(tooWide.has_value());
  EXPECT_EQ(tooWide.error().to_string(),
            "AtlasFullException: requested 4096.0x20.0 in 256x256 atlas with max size 4096");
  auto tooTall = texture.allocate(AtlasEntryLane::text, 0, 0, 4097, 12);
  ASSERT_FALSE(tooTall.has_value());
  EXPECT_EQ(tooTall.error().to_string(),
            "AtlasFullException: requested 12.0x4097.0 in 256x256 atlas with max size 4096");
  EXPECT_EQ(texture.width(), 256) << "a hopeless request grows nothing";
}

TEST(AtlasTexture, AFullTextureKeepsRefusing) {
  AtlasTexture texture;
  // Runs until the first refusal, which comes only once both sides have grown to the cap, so the
  // two checks below see the final size.
  while (texture.allocate(AtlasEntryLane::sprite, 0, 0, 1000, 1000)) {
  }
  EXPECT_EQ(texture.width(), 4096);
  EXPECT_EQ(texture.height(), 4096);
  // A refusal leaves the texture in a state that can still be asked, and the error carries the
  // size it had reached.
  auto again = texture.allocate(AtlasEntryLane::sprite, 0, 0, 1000, 1000);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().atlasWidth, 4096);
}

// Grown to a small image (the allocator's zeroed block) and to one of a huge page's size and
// more (mapped memory): the old pixels stay where they were and the new ones are blank.
TEST(AtlasTexture, GrowingKeepsTheOldPixelsInPlace) {
  const std::pair<double, QSize> cases[] = {
      {300, QSize(512, 512)}, {1000, QSize(1024, 1024)}, {3000, QSize(4096, 4096)}};
  for (const auto& [height, size] : cases) {
    SCOPED_TRACE(height);
    AtlasTexture texture;
    auto first = texture.allocate(AtlasEntryLane::text, 0, 0, 10, 10);
    {
      QPainter painter(&texture.grownImage());
      painter.fillRect(QRectF(0, 0, 10, 10), Qt::white);
    }
    ASSERT_TRUE(texture.allocate(AtlasEntryLane::text, 0, 0, height, 10).has_value());
    QImage& grown = texture.grownImage();
    EXPECT_EQ(grown.size(), size);
    EXPECT_EQ(qAlpha(grown.pixel(5, 5)), 255);
    // Column 11 and row 11 lie just outside the painted 10x10 square and its gutter. Old rows
    // copied with the wrong stride would show up here or lose the pixel at (5, 5).
    EXPECT_EQ(qAlpha(grown.pixel(11, 5)), 0);
    EXPECT_EQ(qAlpha(grown.pixel(5, 11)), 0);
    EXPECT_EQ(grown.pixel(size.width() - 1, size.height() - 1), 0u);
    // Writing the last pixel proves that the new memory reaches the far corner, and reading it
    // through image() proves that both accessors give the same pixels.
    grown.setPixel(size.width() - 1, size.height() - 1, 0xffffffffu);
    EXPECT_EQ(texture.image().pixel(size.width() - 1, size.height() - 1), 0xffffffffu);
    EXPECT_EQ(first->right, 10);
  }
}

TEST(Atlas, RoutesEachLookupToItsLane) {
  Atlas atlas(testConfig());
  const TextLane& text = atlas.textLane();
  // Plain A: from the seeded ASCII slots, painted, within its cell (no margin).
  auto a = atlas.addCodepoint(U'A');
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->lane, AtlasEntryLane::text);
  EXPECT_GE(a->bearingX, 0);
  EXPECT_GE(a->bearingY, 0);
  EXPECT_LE(a->bearingX + a->width(), 16);
  EXPECT_LE(a->bearingY + a->height(), 32);
  // Asking again finds the existing entry instead of reserving a second rectangle.
  EXPECT_EQ(*atlas.addCodepoint(U'A'), *a);
  EXPECT_TRUE(anyCoverage(atlas.textImage(), *a)) << "seeded and painted at construction";
  // Bold A: a text entry of its own, still without margin.
  auto boldA = atlas.addCodepoint(U'A', true);
  ASSERT_TRUE(boldA.has_value());
  EXPECT_NE(*boldA, *a);
  EXPECT_EQ(boldA->lane, AtlasEntryLane::text);
  EXPECT_EQ(boldA->width(), 16);
  // e-acute: margin 2 on every side, drawn at (-2, -2) relative to the cell.
  auto eAcute = atlas.addCodepoint(0xE9);
  ASSERT_TRUE(eAcute.has_value());
  // The cell is 16x32 device pixels, so a margin of 2 on each side gives 16 + 4 = 20 by 32 + 4 =
  // 36.
  EXPECT_EQ(eAcute->width(), 20);
  EXPECT_EQ(eAcute->height(), 36);
  EXPECT_EQ(eAcute->bearingX, -2);
  EXPECT_EQ(eAcute->bearingY, -2);
  // The text key and the code point must lead to one entry. The comparison has to come before
  // ensureImage(), because a lookup after painting may return a narrowed entry.
  EXPECT_EQ(*atlas.add(TextKey{false, false, QStringLiteral("\u00e9")}, false), *eAcute);
  // Box drawing: one sprite entry for every style.
  auto line = atlas.addCodepoint(0x2500);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->lane, AtlasEntryLane::sprite);
  EXPECT_EQ(*atlas.addCodepoint(0x2500, true, true), *line);
  EXPECT_TRUE(atlas.hasSprite(0x2500));
  // A snowman has no sprite: the font draws it.
  auto snowman = atlas.addCodepoint(0x2603);
  ASSERT_TRUE(snowman.has_value());
  EXPECT_EQ(snowman->lane, AtlasEntryLane::text);
  EXPECT_FALSE(atlas.hasSprite(0x2603));
  EXPECT_EQ(text.fontSizePx(), 26);

  // Paints the glyphs added above. The entries taken before this call must still point at the
  // right pixels afterwards.
  atlas.ensureImage();
  for (const auto& entry : {*boldA, *eAcute, *line, *snowman}) {
    EXPECT_TRUE(anyCoverage(atlas.imageFor(entry), entry)) << toString(entry.lane);
  }
  EXPECT_EQ(atlas.generation(), 0U);
}

// Once painted, a text or box-drawing glyph is found again with its entry narrowed to the pixels
// it covers;
// blended from either entry, at the cell its bearings place it in, it draws the same pixels.
TEST(Atlas, APaintedGlyphIsFoundAgainNarrowedToWhatItCovers) {
  struct Case {
    char32_t codepoint;
    bool bold;
    bool italic;
    int span;
  };
  const Case cases[] = {{U'.', true, false, 1},    {U'f', false, true, 1},
                        {0xE9, false, false, 1},   {0x4E2D, false, false, 2},
                        {0x2500, false, false, 1}, {0x256D, false, false, 1}};
  for (const double ratio : {1.0, 2.0}) {
    Atlas atlas(testConfig(ratio));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.codepoint)) + " at " +
                   std::to_string(ratio));
      // Must be looked up before ensureImage() to get the whole reserved rectangle; the same
      // lookup after it gives the narrowed one.
      const auto full = atlas.addCodepoint(c.codepoint, c.bold, c.italic, c.span);
      ASSERT_TRUE(full.has_value());
      atlas.ensureImage();
      const auto narrow = atlas.addCodepoint(c.codepoint, c.bold, c.italic, c.span);
      ASSERT_TRUE(narrow.has_value());
      EXPECT_LT(narrow->width() * narrow->height(), full->width() * full->height());
      auto drawn = [&](const AtlasEntry& entry) {
        QImage frame(64, 64, QImage::Format_ARGB32_Premultiplied);
        frame.fill(qRgb(0x20, 0x30, 0x40));
        // The cell's corner sits at (16, 16). The largest case, two cells wide at ratio 2, covers
        // 14 to 50 in both directions with its margins, so nothing is cut off by the 64x64 frame.
        detail::blendMask(frame, frame.rect(), atlas.imageFor(entry), static_cast<int>(entry.left),
                          static_cast<int>(entry.top), static_cast<int>(entry.width()),
                          static_cast<int>(entry.height()), 16 + static_cast<int>(entry.bearingX),
                          16 + static_cast<int>(entry.bearingY), 0xFFE0C040);
        return frame;
      };
      const QImage fromFull = drawn(*full);
      EXPECT_EQ(drawn(*narrow), fromFull);
      // Two entries that both drew nothing would also compare equal, so the frame must differ from
      // its bare background.
      QImage blank(64, 64, QImage::Format_ARGB32_Premultiplied);
      blank.fill(qRgb(0x20, 0x30, 0x40));
      EXPECT_NE(fromFull, blank);
    }
  }
}

TEST(Atlas, SeedsTheFiveUnderlineTiles) {
  Atlas atlas(testConfig());
  using vtbind::SgrUnderline;
  // Collects the left edges: five different values mean that no two styles share a tile.
  std::set<double> lefts;
  for (SgrUnderline style : {SgrUnderline::single, SgrUnderline::double_, SgrUnderline::curly,
                             SgrUnderline::dotted, SgrUnderline::dashed}) {
    auto entry = atlas.addDecoration(style);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->lane, AtlasEntryLane::decoration);
    // Checked before any ensureImage() call, so the tiles must have been painted by the
    // constructor.
    EXPECT_TRUE(anyCoverage(atlas.decorationImage(), *entry));
    lefts.insert(entry->left);
  }
  EXPECT_EQ(lefts.size(), 5U);
  auto none = atlas.addDecoration(SgrUnderline::none);
  atlas.ensureImage();
  EXPECT_FALSE(anyCoverage(atlas.decorationImage(), *none)) << "a tile, left empty";
}

TEST(Atlas, WithoutACellSizeSeedsNothing) {
  AtlasConfig config = testConfig();
  // Without a width there is no cell to draw seeds into, so both images stay null. A later lookup
  // must still work, and the text image comes into being when that glyph is painted.
  config.cellMetrics.cellWidth = 0;
  Atlas atlas(config);
  EXPECT_TRUE(atlas.textImage().isNull());
  EXPECT_TRUE(atlas.decorationImage().isNull());
  ASSERT_TRUE(atlas.addCodepoint(U'x').has_value());
  atlas.ensureImage();
  EXPECT_FALSE(atlas.textImage().isNull());
}

TEST(Atlas, AFullLaneStartsAfreshAndTheNextScreenDrawsCorrectly) {
  // Large cells fill a 4096 x 4096 lane after some 900 glyphs.
  AtlasConfig config = testConfig();
  config.fontSize = 60;
  // At ratio 2 a cell is 72x144 device pixels, the size used for the comparison canvas below.
  config.cellMetrics.cellWidth = 36;
  config.cellMetrics.cellHeight = 72;
  config.cellMetrics.baseline = 56;
  Atlas atlas(config);
  auto seededA = atlas.addCodepoint(U'A');
  ASSERT_TRUE(seededA.has_value());

  char32_t next = 0x4E00;
  int added = 0;
  // The bound of 4000 ends the loop if the generation never moves. The lookup that finds the lane
  // full must succeed too: it starts the lane again and takes its rectangle there.
  while (atlas.generation() == 0 && added < 4000) {
    ASSERT_TRUE(atlas.addCodepoint(next++).has_value());
    ++added;
  }
  ASSERT_EQ(atlas.generation(), 1U) << "the lane was never full";
  EXPECT_GT(added, 500);
  EXPECT_LT(atlas.textLane().texture().height(), 4096) << "the lane started afresh";

  // A screen of mixed text after the renewal: every glyph is found and drawn where its entry
  // says, exactly as a fresh atlas draws it (whose seeded glyphs come narrowed to what they
  // cover, as painted glyphs are found again).
  const std::vector<char32_t> screen = {U'A',     U'g',   U'~', 0xE9,  0x4E00,
                                        next - 1, 0x2603, U'Z', 0x3042};
  std::vector<AtlasEntry> entries;
  for (char32_t c : screen) {
    auto entry = atlas.addCodepoint(c);
    ASSERT_TRUE(entry.has_value());
    entries.push_back(*entry);
  }
  atlas.ensureImage();
  // Still 1: another renewal while collecting the screen would have made the entries gathered
  // before it stale.
  EXPECT_EQ(atlas.generation(), 1U);
  Atlas fresh(config);
  for (std::size_t i = 0; i < screen.size(); ++i) {
    auto reference = fresh.addCodepoint(screen[i]);
    ASSERT_TRUE(reference.has_value());
    fresh.ensureImage();
    SCOPED_TRACE(static_cast<unsigned>(screen[i]));
    EXPECT_TRUE(anyCoverage(atlas.textImage(), entries[i]));
    const QSize cell(72, 144);
    EXPECT_EQ(placedPixels(atlas.textImage(), entries[i], cell),
              placedPixels(fresh.textImage(), *reference, cell));
  }
  // The other lanes kept their entries.
  EXPECT_TRUE(atlas.addDecoration(vtbind::SgrUnderline::single).has_value());
}

TEST(Atlas, ARectangleNoTextureHoldsIsRefusedWithoutStartingAfresh) {
  Atlas atlas(testConfig());
  auto line = atlas.addCodepoint(0x2500);
  // A span of 400 cells is 400 * 16 = 6400 pixels wide, beyond the 4096 cap. Emptying the lane
  // could not make room, so the request fails and existing entries stay valid.
  auto huge = atlas.addCodepoint(0x2500, false, false, 400);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(atlas.generation(), 0U);
  EXPECT_EQ(*atlas.addCodepoint(0x2500), *line);
}

TEST(TerminalRenderCache, SharesOneAtlasPerConfiguration) {
  TerminalRenderCache cache;
  const AtlasConfig config = testConfig();
  TerminalAtlasHandle first = cache.acquireAtlas(config);
  TerminalAtlasHandle second = cache.acquireAtlas(config);
  EXPECT_EQ(&first.atlas(), &second.atlas());
  EXPECT_EQ(cache.refCount(config), 2);
  first.release();
  // Releasing a handle twice must count once; otherwise the count would fall to 0 and free the
  // atlas while second still uses it.
  first.release();
  EXPECT_EQ(cache.refCount(config), 1);
  // A copy of the atlas's texture stays shared with it for as long as the atlas lives.
  const QImage texture = second.atlas().textImage();
  EXPECT_FALSE(texture.isNull());
  EXPECT_FALSE(texture.isDetached());
  second.release();
  EXPECT_EQ(cache.refCount(config), 0);
  EXPECT_TRUE(texture.isDetached()) << "freed with its last holder";
}

TEST(TerminalRenderCache, ANewRatioGetsItsOwnAtlas) {
  TerminalRenderCache cache;
  // The two configurations differ in the ratio alone, which must be part of the key: glyphs
  // painted for 16-pixel cells would be wrong in 8-pixel ones.
  TerminalAtlasHandle sharp = cache.acquireAtlas(testConfig(2));
  TerminalAtlasHandle plain = cache.acquireAtlas(testConfig(1));
  EXPECT_NE(&sharp.atlas(), &plain.atlas());
  EXPECT_EQ(plain.atlas().textLane().cellWidthPx(), 8);
  EXPECT_EQ(sharp.atlas().textLane().cellWidthPx(), 16);
  EXPECT_GT(sharp.atlas().addCodepoint(U'A')->width(), plain.atlas().addCodepoint(U'A')->width());
  sharp.release();
  EXPECT_EQ(cache.refCount(testConfig(2)), 0);
  EXPECT_EQ(cache.refCount(testConfig(1)), 1);
}

TEST(TerminalRenderCache, HandlesOutlivingTheCacheKeepTheirAtlasAndReleaseNothing) {
  auto cache = std::make_unique<TerminalRenderCache>();
  TerminalAtlasHandle handle = cache->acquireAtlas(testConfig());
  TerminalAtlasHandle again = cache->acquireAtlas(testConfig());
  // Destroys the cache while both handles are live. Each must keep the atlas usable by itself, and
  // release() must not reach back into the destroyed cache.
  cache.reset();
  EXPECT_TRUE(handle.atlas().addCodepoint(U'A').has_value());
  handle.release();
  EXPECT_TRUE(again.atlas().addCodepoint(U'B').has_value());
  again.release();
}

} // namespace
} // namespace client::termview
