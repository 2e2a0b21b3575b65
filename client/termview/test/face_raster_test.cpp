#include <gtest/gtest.h>

#include <QGlyphRun>

#include "client/termview/face_raster.h"
#include "client/termview/test/gui_app.h"

namespace client::termview {
namespace {

struct Font {
  const char* name;
  QStringList families;
  double pixelSize;
  int weight;
  bool italic;
  const char* sample;
  // The code points of the glyphs rendered: from `first`, every `step`-th.
  char32_t first;
  char32_t step;
  bool hinted = true;
};

// The font a layout of the sample takes, with the names a source carries.
std::pair<std::shared_ptr<const FontSource>, QRawFont> fontOf(const Font& f) {
  FontSource source{.families = f.families,
                    .fontSizePx = f.pixelSize,
                    .weight = f.weight,
                    .italic = f.italic,
                    .hinted = f.hinted,
                    .sample = QString::fromUtf8(f.sample)};
  const Paragraph paragraph = layOutParagraph(
      source.sample, paragraphFont(f.families, f.pixelSize, f.weight, f.italic, f.hinted), 1e6);
  const QRawFont font = paragraph->glyphRuns().front().rawFont();
  source.familyName = font.familyName();
  source.styleName = font.styleName();
  source.pixelSize = font.pixelSize();
  return {std::make_shared<const FontSource>(std::move(source)), font};
}

// Renders `count` glyphs of the font with a raster of their own, each against what the font
// gives alone: the same advance, box and coverage (its presence and its bytes).
void expectTheFontsResults(const Font& f, int count, FaceRaster& raster) {
  const auto [source, font] = fontOf(f);
  ASSERT_TRUE(font.isValid());
  for (int i = 0; i < count; ++i) {
    const char32_t point = f.first + f.step * static_cast<char32_t>(i);
    const auto indexes = font.glyphIndexesForString(QString::fromUcs4(&point, 1));
    if (indexes.size() != 1 || indexes.front() == 0) {
      continue;
    }
    SCOPED_TRACE(static_cast<int>(point));
    GlyphJob want{.font = font, .source = source, .glyph = indexes.front()};
    // Now and then a glyph whose box and advance are asked for alone.
    want.wantCoverage = i % 5 != 4;
    GlyphJob got = want;
    renderGlyph(font, want);
    renderLoneGlyph(font, got, raster);
    EXPECT_EQ(got.advance, want.advance);
    EXPECT_EQ(got.box, want.box);
    ASSERT_EQ(got.coverage.has_value(), want.coverage.has_value());
    if (want.coverage) {
      EXPECT_TRUE(*got.coverage == *want.coverage);
    }
  }
}

const QStringList kTerminalFamilies = {QStringLiteral("DejaVu Sans Mono"),
                                       QStringLiteral("WenQuanYi Micro Hei")};

// Faces that have what is asked for, hinted and not, at the sizes of both pixel ratios, a size on
// a fraction of a pixel and a small one: once their first glyphs taught the raster, it renders
// them itself, to the bit what the font renders, covered glyphs and blank ones, coverage asked
// for or not, and again from the glyphs it kept. (Unhinted, the first glyphs of a face without
// hinting instructions render alike hinted and not: the raster has to learn on until one way alone
// is left.)
TEST(FaceRaster, RendersWhatTheFontRendersOnceItLearntHow) {
  const Font fonts[] = {
      {"latin", kTerminalFamilies, 28, 400, false, "a", U'!', 1},
      {"latin, ratio 1", kTerminalFamilies, 14, 400, false, "a", U'!', 1},
      {"latin on a fraction of a pixel", kTerminalFamilies, 13.5, 400, false, "a", U'!', 1},
      {"latin, small", kTerminalFamilies, 9, 400, false, "a", U'!', 1},
      {"latin bold", kTerminalFamilies, 28, 700, false, "a", U'!', 1},
      {"latin, a face of its own for the slant", kTerminalFamilies, 26, 400, true, "a", U'!', 1},
      {"greek and cyrillic", kTerminalFamilies, 28, 400, false, "\u03B1", 0x0391, 3},
      {"han", kTerminalFamilies, 28, 400, false, "\u4E2D", 0x4E00, 97},
      {"han, ratio 1", kTerminalFamilies, 14, 400, false, "\u4E2D", 0x4E00, 89},
      {"hangul", kTerminalFamilies, 28, 400, false, "\uD55C", 0xAC00, 101},
      {"a proportional face", {QStringLiteral("DejaVu Sans")}, 17, 400, false, "a", U'!', 1},
      {"a face of CFF outlines", {QStringLiteral("Inter")}, 28, 400, false, "a", U'!', 1},
      {"a face of CFF outlines, unhinted",
       {QStringLiteral("Inter")},
       15,
       400,
       false,
       "a",
       U'!',
       1,
       false},
      {"latin unhinted", kTerminalFamilies, 26, 400, false, "a", U'!', 1, false},
      {"han unhinted", kTerminalFamilies, 26, 400, false, "\u4E2D", 0x4E00 + 95 * 7, 14, false},
      {"han unhinted, a face of its own",
       {QStringLiteral("WenQuanYi Micro Hei")},
       26,
       400,
       false,
       "\u4E2D",
       0x4E00,
       7,
       false},
  };
  for (const Font& f : fonts) {
    SCOPED_TRACE(f.name);
    FaceRaster raster;
    expectTheFontsResults(f, 94, raster);
    EXPECT_TRUE(raster.renders(fontOf(f).first)) << "learnt from the first glyphs";
    SCOPED_TRACE("again, from what the raster kept");
    expectTheFontsResults(f, 94, raster);
  }
}

// A bold or a slant the text engine makes up from a regular face, and a source whose names no
// listed face has: the raster leaves them to the font, whose results the glyphs keep.
TEST(FaceRaster, LeavesToTheFontWhatItCannotRenderTheSame) {
  const QStringList han = {QStringLiteral("WenQuanYi Micro Hei")};
  const Font fonts[] = {
      {"bold made up", han, 28, 700, false, "\u4E2D", 0x4E00, 97},
      {"slant made up", han, 28, 400, true, "\u4E2D", 0x4E00, 97},
  };
  for (const Font& f : fonts) {
    SCOPED_TRACE(f.name);
    FaceRaster raster;
    expectTheFontsResults(f, 40, raster);
    EXPECT_FALSE(raster.renders(fontOf(f).first));
  }
  SCOPED_TRACE("no such face");
  const Font latin{"latin", kTerminalFamilies, 28, 400, false, "a", U'a', 1};
  auto [source, font] = fontOf(latin);
  FontSource renamed = *source;
  renamed.familyName = QStringLiteral("No Such Face");
  const auto unknown = std::make_shared<const FontSource>(renamed);
  FaceRaster raster;
  for (char32_t point = U'a'; point <= U'z'; ++point) {
    const auto indexes = font.glyphIndexesForString(QString::fromUcs4(&point, 1));
    GlyphJob want{.font = font, .source = unknown, .glyph = indexes.front(), .wantCoverage = true};
    GlyphJob got = want;
    renderGlyph(font, want);
    renderLoneGlyph(font, got, raster);
    EXPECT_EQ(got.box, want.box);
    EXPECT_TRUE(got.coverage == want.coverage);
  }
  EXPECT_FALSE(raster.renders(unknown));
}

} // namespace
} // namespace client::termview
