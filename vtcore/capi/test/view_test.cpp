// Reading a terminal through the C interface: render state, grid references, selections,
// formatters and selection gestures.
#include <vector>

#include "fixture.h"
#include "vtcore/capi/common.h"

namespace vtcore {
namespace {

using View = capi::test::CTerminal;

// Drives one fixture terminal by writing escape sequences into it, then checks what the C
// interface reports back. Frame bundles a render state with its row iterator and cell cursor, so a
// test can write, call update to take the terminal's state, walk the rows as text and clean the
// frame-level mark. Gesture does the same for mouse selection, feeding press, drag and release
// events with explicit times. Dirty marks exist on two levels, the frame and the row; walk clears
// the row marks and clean clears the frame mark, so a test needs both before it can expect an
// unchanged frame.
struct Frame {
  GhosttyRenderState state = nullptr;
  GhosttyRenderStateRowIterator rows = nullptr;
  GhosttyRenderStateRowCells cells = nullptr;
  Frame() {
    ghostty_render_state_new(nullptr, &state);
    ghostty_render_state_row_iterator_new(nullptr, &rows);
    ghostty_render_state_row_cells_new(nullptr, &cells);
  }
  ~Frame() {
    ghostty_render_state_row_cells_free(cells);
    ghostty_render_state_row_iterator_free(rows);
    ghostty_render_state_free(state);
  }
  // Uses EXPECT because a gtest ASSERT macro returns without a value and cannot appear in a
  // function that returns int32_t. The initial -1 matches no dirty constant (0 to 2), so a get
  // that writes nothing cannot pass for a real state.
  int32_t update(GhosttyTerminal t) {
    EXPECT_EQ(ghostty_render_state_update(state, t), GHOSTTY_SUCCESS);
    int32_t d = -1;
    ghostty_render_state_get(state, GHOSTTY_RENDER_STATE_DATA_DIRTY, &d);
    return d;
  }
  // Resets the frame-level mark and leaves the row marks alone; those are cleared in walk.
  void clean() {
    int32_t v = GHOSTTY_RENDER_STATE_DIRTY_FALSE;
    ghostty_render_state_set(state, GHOSTTY_RENDER_STATE_OPT_DIRTY, &v);
  }
  // Row texts and the indexes of dirty rows, clearing each row's mark as a frame builder does.
  std::vector<std::string> walk(std::vector<int>* dirty = nullptr) {
    std::vector<std::string> out;
    // The handle goes in by address and is pointed at the state's rows, so one iterator allocated
    // in the constructor serves every walk. Asking again starts over from the first row.
    ghostty_render_state_get(state, GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR, &rows);
    while (ghostty_render_state_row_iterator_next(rows)) {
      bool d = false;
      ghostty_render_state_row_get(rows, GHOSTTY_RENDER_STATE_ROW_DATA_DIRTY, &d);
      // out holds the finished rows, so its size before the push is the index of the current row.
      if (d && dirty)
        dirty->push_back(int(out.size()));
      bool f = false;
      ghostty_render_state_row_set(rows, GHOSTTY_RENDER_STATE_ROW_OPT_DIRTY, &f);
      // Binds the reused cells object to the current row; it has to happen again after every step
      // of the row iterator.
      ghostty_render_state_row_get(rows, GHOSTTY_RENDER_STATE_ROW_DATA_CELLS, &cells);
      std::string line;
      while (ghostty_render_state_row_cells_next(cells)) {
        uint32_t n = 0;
        ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_LEN,
                                           &n);
        uint32_t cps[64];
        ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF,
                                           cps);
        // An empty cell prints as a dot, ASCII as itself and other code points as a question mark.
        // Each further code point of the cluster adds a plus, so e with a combining accent gives
        // "e+" and a line can be longer than the number of columns.
        line += n == 0 ? "." : std::string(1, char(cps[0] < 0x80 ? cps[0] : '?'));
        for (uint32_t i = 1; i < n; ++i)
          line += "+";
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(View, RenderStateTracksChangedRowsOnly) {
  Frame f;
  // A render state that has seen no terminal yet has to report everything as changed.
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_FULL);
  write("ab\r\ncd");
  f.update(t);
  std::vector<int> dirty;
  EXPECT_EQ(f.walk(&dirty),
            (std::vector<std::string>{"ab........", "cd........", "..........", ".........."}));
  // The walk above cleared the row marks and this clears the frame mark, so the next update, with
  // nothing written in between, reports no change.
  f.clean();
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_FALSE);
  // CUP counts from 1, so this overwrites the c in the second row, which is index 1 in the dirty
  // list.
  write("\x1b[2;1Hx");
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_PARTIAL);
  dirty.clear();
  f.walk(&dirty);
  EXPECT_EQ(dirty, (std::vector<int>{1}));
  f.clean();
  // Scrolling moves every row.
  write("\x1b[4;1H\r\n");
  f.update(t);
  dirty.clear();
  // The line feed on the bottom row pushes "ab" into the scrollback, and the edited second row
  // "xd" becomes row 0.
  EXPECT_EQ(f.walk(&dirty)[0], "xd........");
  EXPECT_EQ(dirty, (std::vector<int>{0, 1, 2, 3}));
  f.clean();
  // A new default background alters how untouched cells look, so the whole frame is dirty although
  // no cell was written.
  GhosttyColorRgb bg{1, 2, 3};
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND, &bg);
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_FULL);
  GhosttyRenderStateColors colors{};
  // Sized records must carry their own byte size before the call.
  colors.size = sizeof colors;
  ASSERT_EQ(ghostty_render_state_colors_get(f.state, &colors), GHOSTTY_SUCCESS);
  EXPECT_EQ(colors.background.b, 3);
  // The palette arrives in the same record; entry 1 was not changed by this test, so this is its
  // default red component.
  EXPECT_EQ(colors.palette[1].r, 205);
}

// Lives at namespace scope because the clock is a plain function pointer and its lambda can
// capture nothing.
uint64_t g_fake_now = 0;

TEST_F(View, SynchronizedOutputHoldsTheFrameUntilItEndsOrTimesOut) {
  // The unary plus converts the captureless lambda to a function pointer.
  capi::term(t)->set_clock(+[] { return g_fake_now; });
  Frame f;
  f.update(t);
  f.clean();
  // Private mode 2026 opens a synchronized update. The terminal takes in the text, but the render
  // state keeps its previous frame, so row 0 still reads as blank.
  write("\x1b[?2026hhalf");
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_FALSE);
  EXPECT_EQ(f.walk()[0], "..........");
  write("\x1b[?2026l");
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_PARTIAL);
  EXPECT_EQ(f.walk()[0], "half......");
  f.clean();
  // A program that never ends its update is shown anyway after the timeout.
  write("\x1b[?2026h\rwhole");
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_FALSE);
  // Moves the clock by exactly the timeout, which is already enough. No further bytes are written:
  // the update call itself notices that the wait is over.
  g_fake_now += Terminal::kSyncTimeoutNs;
  EXPECT_EQ(f.update(t), GHOSTTY_RENDER_STATE_DIRTY_PARTIAL);
  EXPECT_EQ(f.walk()[0], "whole.....");
}

TEST_F(View, CellsCarryStylesGraphemesAndBackgrounds) {
  Frame f;
  // Sets bold, curly underline (4:3), palette foreground 208 and an RGB background of 1, 2, 3 for
  // the A. The reset then leaves the accented e and the wide character with default styling.
  write("\x1b[1;4:3;38;5;208;48;2;1;2;3mA\x1b[0me\xcc\x81\xe4\xb8\xad");
  f.update(t);
  // A fills one column, "e+" the next, and the wide character two: a question mark followed by a
  // dot for its empty tail. Six blank cells complete the ten columns.
  EXPECT_EQ(f.walk()[0], "Ae+?.......");
  // The walk ran the iterator to its end, so rows and cells are fetched again to return to the
  // first cell.
  ghostty_render_state_get(f.state, GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR, &f.rows);
  ASSERT_TRUE(ghostty_render_state_row_iterator_next(f.rows));
  ghostty_render_state_row_get(f.rows, GHOSTTY_RENDER_STATE_ROW_DATA_CELLS, &f.cells);
  ASSERT_TRUE(ghostty_render_state_row_cells_next(f.cells));
  GhosttyStyle st{};
  st.size = sizeof st;
  ASSERT_EQ(
      ghostty_render_state_row_cells_get(f.cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_STYLE, &st),
      GHOSTTY_SUCCESS);
  EXPECT_TRUE(st.bold);
  EXPECT_EQ(st.underline, GHOSTTY_UNDERLINE_CURLY);
  EXPECT_EQ(st.fg_color.tag, GHOSTTY_STYLE_COLOR_PALETTE);
  EXPECT_EQ(st.fg_color.value.palette, 208);
  EXPECT_EQ(st.bg_color.tag, GHOSTTY_STYLE_COLOR_RGB);
  GhosttyColorRgb bg{};
  ASSERT_EQ(ghostty_render_state_row_cells_get(f.cells,
                                               GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_BG_COLOR, &bg),
            GHOSTTY_SUCCESS);
  EXPECT_EQ(bg.g, 2);
  // The e was written after the reset, so it has no background of its own and the call reports
  // that instead of returning the default colour.
  ASSERT_TRUE(ghostty_render_state_row_cells_next(f.cells));
  EXPECT_EQ(ghostty_render_state_row_cells_get(f.cells,
                                               GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_BG_COLOR, &bg),
            GHOSTTY_NO_VALUE);
  ASSERT_TRUE(ghostty_render_state_row_cells_next(f.cells));
  // The raw cell is a packed word that ghostty_cell_get decodes without needing the terminal or
  // the render state.
  GhosttyCell raw = 0;
  ghostty_render_state_row_cells_get(f.cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_RAW, &raw);
  int32_t wide = -1;
  ghostty_cell_get(raw, GHOSTTY_CELL_DATA_WIDE, &wide);
  EXPECT_EQ(wide, GHOSTTY_CELL_WIDE_WIDE);
  ASSERT_TRUE(ghostty_render_state_row_cells_next(f.cells));
  ghostty_render_state_row_cells_get(f.cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_RAW, &raw);
  ghostty_cell_get(raw, GHOSTTY_CELL_DATA_WIDE, &wide);
  EXPECT_EQ(wide, GHOSTTY_CELL_WIDE_SPACER_TAIL);
}

TEST_F(View, CursorInAndOutOfTheViewport) {
  Frame f;
  // Hides the cursor (mode 25) and selects a blinking bar (DECSCUSR 5). Blinking and shape are
  // still reported while the cursor is hidden.
  write("\x1b[?25l\x1b[5 q"
        "ab");
  f.update(t);
  // Starts as the opposite of the first expected value, and each later check expects the reverse
  // of the one before, so a get that writes nothing makes the test fail.
  bool b = true;
  uint16_t x = 0;
  int32_t style = -1;
  ghostty_render_state_get(f.state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VISIBLE, &b);
  EXPECT_FALSE(b);
  ghostty_render_state_get(f.state, GHOSTTY_RENDER_STATE_DATA_CURSOR_BLINKING, &b);
  EXPECT_TRUE(b);
  ghostty_render_state_get(f.state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE, &style);
  EXPECT_EQ(style, GHOSTTY_CURSOR_BAR);
  ghostty_render_state_get(f.state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_X, &x);
  EXPECT_EQ(x, 2);
  // On four rows, three line feeds reach the bottom and the other five scroll. Scrolled to the
  // top, the viewport shows the oldest rows and the cursor's row lies below it.
  for (int i = 0; i < 8; ++i)
    write("\r\n");
  GhosttyTerminalScrollViewport top{GHOSTTY_SCROLL_VIEWPORT_TOP, {}};
  ghostty_terminal_scroll_viewport(t, top);
  // The render state is a snapshot, so the scrolled viewport shows up in it only after another
  // update.
  f.update(t);
  ghostty_render_state_get(f.state, GHOSTTY_RENDER_STATE_DATA_CURSOR_VIEWPORT_HAS_VALUE, &b);
  EXPECT_FALSE(b);
}

TEST_F(View, GridRefsReadCellsAndFailOutsideTheGrid) {
  write("\x1b]8;;https://example.com/x\x1b\\L\x1b]8;;\x1b\\0123456789abc");
  GhosttyGridRef r = ref(0, 0);
  uint8_t buf[64];
  size_t n = 0;
  // A buffer that is too small still yields the full length, 21 bytes here, so the caller can size
  // a second attempt.
  ASSERT_EQ(ghostty_grid_ref_hyperlink_uri(&r, buf, 4, &n), GHOSTTY_OUT_OF_SPACE);
  EXPECT_EQ(n, 21u);
  ASSERT_EQ(ghostty_grid_ref_hyperlink_uri(&r, buf, sizeof buf, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "https://example.com/x");
  // Column 1 holds the 0 written after the link was closed.
  GhosttyGridRef plain = ref(1, 0);
  EXPECT_EQ(ghostty_grid_ref_hyperlink_uri(&plain, buf, sizeof buf, &n), GHOSTTY_NO_VALUE);
  GhosttyRow row = 0;
  bool wrap = false;
  ASSERT_EQ(ghostty_grid_ref_row(&r, &row), GHOSTTY_SUCCESS);
  ghostty_row_get(row, GHOSTTY_ROW_DATA_WRAP, &wrap);
  // One linked letter plus 13 characters make 14, which overflow the ten columns and mark the
  // first row as wrapped.
  EXPECT_TRUE(wrap);
  GhosttyPoint outside{};
  outside.tag = GHOSTTY_POINT_ACTIVE;
  // Coordinates count from 0, so column 10 and, below, row 4 are the first ones outside a grid of
  // 10 by 4.
  outside.value.coordinate = {10, 0};
  EXPECT_EQ(ghostty_terminal_grid_ref(t, outside, &r), GHOSTTY_INVALID_VALUE);
  outside.value.coordinate = {0, 4};
  EXPECT_EQ(ghostty_terminal_grid_ref(t, outside, &r), GHOSTTY_INVALID_VALUE);
}

// Re-wrapping rebuilds the pages; what cells carry besides their first code point survives.
TEST_F(View, ReflowKeepsStylesLinksAndClusters) {
  write("0123456\x1b[1m\x1b]8;;http://x/\x1b\\e\xcc\x81\x1b]8;;\x1b\\\x1b[0m9");
  ASSERT_EQ(ghostty_terminal_resize(t, 5, 4, 8, 16), GHOSTTY_SUCCESS);
  // The accented e was the eighth cell, index 7. At five columns that is row 1, column 2 (7 = 5 +
  // 2).
  GhosttyGridRef r = ref(2, 1);
  uint32_t cps[4];
  size_t n = 0;
  ASSERT_EQ(ghostty_grid_ref_graphemes(&r, cps, 4, &n), GHOSTTY_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(cps[1], 0x301u);
  uint8_t buf[32];
  ASSERT_EQ(ghostty_grid_ref_hyperlink_uri(&r, buf, sizeof buf, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "http://x/");
  GhosttyStyle st{};
  st.size = sizeof st;
  ASSERT_EQ(ghostty_grid_ref_style(&r, &st), GHOSTTY_SUCCESS);
  EXPECT_TRUE(st.bold);
  GhosttyRow row = 0;
  bool wrap = false;
  // The nine cells fitted on one row before the resize, so this wrap mark comes from the reflow
  // itself.
  GhosttyGridRef first = ref(0, 0);
  ghostty_grid_ref_row(&first, &row);
  ghostty_row_get(row, GHOSTTY_ROW_DATA_WRAP, &wrap);
  EXPECT_TRUE(wrap);
}

TEST_F(View, GraphemesOfALongClusterNeedARetry) {
  // Combining marks take no column of their own, so one e and 40 accents share a single cell of 41
  // code points.
  std::string s = "e";
  for (int i = 0; i < 40; ++i)
    s += "\xcc\x81";
  write(s);
  GhosttyGridRef r = ref(0, 0);
  uint32_t small[32];
  size_t n = 0;
  ASSERT_EQ(ghostty_grid_ref_graphemes(&r, small, 32, &n), GHOSTTY_OUT_OF_SPACE);
  EXPECT_EQ(n, 41u);
  std::vector<uint32_t> big(n);
  ASSERT_EQ(ghostty_grid_ref_graphemes(&r, big.data(), big.size(), &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(big[40], 0x301u);
}

// References follow their content into the scrollback and become invalid, not dangling, once
// it is dropped.
TEST_F(View, GridRefsSurviveScrollingAndExpire) {
  make(10, 2, 2000);
  write("keep");
  GhosttyGridRef r = ref(0, 0);
  // On two rows, the first line feed moves down and the next two scroll, leaving "keep" in the
  // scrollback while the reference still finds its k.
  for (int i = 0; i < 3; ++i)
    write("\r\nx");
  GhosttyCell c = 0;
  ASSERT_EQ(ghostty_grid_ref_cell(&r, &c), GHOSTTY_SUCCESS);
  uint32_t cp = 0;
  ghostty_cell_get(c, GHOSTTY_CELL_DATA_CODEPOINT, &cp);
  EXPECT_EQ(cp, uint32_t('k'));
  // Enough further rows to push "keep" out of the small scrollback, after which the reference
  // reports an error.
  for (int i = 0; i < 500; ++i)
    write("\r\nx");
  EXPECT_EQ(ghostty_grid_ref_cell(&r, &c), GHOSTTY_INVALID_VALUE);
}

TEST_F(View, SelectionSetReadFormatAndCompare) {
  write("hello wor\r\nld");
  GhosttySelection none{};
  none.size = sizeof none;
  EXPECT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SELECTION, &none), GHOSTTY_NO_VALUE);

  GhosttySelection all{};
  all.size = sizeof all;
  ASSERT_EQ(ghostty_terminal_select_all(t, &all), GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SELECTION, &all), GHOSTTY_SUCCESS);
  GhosttySelection back{};
  back.size = sizeof back;
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SELECTION, &back), GHOSTTY_SUCCESS);
  bool same = false;
  // Equality is asked of the terminal because grid references are opaque to the caller.
  ASSERT_EQ(ghostty_terminal_selection_equal(t, &all, &back, &same), GHOSTTY_SUCCESS);
  EXPECT_TRUE(same);

  // The two flags are unwrap on and trim off. Even untrimmed, the unwritten tenth column of the
  // first row adds no space to the text.
  GhosttySelectionFormatOptions o{sizeof o, GHOSTTY_FORMATTER_PLAIN, true, false, &all};
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(ghostty_terminal_selection_format_alloc(t, nullptr, o, &p, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(take(p, n), "hello wor\nld");

  // A soft-wrapped line comes back whole when unwrapping.
  make(5, 3, 1000);
  write("abcdefg\r\nh");
  ASSERT_EQ(ghostty_terminal_select_all(t, &all), GHOSTTY_SUCCESS);
  o.selection = &all;
  ASSERT_EQ(ghostty_terminal_selection_format_alloc(t, nullptr, o, &p, &n), GHOSTTY_SUCCESS);
  // Five columns split "abcdefg" into "abcde" and "fg". With unwrap the pieces are joined and only
  // the real line break remains; without it, the row boundary becomes a newline too.
  EXPECT_EQ(take(p, n), "abcdefg\nh");
  o.unwrap = false;
  ASSERT_EQ(ghostty_terminal_selection_format_alloc(t, nullptr, o, &p, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(take(p, n), "abcde\nfg\nh");

  // Adjusting works in place and moves the end, so a copy keeps the original for the comparison.
  // The end starts on the h in column 0 and lands on column 4, the last one, although the row
  // above holds just "fg".
  GhosttySelection moved = all;
  ASSERT_EQ(ghostty_terminal_selection_adjust(t, &moved, GHOSTTY_SELECTION_ADJUST_LEFT),
            GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_terminal_selection_equal(t, &all, &moved, &same), GHOSTTY_SUCCESS);
  EXPECT_FALSE(same);
  // Left of the first column is the end of the row above.
  EXPECT_EQ(moved.end.x, 4);
}

// A selection stays on its text while output scrolls it, and goes when its rows are dropped.
TEST_F(View, SelectionFollowsItsRowsAndGoesWithThem) {
  make(10, 2, 2000);
  write("pick me");
  // Both ends are inclusive: columns 0 to 3 cover "pick".
  GhosttySelection s{sizeof s, ref(0, 0), ref(3, 0), false};
  ASSERT_EQ(ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SELECTION, &s), GHOSTTY_SUCCESS);
  // The second line feed scrolls the two-row screen, so the selected text now sits in the
  // scrollback. The selection read back from the terminal still yields it.
  write("\r\nnew\r\nnewer");
  GhosttySelection now{};
  now.size = sizeof now;
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SELECTION, &now), GHOSTTY_SUCCESS);
  GhosttySelectionFormatOptions o{sizeof o, GHOSTTY_FORMATTER_PLAIN, true, false, &now};
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(ghostty_terminal_selection_format_alloc(t, nullptr, o, &p, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(take(p, n), "pick");
  for (int i = 0; i < 500; ++i)
    write("\r\nx");
  // Once its rows are dropped, the terminal reports having no selection rather than an outdated
  // one.
  EXPECT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SELECTION, &now), GHOSTTY_NO_VALUE);
}

TEST_F(View, SelectAllOfABlankScreenHasNoValue) {
  GhosttySelection s{};
  s.size = sizeof s;
  // With nothing written there is no content to span, and the caller is told so instead of getting
  // an empty selection.
  EXPECT_EQ(ghostty_terminal_select_all(t, &s), GHOSTTY_NO_VALUE);
}

TEST_F(View, FormatterPlainTrimmedAndVtWithCursor) {
  write("one\r\n\x1b[1mtwo\x1b[0m\r\nthree");
  GhosttyFormatterTerminalOptions o{};
  // The nested records are sized as well, so the outer options, extra and extra.screen each need
  // their own size filled in.
  o.size = sizeof o;
  o.format = GHOSTTY_FORMATTER_PLAIN;
  o.trim = true;
  o.extra.size = sizeof o.extra;
  o.extra.screen.size = sizeof o.extra.screen;
  GhosttyFormatter plain = nullptr, vt = nullptr;
  ASSERT_EQ(ghostty_formatter_terminal_new(nullptr, &plain, t, o), GHOSTTY_SUCCESS);
  // Options are passed by value; changing o here does not affect the plain formatter, as its
  // output below confirms.
  o.format = GHOSTTY_FORMATTER_VT;
  o.extra.screen.cursor = true;
  ASSERT_EQ(ghostty_formatter_terminal_new(nullptr, &vt, t, o), GHOSTTY_SUCCESS);
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(ghostty_formatter_format_alloc(plain, nullptr, &p, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(take(p, n), "one\ntwo\nthree");
  ASSERT_EQ(ghostty_formatter_format_alloc(vt, nullptr, &p, &n), GHOSTTY_SUCCESS);
  // VT output separates rows with CR LF, since a bare line feed would not return to column 1 on
  // replay. The final CUP puts the cursor at row 3, column 6, just after the five letters of
  // "three".
  EXPECT_EQ(take(p, n), "one\r\n\x1b[0;1mtwo\x1b[0m\r\nthree\x1b[3;6H");
  // Formatters read the terminal when asked to format, not when created, so the existing one picks
  // up the new line.
  write("\r\nfour");
  ASSERT_EQ(ghostty_formatter_format_alloc(plain, nullptr, &p, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(take(p, n), "one\ntwo\nthree\nfour");
  ghostty_formatter_free(plain);
  ghostty_formatter_free(vt);

  make(10, 4, 1000);
  o.format = GHOSTTY_FORMATTER_PLAIN;
  ASSERT_EQ(ghostty_formatter_terminal_new(nullptr, &plain, t, o), GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_formatter_format_alloc(plain, nullptr, &p, &n), GHOSTTY_SUCCESS);
  // A blank terminal formats successfully to zero bytes. The cursor extra is still set in o, yet
  // it adds nothing to plain output.
  EXPECT_EQ(n, 0u);
  ghostty_formatter_free(plain);
}

// Owns one gesture and three reusable event objects. The series settings go on the press event:
// the unit for the first, second and third press, and how far apart in position (100) and time
// (300 ms) presses may be and still count as repeats.
struct Gesture {
  GhosttySelectionGesture g = nullptr;
  GhosttySelectionGestureEvent press = nullptr, drag = nullptr, release = nullptr;
  Gesture() {
    ghostty_selection_gesture_new(nullptr, &g);
    ghostty_selection_gesture_event_new(nullptr, &press, GHOSTTY_SELECTION_GESTURE_PRESS);
    ghostty_selection_gesture_event_new(nullptr, &drag, GHOSTTY_SELECTION_GESTURE_DRAG);
    ghostty_selection_gesture_event_new(nullptr, &release, GHOSTTY_SELECTION_GESTURE_RELEASE);
    GhosttySelectionGestureBehaviors b{{GHOSTTY_SELECTION_BEHAVIOR_CELL,
                                        GHOSTTY_SELECTION_BEHAVIOR_WORD,
                                        GHOSTTY_SELECTION_BEHAVIOR_LINE}};
    double distance = 100;
    uint64_t interval = 300'000'000;
    ghostty_selection_gesture_event_set(press, GHOSTTY_SELECTION_GESTURE_EVENT_OPT_BEHAVIORS, &b);
    ghostty_selection_gesture_event_set(press, GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REPEAT_DISTANCE,
                                        &distance);
    ghostty_selection_gesture_event_set(
        press, GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REPEAT_INTERVAL_NS, &interval);
  }
  ~Gesture() {
    ghostty_selection_gesture_event_free(press);
    ghostty_selection_gesture_event_free(drag);
    ghostty_selection_gesture_event_free(release);
    ghostty_selection_gesture_free(g, nullptr);
  }
  // Overwrites the event's reference, position and time on every call, so nothing from its
  // previous use remains. The position assumes cells 8 pixels wide at height 0: column 5 is x =
  // 40.
  GhosttyResult apply(GhosttyTerminal t, GhosttySelectionGestureEvent e, GhosttyGridRef r,
                      uint64_t time_ns, GhosttySelection* out) {
    ghostty_selection_gesture_event_set(e, GHOSTTY_SELECTION_GESTURE_EVENT_OPT_REF, &r);
    GhosttySurfacePosition pos{double(r.x) * 8, 0};
    ghostty_selection_gesture_event_set(e, GHOSTTY_SELECTION_GESTURE_EVENT_OPT_POSITION, &pos);
    ghostty_selection_gesture_event_set(e, GHOSTTY_SELECTION_GESTURE_EVENT_OPT_TIME_NS, &time_ns);
    out->size = sizeof *out;
    return ghostty_selection_gesture_event(g, t, e, out);
  }
};

TEST_F(View, GestureSelectsCellsWordsAndLines) {
  make(20, 3, 1000);
  write("foo bar-baz qux");
  Gesture gs;
  GhosttySelection s{};
  // Formats with unwrap on and trim off. EXPECT is used because the lambda returns a string, which
  // rules out ASSERT.
  auto text = [&](const GhosttySelection& sel) {
    GhosttySelectionFormatOptions o{sizeof o, GHOSTTY_FORMATTER_PLAIN, true, false, &sel};
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(ghostty_terminal_selection_format_alloc(t, nullptr, o, &p, &n), GHOSTTY_SUCCESS);
    return take(p, n);
  };
  // One press selects nothing; dragging selects cells.
  EXPECT_EQ(gs.apply(t, gs.press, ref(4, 0), 1'000'000, &s), GHOSTTY_NO_VALUE);
  // Press on column 4 and drag to column 6 take in both end cells, giving "bar".
  ASSERT_EQ(gs.apply(t, gs.drag, ref(6, 0), 2'000'000, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(text(s), "bar");
  ASSERT_EQ(gs.apply(t, gs.release, ref(6, 0), 3'000'000, &s), GHOSTTY_SUCCESS);
  // A new series: the second press selects the word, the third the line.
  EXPECT_EQ(gs.apply(t, gs.press, ref(5, 0), 1'000'000'000, &s), GHOSTTY_NO_VALUE);
  gs.apply(t, gs.release, ref(5, 0), 1'010'000'000, &s);
  // This press comes 100 ms after the previous one, within the 300 ms interval, so it counts as
  // the second. The hyphen does not end a word under the default boundaries.
  ASSERT_EQ(gs.apply(t, gs.press, ref(5, 0), 1'100'000'000, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(text(s), "bar-baz");
  gs.apply(t, gs.release, ref(5, 0), 1'110'000'000, &s);
  // Another 100 ms later comes the third press, which selects the line up to its last written
  // character.
  ASSERT_EQ(gs.apply(t, gs.press, ref(5, 0), 1'200'000'000, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(text(s), "foo bar-baz qux");
  gs.apply(t, gs.release, ref(5, 0), 1'210'000'000, &s);
  // Long after, a press starts a new series; dragging after a double press extends by words.
  EXPECT_EQ(gs.apply(t, gs.press, ref(5, 0), 3'000'000'000, &s), GHOSTTY_NO_VALUE);
  // Column 1 is 32 pixels from column 5, under the repeat distance of 100, so this is a second
  // press although it hits another word.
  ASSERT_EQ(gs.apply(t, gs.press, ref(1, 0), 3'100'000'000, &s), GHOSTTY_SUCCESS);
  // The drag ends inside "bar-baz" but takes the whole word, because the series selects by words
  // after two presses.
  ASSERT_EQ(gs.apply(t, gs.drag, ref(5, 0), 3'200'000'000, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(text(s), "foo bar-baz");
}

} // namespace
} // namespace vtcore
