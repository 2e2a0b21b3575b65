// The frame builder against a real terminal: which rows a sync rebuilds, and what a row turns
// into (glyph sprites, shaped operator runs, background rectangles, decorations, preedit).
#include <algorithm>
#include <cmath>
#include <tuple>

#include <gtest/gtest.h>

#include "client/termview/test/frame_fixture.h"

namespace client::termview {
namespace {

using test::FrameFixture;
using test::Rect;
using test::rectsOf;

TEST(FrameBuilderTest, RebuildsOnlyWhatChanged) {
  FrameFixture f(20, 5);
  EXPECT_EQ(f.sync(), (std::vector<int>{0, 1, 2, 3, 4}));
  // Nothing written, nothing marked: nothing is built.
  EXPECT_TRUE(f.sync().empty());
  EXPECT_TRUE(f.sync(false).empty());

  f.write("\x1b[3;1Hhello");
  EXPECT_EQ(f.sync(), std::vector<int>{2});

  // A change of theme marks every row; no terminal read is needed to rebuild them.
  f.builder->markAllRowsDirty();
  EXPECT_EQ(f.sync(false).size(), 5u);

  f.builder->markRowsDirty(-3, 2);
  f.builder->markRowsDirty(9, 12);
  EXPECT_EQ(f.sync(false), (std::vector<int>{0, 1}));

  // A palette entry changed by the program rebuilds every row.
  f.write("\x1b]4;1;rgb:12/34/56\x1b\\");
  EXPECT_EQ(f.sync().size(), 5u);
  EXPECT_EQ(f.paint.palette[1], 0xFF123456u);
}

// Everything two sprite buffers draw, in the packed form the painters read; shaped runs by their
// text and place (their paragraphs are each builder's own).
void expectSameDrawing(const SpriteBuffer& got, const SpriteBuffer& want) {
  auto atlas = [](const AtlasSprites& s) {
    return std::tuple(std::vector(s.sealedTransforms().begin(), s.sealedTransforms().end()),
                      std::vector(s.sealedRects().begin(), s.sealedRects().end()),
                      std::vector(s.sealedColors().begin(), s.sealedColors().end()));
  };
  for (auto member : {&SpriteBuffer::text, &SpriteBuffer::wideText, &SpriteBuffer::sprites,
                      &SpriteBuffer::emoji, &SpriteBuffer::underlines}) {
    EXPECT_EQ(atlas(got.*member), atlas(want.*member));
  }
  EXPECT_EQ(rectsOf(got.backgroundVertices()), rectsOf(want.backgroundVertices()));
  EXPECT_EQ(rectsOf(got.lineVertices()), rectsOf(want.lineVertices()));
  auto runs = [](const SpriteBuffer& b) {
    std::vector<std::tuple<std::size_t, QString, QPointF, QRectF, std::uint32_t>> out;
    const auto& rows = b.shapedRuns.rowRuns();
    for (std::size_t row = 0; row < rows.size(); ++row) {
      for (const auto& run : rows[row]) {
        out.emplace_back(row, run.paragraph->text(), run.offset, run.clip, run.color);
      }
    }
    return out;
  };
  EXPECT_EQ(runs(got), runs(want));
}

// When only the viewport moved, the rows still in view keep their draw lists, moved to their
// new places, and only the rows that came into view are built (with the marked ones and where
// their content went); what is drawn equals a build from scratch.
TEST(FrameBuilderTest, AViewportMoveMovesTheBuiltRowsAndBuildsOnlyTheNewOnes) {
  struct Case {
    const char* name;
    std::int64_t delta;
    std::vector<int> marked;
    std::vector<int> rebuilt;
  };
  const Case cases[] = {
      {"one line up", -1, {}, {0}},
      {"three lines up", -3, {}, {0, 1, 2}},
      {"two lines down", 2, {}, {4, 5}},
      {"one line up with a marked row", -1, {3}, {0, 3, 4}},
      {"a screen up", -6, {}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameFixture f(20, 6, test::testMetrics(), 13, 1 << 20);
    for (int i = 0; i < 30; ++i) {
      f.write("\x1b[4" + std::to_string(i % 8) + "m" + std::to_string(i) +
              "\x1b[m a -> b != \xE4\xB8\xAD \xE2\x94\x80\xE2\x94\x82 \x1b[4mu\x1b[m\r\n");
    }
    f.terminal.scrollViewport(-10);
    f.sync();
    // Built again once its glyphs are painted, whose entries then come narrowed to what they
    // cover, as a build from scratch finds them.
    f.builder->markAllRowsDirty();
    f.sync();
    f.terminal.scrollViewport(c.delta);
    for (int row : c.marked) {
      f.builder->markRowsDirty(row, row + 1);
    }
    ASSERT_TRUE(f.builder->sync(f.terminal, {}, true, {}, true).has_value());
    EXPECT_EQ(f.builder->rebuiltRows(), c.rebuilt);

    SpriteBuffer fresh;
    TerminalPaintState paint = f.paint;
    TerminalFrameBuilder scratch(f.handle.atlas(), fresh, paint);
    scratch.configure(6, 20);
    ASSERT_TRUE(scratch.sync(f.terminal, {}, true).has_value());
    expectSameDrawing(f.buffer, fresh);
  }
}

// A blink phase change rebuilds the rows whose text blinks and no other (the cursor is drawn
// apart): on a large grid every row built again made each blink cost a full redraw. What a row
// last drew says, wherever the viewport has moved it since.
TEST(FrameBuilderTest, ABlinkRebuildsTheRowsWithBlinkingText) {
  struct Case {
    const char* name;
    std::string bytes;
    int scroll;
    std::vector<int> rebuilt;
  };
  const Case cases[] = {
      {"no blinking text", "\x1b[2;1Hplain", 0, {}},
      {"blinking words on two rows",
       "\x1b[2;3H\x1b[5mon\x1b[m\x1b[5;1H\x1b[1;5mtwo\x1b[m",
       0,
       {1, 4}},
      {"blinking text written over", "\x1b[2;1H\x1b[5mon\x1b[m\x1b[2;1H\x1b[2K", 0, {}},
      {"a blinking row moved down by scrolling back a line",
       "\x1b[6;1H\x1b[5mon\x1b[m\r\n",
       -1,
       {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameFixture f(20, 6, test::testMetrics(), 13, 1 << 20);
    for (int i = 0; i < 10; ++i) {
      f.write("line " + std::to_string(i) + "\r\n");
    }
    f.write(c.bytes);
    f.sync();
    if (c.scroll != 0) {
      f.terminal.scrollViewport(c.scroll);
      ASSERT_TRUE(f.builder->sync(f.terminal, {}, true, {}, true).has_value());
    }
    f.builder->markBlinkingRowsDirty();
    EXPECT_EQ(f.sync(false), c.rebuilt);
  }
}

TEST(FrameBuilderTest, AnAtlasStartedAfreshRebuildsEveryRow) {
  // Large cells fill a lane after some hundreds of glyphs.
  FrameFixture f(4, 3, CellMetrics{.cellWidth = 72, .cellHeight = 144, .baseline = 112}, 120);
  f.write("ab\r\ncd");
  f.sync();
  // Another view sharing the atlas fills a lane.
  Atlas& atlas = f.handle.atlas();
  for (char32_t cp = 0x4E00; atlas.generation() == 0 && cp < 0x5E00; ++cp) {
    ASSERT_TRUE(atlas.addCodepoint(cp).has_value());
  }
  ASSERT_EQ(atlas.generation(), 1u) << "the lane was never full";
  EXPECT_EQ(f.sync(false), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(f.sync(false).empty());
}

// After a lane starts afresh, neither the resolver's answers (ASCII in any face, or another
// code point) nor the block cursor's glyph point into the old generation: they are looked up
// again.
TEST(FrameBuilderTest, NothingKeepsAnEntryOfARenewedLane) {
  FrameFixture f(4, 3, CellMetrics{.cellWidth = 72, .cellHeight = 144, .baseline = 112}, 120);
  f.paint.hasFocus = true;
  f.write("\xC3\xA9\x1b[H"); // e acute, the block cursor back on it
  f.sync();
  ASSERT_TRUE(f.paint.cursorGlyph.has_value());
  Atlas& atlas = f.handle.atlas();
  CellContentResolver resolver(atlas);
  const std::pair<char32_t, vtbind::Style> asked[] = {
      {U'\u00E9', {}}, {U'Q', {}}, {U'Q', {.bold = true}}, {U'~', {.italic = true}}};
  for (const auto& [cp, style] : asked) {
    ASSERT_TRUE(resolver.resolveCodepoint(cp, style).has_value());
  }
  for (char32_t cp = 0x4E00; atlas.generation() == 0 && cp < 0x5E00; ++cp) {
    ASSERT_TRUE(atlas.addCodepoint(cp).has_value());
  }
  ASSERT_EQ(atlas.generation(), 1u) << "the lane was never full";
  for (const auto& [cp, style] : asked) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    const auto fresh = atlas.addCodepoint(cp, style.bold, style.italic);
    ASSERT_TRUE(fresh.has_value());
    const auto memo = resolver.resolveCodepoint(cp, style);
    ASSERT_TRUE(memo.has_value());
    EXPECT_EQ(memo->left, fresh->left);
    EXPECT_EQ(memo->top, fresh->top);
  }
  const auto fresh = atlas.addCodepoint(U'\u00E9');
  ASSERT_TRUE(fresh.has_value());
  f.sync(false);
  ASSERT_TRUE(f.paint.cursorGlyph.has_value());
  EXPECT_EQ(f.paint.cursorGlyph->left, fresh->left);
  EXPECT_EQ(f.paint.cursorGlyph->top, fresh->top);
}

TEST(FrameBuilderTest, LettersUseAtlasEntriesAndOperatorRunsAreShaped) {
  struct Case {
    const char* text;
    int textSprites;
    int shapedRuns;
  };
  const Case cases[] = {
      {"a->b", 2, 1},
      {"a-b", 3, 0},
      {"x == y", 2, 1},
      {"e\xCC\x81", 1, 0}, // e with a combining accent: one grapheme through the text path
  };
  for (const auto& c : cases) {
    FrameFixture f(20, 2);
    f.write(c.text);
    f.sync();
    EXPECT_EQ(f.buffer.text.count(), c.textSprites) << c.text;
    EXPECT_EQ(f.buffer.shapedRuns.count(), c.shapedRuns) << c.text;
  }
}

TEST(FrameBuilderTest, LongOperatorRunsAreCutIntoChunksWithContext) {
  FrameFixture f(700, 1);
  f.write(std::string(600, '-'));
  f.sync();
  const auto& runs = f.buffer.shapedRuns.rowRuns()[0];
  ASSERT_EQ(runs.size(), 3u);
  const int expectedText[] = {272, 288, 104};
  const double clipLeft[] = {0, 256 * 8, 512 * 8};
  const double clipWidth[] = {256 * 8, 256 * 8, 88 * 8};
  const double offsetX[] = {0, 240 * 8, 496 * 8};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].paragraph->text().size(), expectedText[i]) << i;
    EXPECT_DOUBLE_EQ(runs[i].clip.left(), clipLeft[i]) << i;
    EXPECT_DOUBLE_EQ(runs[i].clip.width(), clipWidth[i]) << i;
    EXPECT_DOUBLE_EQ(runs[i].offset.x(), offsetX[i]) << i;
  }
}

// Every glyph of a shaped run stands in the cell of its character, and its coverage ends in the
// run's last cell: the font's advance (7.8 pixels at 13) is not the cell's width (8), and laid out
// at the font's advances a run of 123 dots ended three cells before the letter after it.
TEST(FrameBuilderTest, ShapedRunsKeepEachCharacterInItsCell) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"dots before a letter", std::string(123, '.') + "E"},
      {"dashes before a letter", std::string(123, '-') + "E"},
      {"hashes", std::string(59, '#')},
      {"an equals rule", std::string(80, '=') + " x"},
      {"dots over a wide grid", std::string(203, '.') + "E"},
      {"a long run in chunks", std::string(600, '-') + "E"},
      {"mixed operators and ligatures", "a -> b != c ==> d <=> e /* f */ g ... h :: i"},
      {"italic", "\x1b[3m" + std::string(100, '~') + "E\x1b[m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameFixture f(700, 1);
    f.write(c.text);
    f.sync();
    const double cw = f.paint.metrics.cellWidth;
    ASSERT_GT(f.buffer.shapedRuns.count(), 0);
    double inkRight = 0;
    int lastCell = 0;
    for (const auto& run : f.buffer.shapedRuns.rowRuns()[0]) {
      const double runLeft = run.offset.x();
      const int firstCell = static_cast<int>(std::lround(runLeft / cw));
      const auto& text = run.paragraph->text();
      lastCell = std::max(lastCell, static_cast<int>(run.clip.right() / cw) - 1);
      // One glyph a character in a monospaced font, ligatures included: the k-th from the left
      // stands at the left of the run's k-th cell.
      std::vector<double> xs;
      for (const auto& glyphRun : run.paragraph->glyphs()) {
        for (const QPointF p : glyphRun.positions()) {
          xs.push_back(runLeft + p.x());
        }
      }
      std::ranges::sort(xs);
      ASSERT_EQ(xs.size(), static_cast<std::size_t>(text.size()));
      for (std::size_t k = 0; k < xs.size(); ++k) {
        EXPECT_NEAR(xs[k], (firstCell + static_cast<double>(k)) * cw, 0.5) << "glyph " << k;
      }
      if (run.mask) {
        inkRight = std::max(inkRight, runLeft + (run.maskOrigin.x() + run.mask->width()) /
                                                    run.mask->devicePixelRatio());
      }
    }
    // The last operator's ink reaches into its own cell, not short of it.
    EXPECT_GT(inkRight, lastCell * cw);
    EXPECT_LE(inkRight, (lastCell + 1) * cw + 2);
  }
}

TEST(FrameBuilderTest, ItalicRunsAreClippedWider) {
  FrameFixture f(20, 1);
  f.write("\x1b[3m+=+\x1b[m");
  f.sync();
  const auto& runs = f.buffer.shapedRuns.rowRuns()[0];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_DOUBLE_EQ(runs[0].clip.width(), 3 * 8 + 2); // ceil(13 * 0.15)
}

TEST(FrameBuilderTest, BackgroundRuns) {
  const Argb red = 0xFFFF0000;
  const Argb blue = 0xFF0000FF;
  struct Case {
    const char* name;
    const char* bytes;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"neighbours share one rectangle",
       "\x1b[48;2;255;0;0mab\x1b[48;2;0;0;255mc\x1b[m",
       {{red, 0, 0, 16, 16}, {blue, 16, 0, 24, 16}}},
      {"a wide character ends its rectangle",
       "\x1b[48;2;255;0;0ma\xE4\xB8\xAD"
       "b\x1b[m",
       {{red, 0, 0, 24, 16}, {red, 24, 0, 32, 16}}},
      // Erased with a background colour: no characters, yet the colour is painted.
      {"erased cells keep their background",
       "\x1b[48;2;255;0;0m\x1b[2X\x1b[m",
       {{red, 0, 0, 16, 16}}},
      {"a style background wins over the erase colour",
       "\x1b[48;2;0;0;255m\x1b[48;2;255;0;0mx\x1b[m",
       {{red, 0, 0, 8, 16}}},
      {"invisible text keeps its background",
       "\x1b[8;48;2;255;0;0mhid\x1b[m",
       {{red, 0, 0, 24, 16}}},
  };
  for (const auto& c : cases) {
    FrameFixture f(6, 1);
    f.write("\x1b]11;rgb:00/00/00\x1b\\");
    f.write(c.bytes);
    f.sync();
    EXPECT_EQ(rectsOf(f.buffer.backgroundVertices()), c.expected) << c.name;
  }
}

TEST(FrameBuilderTest, HiddenCellsDrawNoGlyphOrDecoration) {
  struct Case {
    const char* name;
    const char* bytes;
    bool blinkVisible;
    bool drawn;
  };
  const Case cases[] = {
      {"plain underline", "\x1b[4;9mab\x1b[m", true, true},
      {"invisible", "\x1b[8;4;9mab\x1b[m", true, false},
      {"blink in the on phase", "\x1b[5;4;9mab\x1b[m", true, true},
      {"blink in the off phase", "\x1b[5;4;9mab\x1b[m", false, false},
  };
  for (const auto& c : cases) {
    FrameFixture f(6, 1);
    f.paint.blinkVisible = c.blinkVisible;
    f.write(c.bytes);
    f.sync();
    EXPECT_EQ(f.buffer.text.count(), c.drawn ? 2 : 0) << c.name;
    EXPECT_EQ(f.buffer.underlines.count(), c.drawn ? 2 : 0) << c.name;
    EXPECT_EQ(rectsOf(f.buffer.lineVertices()).size(), c.drawn ? 2u : 0u) << c.name;
  }
}

TEST(FrameBuilderTest, LinkCellsGetTheLinkUnderline) {
  const CellRange link{{0, 1}, {0, 4}, vtbind::PointTag::viewport};
  const LinkSnapshot idle({LinkMatch{-1, -1, ActivatedLink{.range = link}}}, std::nullopt);
  struct Case {
    const char* name;
    const char* bytes;
    LinkSnapshot links;
    int underlines;
  };
  const Case cases[] = {
      {"no links", "abcdef", {}, 0},
      {"a link that is not highlighted", "abcdef", idle, 0},
      {"highlighted alone: its range", "abcdef", LinkSnapshot::highlighted(link), 4},
      {"highlighted: only cells in a match", "abcdef",
       idle.withHighlighted(CellRange{{0, 0}, {0, 2}, vtbind::PointTag::viewport}), 2},
      // An underlined cell becomes double underlined: still one decoration per cell.
      {"highlight over the cell's own underline", "\x1b[4mabcdef\x1b[m",
       LinkSnapshot::highlighted(link), 6},
  };
  for (const auto& c : cases) {
    FrameFixture f(8, 1);
    f.write(c.bytes);
    f.sync(true, {}, c.links);
    EXPECT_EQ(f.buffer.underlines.count(), c.underlines) << c.name;
  }
}

TEST(FrameBuilderTest, SelectedCellsSwapTheDefaultColours) {
  FrameFixture f(6, 1);
  f.write("\x1b[2;31mab\x1b[7mcd\x1b[m");
  f.terminal.selection(f.terminal.selectAll());
  f.sync();
  const Argb fg = f.paint.terminalForegroundArgb;
  const Argb bg = f.paint.terminalBackgroundArgb;
  const auto backgrounds = rectsOf(f.buffer.backgroundVertices());
  ASSERT_FALSE(backgrounds.empty());
  EXPECT_EQ(backgrounds.front().color, fg);
  // Faint and inverse cells alike draw their glyphs in the default background, without alpha.
  const auto colors = f.buffer.text.sealedColors();
  ASSERT_EQ(colors.size(), 4u);
  for (auto color : colors) {
    EXPECT_EQ(color, bg);
  }
}

// Cells are asked whether they are selected only while the terminal has a selection, or may
// show an earlier frame's (synchronized output keeps the render state as it was): a selection
// made after frames without one shows, one cleared goes, and one cleared while the program
// holds its output still shows in rows built again until the output is let go.
TEST(FrameBuilderTest, ASelectionShowsFromTheFrameItIsMadeInToTheOneItGoesIn) {
  FrameFixture f(6, 2);
  f.write("abcd\r\nef");
  auto glyphColors = [&] {
    const auto colors = f.buffer.text.sealedColors();
    return std::vector<Argb>(colors.begin(), colors.end());
  };
  f.sync();
  const std::vector<Argb> plain(6, f.paint.terminalForegroundArgb);
  const std::vector<Argb> selected(6, f.paint.terminalBackgroundArgb);
  EXPECT_EQ(glyphColors(), plain);
  f.terminal.selection(f.terminal.selectAll());
  f.sync();
  EXPECT_EQ(glyphColors(), selected) << "made after a frame without one";
  f.terminal.selection(std::nullopt);
  f.sync();
  EXPECT_EQ(glyphColors(), plain) << "cleared";

  f.terminal.selection(f.terminal.selectAll());
  f.sync();
  f.write("\x1b[?2026h");
  f.sync();
  f.terminal.selection(std::nullopt);
  f.builder->markAllRowsDirty();
  f.sync();
  EXPECT_EQ(glyphColors(), selected) << "cleared while the output is held";
  f.write("\x1b[?2026l");
  f.sync();
  EXPECT_EQ(glyphColors(), plain) << "the output let go";
}

TEST(FrameBuilderTest, PreeditCoversItsCellsAndCutsTheBackgroundRun) {
  FrameFixture f(20, 2);
  f.write("\x1b[48;2;255;0;0m0123456789abcdefghi\x1b[m\x1b[1;11H");
  const auto rows = f.sync(true, QStringLiteral("xyzw"));
  EXPECT_EQ(rows, (std::vector<int>{0, 1}));
  EXPECT_TRUE(f.paint.preeditActive);
  const Argb red = 0xFFFF0000;
  const auto backgrounds = rectsOf(f.buffer.backgroundVertices());
  ASSERT_EQ(backgrounds.size(), 2u);
  EXPECT_EQ(backgrounds[0], (Rect{red, 0, 0, 80, 16}));
  EXPECT_EQ(backgrounds[1], (Rect{red, 112, 0, 152, 16}));
  const auto lines = rectsOf(f.buffer.lineVertices());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (Rect{f.paint.terminalForegroundArgb, 80, 14, 112, 15}));
  // Cells under the composition draw nothing; the composition's four letters are drawn instead.
  EXPECT_EQ(f.buffer.text.count(), 15 + 4);

  // The same composition again marks nothing; clearing it rebuilds its row.
  EXPECT_TRUE(f.sync(false, QStringLiteral("xyzw")).empty());
  EXPECT_EQ(f.sync(false), std::vector<int>{0});
  EXPECT_FALSE(f.paint.preeditActive);
}

} // namespace
} // namespace client::termview
