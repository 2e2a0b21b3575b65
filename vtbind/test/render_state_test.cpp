// Reading a terminal frame by frame: render state, rows, cells, cursor and colours.
#include <gtest/gtest.h>

#include "native_fixture.h"
#include "vtbind/impl/terminal/render_state.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {
namespace {

using test::g_calls;

class RenderStateTest : public test::NativeTest {
protected:
  // Constructed before the render state and the iterators, and so destroyed after them.
  Terminal t_{10, 3, 10'000};
  RenderState state_;
  RowIterator rows_;
  CellIterator cells_;

  // Stands the cell iterator on row `row` of a fresh update.
  void onRow(int row) {
    // The order matters: the update takes in the terminal, the row iterator starts over on that
    // state, and the cell iterator is set to the row on which the row iterator stands.
    state_.update(t_);
    rows_.reset(state_);
    // The iterator starts before the first row, so reaching row 0 takes one step and row n takes n
    // + 1.
    for (int i = 0; i <= row; ++i) {
      ASSERT_TRUE(rows_.next());
    }
    cells_.reset(rows_);
  }
};

// Nothing has been read from a terminal yet: sizes are 0, and the positions and the style id are
// -1, a value that no real row or column has.
TEST_F(RenderStateTest, BeforeTheFirstUpdateEverythingIsEmpty) {
  EXPECT_EQ(state_.rows(), 0);
  EXPECT_EQ(state_.cols(), 0);
  EXPECT_EQ(state_.dirty(), DirtyState::clean);
  EXPECT_EQ(rows_.index(), -1);
  EXPECT_EQ(cells_.column(), -1);
  EXPECT_EQ(cells_.styleId(), -1);
}

TEST_F(RenderStateTest, UpdateWalksRowsAndClearsDirtyMarks) {
  t_.write("ab\r\ncd");
  // The first update has nothing earlier to compare with, so the whole frame counts as changed.
  EXPECT_EQ(state_.update(t_), DirtyState::full);
  EXPECT_EQ(state_.cols(), 10);
  EXPECT_EQ(state_.rows(), 3);
  rows_.reset(state_);
  int n = 0;
  while (rows_.next()) {
    EXPECT_EQ(rows_.index(), n++);
    EXPECT_TRUE(rows_.dirty());
    // Row marks are cleared one by one by the reader, and the mark of the whole state separately
    // below. Without both, the next update could not show which rows are new.
    rows_.dirty(false);
    EXPECT_FALSE(rows_.dirty());
  }
  EXPECT_EQ(n, 3);
  state_.dirty(DirtyState::clean);
  EXPECT_EQ(state_.dirty(), DirtyState::clean);

  // Touches row 3 only, so the update is partial and just the last of the three row marks is set.
  t_.write("\x1b[3;1Hz");
  EXPECT_EQ(state_.update(t_), DirtyState::partial);
  rows_.reset(state_);
  std::vector<bool> dirty;
  while (rows_.next()) {
    dirty.push_back(rows_.dirty());
  }
  EXPECT_EQ(dirty, (std::vector<bool>{false, false, true}));
}

// The row holds A in column 0, the wide character in 1 and 2, the jamo in 3 and 4, and empty cells
// from 5 on. The counter of native width reads shows when the bindings ask the engine for a width.
TEST_F(RenderStateTest, CellsGiveTextWidthAndColumn) {
  t_.write("A\xe4\xb8\xad"  // A, then a wide CJK character
           "\xe1\x84\x80"); // U+1100, a wide Hangul jamo
  onRow(0);
  ASSERT_TRUE(cells_.next());
  EXPECT_EQ(cells_.column(), 0);
  EXPECT_EQ(cells_.content(), "A");
  EXPECT_EQ(cells_.codepoint(), U'A');
  EXPECT_EQ(cells_.wide(), CellWide::narrow);
  EXPECT_EQ(g_calls.wideReads, 0); // a single code point below U+1100 asks nothing

  ASSERT_TRUE(cells_.next());
  EXPECT_EQ(cells_.content(), "\xe4\xb8\xad");
  EXPECT_EQ(cells_.wide(), CellWide::wide);
  ASSERT_TRUE(cells_.next());
  // The second half of a wide character is a cell of its own, with a width kind but no text.
  EXPECT_EQ(cells_.wide(), CellWide::spacerTail);
  EXPECT_EQ(cells_.content(), "");
  int asked = g_calls.wideReads;
  ASSERT_TRUE(cells_.next());
  EXPECT_EQ(cells_.codepoint(), 0x1100u);
  // U+1100 is the first code point for which the width is asked. The count has gone up before
  // wide() is called here, so the read happens on the way to the cell.
  EXPECT_EQ(g_calls.wideReads, asked + 1);
  EXPECT_EQ(cells_.wide(), CellWide::wide);
  ASSERT_TRUE(cells_.next());
  ASSERT_TRUE(cells_.next()); // an empty cell
  EXPECT_EQ(cells_.content(), "");
  EXPECT_EQ(cells_.codepoint(), 0u);
  EXPECT_EQ(cells_.graphemeLength(), 0u);
  EXPECT_EQ(cells_.wide(), CellWide::narrow);
  // Six cells, columns 0 to 5, have been visited by now; the loop has to find the other four of
  // the ten.
  int count = 6;
  while (cells_.next()) {
    ++count;
  }
  EXPECT_EQ(count, 10);
}

// Two lengths on either side of 32 code points check that a longer cell is neither cut off nor
// padded.
TEST_F(RenderStateTest, LongGraphemesAreReadWhole) {
  // "e" with 31 and with 32 combining acute accents: 32 and 33 code points in one cell.
  std::string accent = "\xcc\x81";
  std::string cell32 = "e";
  // The base letter plus 31 accents make 32 code points; cell33 adds one more.
  for (int i = 0; i < 31; ++i) {
    cell32 += accent;
  }
  std::string cell33 = cell32 + accent;
  t_.write(cell32 + "\r\n" + cell33);
  // onRow starts over with a new update each time, so the second pass does not depend on where the
  // first one stopped.
  for (int row : {0, 1}) {
    onRow(row);
    ASSERT_TRUE(cells_.next());
    EXPECT_EQ(cells_.graphemeLength(), row == 0 ? 32u : 33u);
    EXPECT_EQ(cells_.content(), row == 0 ? cell32 : cell33);
  }
}

TEST_F(RenderStateTest, StylesAreCachedPerStyleIdAndReadAgainAfterReset) {
  // a and b share bold and red and hence one style id; the 0 in the second sequence clears both
  // before c is underlined.
  t_.write("\x1b[1;31mab\x1b[0;4mc");
  onRow(0);
  ASSERT_TRUE(cells_.next());
  auto a = cells_.style();
  ASSERT_TRUE(cells_.next());
  auto b = cells_.style();
  EXPECT_EQ(a.get(), b.get()); // the same object for the same style id
  EXPECT_EQ(g_calls.styleReads, 1);
  EXPECT_TRUE(a->bold);
  EXPECT_EQ(a->foreground, CellColor(PaletteColor{1}));
  ASSERT_TRUE(cells_.next());
  auto c = cells_.style();
  EXPECT_EQ(g_calls.styleReads, 2);
  EXPECT_EQ(c->underline, SgrUnderline::single);
  EXPECT_FALSE(c->bold);

  // Resetting must forget the cached style, because the cell iterator may now stand on a different
  // frame, where the same id can mean another style.
  cells_.reset(rows_);
  ASSERT_TRUE(cells_.next());
  (void)cells_.style();
  EXPECT_EQ(g_calls.styleReads, 3); // read again although the id may match the last one
  EXPECT_TRUE(cells_.hasStyling());
}

TEST_F(RenderStateTest, BackgroundsAndSelection) {
  t_.write("\x1b[41mx\x1b[48;2;1;2;3my\x1b[0mz");
  t_.selection(t_.selectAll());
  onRow(0);
  ASSERT_TRUE(cells_.next());
  // Colour 41 is palette entry 1, resolved here to cd0000 with full opacity in the top byte; the
  // direct colour 1, 2, 3 on the next cell becomes ff010203 in the same way.
  EXPECT_EQ(cells_.backgroundArgb(), std::optional<std::uint32_t>(0xFFCD0000u));
  ASSERT_TRUE(cells_.next());
  EXPECT_EQ(cells_.backgroundArgb(), std::optional<std::uint32_t>(0xFF010203u));
  EXPECT_TRUE(cells_.isSelected());
  ASSERT_TRUE(cells_.next());
  // Although selectAll ran before the update, selection is not mixed into the background: a cell
  // without its own colour reports none.
  EXPECT_EQ(cells_.backgroundArgb(), std::nullopt);
  EXPECT_FALSE(cells_.hasStyling());
}

TEST_F(RenderStateTest, CursorInAndOutOfTheViewport) {
  // Mode 12 makes the cursor blink, and row 2, column 4 is read back as (1, 3), counted from zero.
  t_.write("\x1b[?12h\x1b[2;4H");
  state_.update(t_);
  Cursor c = state_.cursor();
  EXPECT_EQ(c.position, (Position{1, 3}));
  EXPECT_TRUE(c.visible);
  EXPECT_TRUE(c.blinking);
  EXPECT_FALSE(c.wideTail);

  for (int i = 0; i < 10; ++i) {
    t_.write("\r\n");
  }
  // Selects the steady underline shape, writes a wide character in columns 0 and 1 and steps back
  // one, which leaves the cursor on the character's second half.
  t_.write("\x1b[4 q\xe4\xb8\xad\x1b[D");
  state_.update(t_);
  c = state_.cursor();
  EXPECT_EQ(c.shape, RenderStateCursorVisualStyle::underline);
  // Scrolling five rows up takes the cursor out of view. Its position and wide-tail flag then fall
  // back to (0, 0) and false, while visibility and shape still come from the terminal.
  t_.scrollViewport(-5);
  state_.update(t_);
  c = state_.cursor();
  EXPECT_EQ(c.position, (Position{0, 0}));
  EXPECT_FALSE(c.wideTail);
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.shape, RenderStateCursorVisualStyle::underline);
  EXPECT_EQ(c.toString(), "Cursor(position: Position(row: 0, col: 0), visible: true, shape: "
                          "underline)");
  // copyWith replaces only what it is given, so without arguments it must yield an equal cursor
  // with an equal hash.
  EXPECT_EQ(c.copyWith(Position{2, 2}).position, (Position{2, 2}));
  EXPECT_EQ(c.copyWith(), c);
  EXPECT_EQ(std::hash<Cursor>{}(c), std::hash<Cursor>{}(c.copyWith()));
}

TEST_F(RenderStateTest, ColoursCarryTheWholePalette) {
  t_.foreground(RgbColor{1, 2, 3});
  t_.background(RgbColor{4, 5, 6});
  // Redefines palette entry 7 through an escape sequence, to show that such changes reach the
  // colours read through the render state.
  t_.write("\x1b]4;7;rgb:10/20/30\x1b\\");
  state_.update(t_);
  TerminalColors colors = state_.colors();
  EXPECT_EQ(colors.palette.size(), 256u);
  EXPECT_EQ(colors.foreground, (RgbColor{1, 2, 3}));
  EXPECT_EQ(colors.background, (RgbColor{4, 5, 6}));
  EXPECT_EQ(colors.palette[7], (RgbColor{0x10, 0x20, 0x30}));
}

TEST_F(RenderStateTest, DisposeReleasesOnce) {
  RenderState s;
  s.dispose();
  s.dispose();
  RowIterator r;
  r.dispose();
  CellIterator c;
  c.dispose();
} // the destructors find nothing left to release (ASan would report a double free)

// The size field as the bindings had set it, noted before the engine is called.
std::size_t g_colorsSize = 0;

// A native side that reports a dirty value the bindings do not know.
class OddDirty : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_render_state_colors_get = [](GhosttyRenderState s, GhosttyRenderStateColors* out) {
      g_colorsSize = out->size;
      return ::ghostty_render_state_colors_get(s, out);
    };
    a.ghostty_render_state_get = [](GhosttyRenderState s, uint32_t d, void* out) {
      GhosttyResult r = ::ghostty_render_state_get(s, d, out);
      // Only the dirty query is altered, and after the engine has answered, so the other reads
      // stay real.
      if (d == GHOSTTY_RENDER_STATE_DATA_DIRTY) {
        *static_cast<int32_t*>(out) = 3;
      }
      return r;
    };
    return a;
  }
  OddDirty() : NativeTest(api()) {}
};

// The update must refuse a value outside its enum rather than pass it on. The state stays usable
// after the exception, as the colours are read from it next.
TEST_F(OddDirty, AnUnknownDirtyValueRaises) {
  Terminal t(5, 2, 100);
  RenderState s;
  try {
    s.update(t);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown value for RenderStateDirty: 3");
  }
  (void)s.colors();
  EXPECT_EQ(g_colorsSize, 792u); // the sized record goes out with its size filled in
}

} // namespace
} // namespace vtbind
