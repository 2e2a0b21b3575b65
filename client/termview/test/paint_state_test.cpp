// Paint state and the per-cell helpers: style colours, which atlas path a cell takes, the cursor
// of a frame, and where an input-method composition lands.
#include <gtest/gtest.h>

#include "client/termview/test/frame_fixture.h"

namespace client::termview {
namespace {

using test::FrameFixture;
using vtbind::CellColor;
using vtbind::DefaultColor;
using vtbind::PaletteColor;
using vtbind::RgbColor;

// Checks the state a frame is painted from and the helpers that fill it. The colour tests work on
// a TerminalPaintState directly, and the width and composition tests call static helpers with
// plain values. The cell content test borrows the fixture's atlas. The cursor test goes the whole
// way: it writes escape sequences to a terminal, calls sync, and then reads the paint state, so
// each write needs a sync before its effect is checked.
TEST(PaintStateTest, StyleColoursFollowInverseAndFaint) {
  TerminalPaintState paint(test::testTheme(), test::testMetrics());
  paint.terminalForegroundArgb = 0xFFEEEEEE;
  paint.terminalBackgroundArgb = 0xFF111111;
  paint.palette[3] = 0xFF00AA00;
  struct Case {
    const char* name;
    vtbind::Style style;
    StyleColors expected;
  };
  // Colours are packed as alpha, red, green, blue, so RgbColor{1, 2, 3} becomes 0xFF010203, while
  // PaletteColor{3} is looked up in the palette entry set above. With inverse, that entry becomes
  // the background and the default background becomes the foreground.
  const Case cases[] = {
      {"defaults", {}, {0xFFEEEEEE, 0xFF111111}},
      {"rgb and palette",
       {.foreground = RgbColor{1, 2, 3}, .background = PaletteColor{3}},
       {0xFF010203, 0xFF00AA00}},
      {"inverse swaps", {.inverse = true, .foreground = PaletteColor{3}}, {0xFF111111, 0xFF00AA00}},
      {"faint takes alpha 128",
       {.faint = true, .foreground = RgbColor{0x80, 0, 0}},
       {0x80800000, 0xFF111111}},
      // The faint alpha lands on what is drawn as the foreground: the cell's background.
      {"faint inverse",
       {.faint = true, .inverse = true, .foreground = RgbColor{0x80, 0, 0}},
       {0x80111111, 0xFF800000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveStyleColors(paint, c.style), c.expected) << c.name;
  }
  // The optional arguments run background first, then foreground, the reverse of StyleColors, so
  // the expected pair lists them the other way round.
  EXPECT_EQ(resolveStyleColors(paint, {}, 0xFF000001, 0xFF000002),
            (StyleColors{0xFF000002, 0xFF000001}));
}

TEST(PaintStateTest, TerminalColoursReportOnlyRealChanges) {
  TerminalPaintState paint(test::testTheme(), test::testMetrics());
  vtbind::TerminalColors colors{RgbColor{1, 1, 1}, RgbColor{2, 2, 2},
                                std::vector<RgbColor>(256, RgbColor{3, 3, 3})};
  EXPECT_TRUE(paint.updateTerminalColors(colors));
  EXPECT_FALSE(paint.updateTerminalColors(colors));
  // One differing palette entry must count as a change even though both default colours stay the
  // same.
  colors.palette[200] = RgbColor{9, 9, 9};
  EXPECT_TRUE(paint.updateTerminalColors(colors));
  EXPECT_EQ(paint.palette[200], 0xFF090909u);
  EXPECT_EQ(paint.terminalForegroundArgb, 0xFF010101u);
}

TEST(PaintStateTest, CjkRangesAndPreeditWidths) {
  struct Case {
    char32_t cp;
    bool cjk;
    int width;
  };
  // Several rows sit on either side of a range edge, such as 0x10FF and 0x1100 or 0x2FA1F and
  // 0x2FA20. The two answers are separate: 0x1F600 is two columns wide without being CJK, and
  // combining marks and variation selectors take no column.
  const Case cases[] = {
      {0x10FF, false, 1}, {0x1100, true, 2},  {0x4E2D, true, 2},   {0x9FFF, true, 2},
      {0xA000, false, 1}, {0xAC00, true, 2},  {0xFF01, true, 2},   {0xFF61, false, 1},
      {0x20000, true, 2}, {0x2FA1F, true, 2}, {0x2FA20, false, 1}, {0x1F600, false, 2},
      {0x2600, false, 2}, {0x0301, false, 0}, {0xFE0F, false, 0},  {0xE0100, false, 0},
      {0x41, false, 1},   {0x7F, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCjkCodepoint(c.cp), c.cjk) << std::hex << uint32_t(c.cp);
    EXPECT_EQ(PreeditText::cellWidth(c.cp), c.width) << std::hex << uint32_t(c.cp);
  }
}

TEST(PaintStateTest, PreeditParsesSurrogatesAndDropsZeroWidth) {
  // The lone high surrogate is appended as a QChar because valid UTF-8 cannot carry one. The
  // combining accent is dropped, the emoji's surrogate pair becomes one code point, and the lone
  // surrogate stays with width 1, so the total is 1 + 2 + 1 + 1 = 5.
  const auto parsed = PreeditText::parse(QString::fromUtf8("a\xCC\x81\xF0\x9F\x98\x80") +
                                         QChar(0xD800) + QStringLiteral("b"));
  const std::vector<PreeditCodepoint> expected{{U'a', 1}, {0x1F600, 2}, {0xD800, 1}, {U'b', 1}};
  EXPECT_EQ(parsed.codepoints, expected);
  EXPECT_EQ(parsed.width, 5);
  EXPECT_TRUE(PreeditText::parse(QString::fromUtf8("\xCC\x81\xCC\x82")).codepoints.empty());
}

TEST(PaintStateTest, PreeditRangeAtTheCursor) {
  auto cursorAt = [](int row, int col, bool visible = true) {
    return vtbind::Cursor{.position = {row, col}, .visible = visible};
  };
  const QString threeCjk = QString::fromUtf8("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97");
  QString hundredCjk;
  for (int i = 0; i < 100; ++i) {
    hundredCjk += QChar(0x4E00 + i);
  }
  struct Case {
    const char* name;
    vtbind::Cursor cursor;
    QString text;
    std::optional<std::tuple<int, int, std::size_t>> expected; // start, end, first index
  };
  // The grid is 80 columns by 24 rows and the end column is exclusive. Three CJK characters need 6
  // columns, so at column 78 the start moves back to 80 - 6 = 74. A hundred need 200 columns; only
  // the last 40 fit, so the first index is 60. Row 24 is already outside, as rows count from 0.
  const Case cases[] = {
      {"fits at the cursor", cursorAt(3, 10), threeCjk, std::tuple{10, 16, std::size_t{0}}},
      {"pulled left to end at the last column", cursorAt(3, 78), threeCjk,
       std::tuple{74, 80, std::size_t{0}}},
      {"wider than the row shows its tail", cursorAt(3, 5), hundredCjk,
       std::tuple{0, 80, std::size_t{60}}},
      {"combining marks only", cursorAt(3, 5), QString::fromUtf8("\xCC\x81"), std::nullopt},
      {"hidden cursor", cursorAt(3, 5, false), threeCjk, std::nullopt},
      {"cursor below the grid", cursorAt(24, 5), threeCjk, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto range = PreeditRange::resolve(80, c.cursor, 24, c.text);
    // Stops on a mismatch, so the expected tuple is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(range.has_value(), c.expected.has_value()) << c.name;
    if (range) {
      EXPECT_EQ(std::tuple(range->startCol, range->endCol, range->firstIndex), *c.expected)
          << c.name;
      EXPECT_EQ(range->row, 3) << c.name;
    }
  }
}

TEST(PaintStateTest, CellContentTakesTheCodepointOrTextPath) {
  FrameFixture f;
  CellContentResolver resolver(f.handle.atlas());
  struct Case {
    char32_t cp;
    int width;
    bool codepointEntry;
  };
  const Case cases[] = {
      {0xF0000, 1, true},  {0x100000, 1, false}, {0x4E2D, 2, true},
      {0x1F600, 2, false}, {0x2500, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolver.usesCodepointEntry(c.cp, 1, c.width), c.codepointEntry)
        << std::hex << uint32_t(c.cp);
  }
  // The table keeps the second argument at 1; with 2, even a plain narrow letter takes the text
  // path.
  EXPECT_FALSE(resolver.usesCodepointEntry(U'e', 2, 1));
  EXPECT_TRUE(CellContentResolver::paintsAsEmoji(QString::fromUcs4(U"\U0001F600"), 0x1F600, 2));
  EXPECT_FALSE(CellContentResolver::paintsAsEmoji(QStringLiteral("中"), 0x4E2D, 2));
  // The variation selector U+FE0F asks for emoji presentation, so the heart counts as emoji
  // although its width is 1.
  EXPECT_TRUE(CellContentResolver::paintsAsEmoji(QString::fromUcs4(U"\u2764\uFE0F"), 0x2764, 1));
  EXPECT_FALSE(CellContentResolver::paintsAsEmoji(QStringLiteral("x"), U'x', 1));

  // A repeated request is answered from the memo, the same entry as the atlas gave.
  const auto first = resolver.resolveCodepoint(U'Q', {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*resolver.resolveCodepoint(U'Q', {}), *first);
  // The style has to be part of the memo's key, or the bold request would get the regular entry
  // back.
  EXPECT_NE(*resolver.resolveCodepoint(U'Q', {.bold = true}), *first);
}

TEST(PaintStateTest, CursorFollowsWideHeadsScrollbackAndProgramColour) {
  FrameFixture f(20, 5);
  f.write("\xE4\xB8\xAD"); // a wide character at columns 0-1, cursor at column 2
  f.sync();
  EXPECT_TRUE(f.paint.cursor.visible);
  EXPECT_EQ(f.paint.cursor.position, (vtbind::Position{0, 2}));
  EXPECT_FALSE(f.paint.cursorWide);
  EXPECT_EQ(f.paint.cursorColorArgb, f.paint.terminalForegroundArgb);

  // The sequence counts from 1, so this is row 0, column 1, the second half of the wide character.
  // The paint state must report the head at column 0 and mark the cursor as wide.
  f.write("\x1b[1;2H"); // onto the wide character's tail
  f.sync();
  EXPECT_EQ(f.paint.cursor.position, (vtbind::Position{0, 0}));
  EXPECT_TRUE(f.paint.cursorWide);
  EXPECT_TRUE(f.paint.cursorGlyph.has_value());
  EXPECT_EQ(f.paint.cursorGlyphTint, f.paint.terminalBackgroundArgb);

  // OSC 12 sets the cursor colour and OSC 112 below resets it, after which the cursor follows the
  // terminal foreground again.
  f.write("\x1b]12;#ff0000\x1b\\");
  f.sync();
  EXPECT_EQ(f.paint.cursorColorArgb, 0xFFFF0000u);
  f.write("\x1b]112\x1b\\");
  f.sync();
  EXPECT_EQ(f.paint.cursorColorArgb, f.paint.terminalForegroundArgb);

  f.paint.hasFocus = false;
  // Focus is changed on the paint state alone, with no new terminal output, so the glyph is
  // refreshed directly instead of through sync.
  f.builder->refreshCursorGlyph();
  EXPECT_FALSE(f.paint.cursorGlyph.has_value());
  // Focus is restored so that the missing glyph at the end comes from scrolling and not from lost
  // focus.
  f.paint.hasFocus = true;

  // Ten lines overflow the five rows, which creates scrollback and leaves the cursor on the last
  // row. Scrolling back by one line then pushes the cursor just below the visible rows.
  for (int i = 0; i < 10; ++i) {
    f.write("line\r\n");
  }
  f.terminal.scrollViewport(-1);
  f.sync();
  EXPECT_FALSE(f.paint.cursor.visible);
  EXPECT_FALSE(f.paint.cursorGlyph.has_value());
}

} // namespace
} // namespace client::termview
