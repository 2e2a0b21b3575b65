// The terminal through its C interface: options, queries, modes, callbacks and replies.
#include <vector>

#include "fixture.h"

namespace vtcore {
namespace {

using Term = capi::test::CTerminal;

TEST_F(Term, CreationRejectsAnEmptyGrid) {
  GhosttyTerminal other = nullptr;
  EXPECT_EQ(ghostty_terminal_new(nullptr, &other, {0, 24, 0, 0}), GHOSTTY_INVALID_VALUE);
  EXPECT_EQ(other, nullptr);
}

TEST_F(Term, PwdIsEmptyUntilReportedAndKeepsOnlyValidUtf8) {
  int changes = 0;
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_USERDATA, &changes);
  auto cb = +[](GhosttyTerminal, void* ud) { ++*static_cast<int*>(ud); };
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_PWD_CHANGED, reinterpret_cast<void*>(cb));
  GhosttyString s{};
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_PWD, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(s.len, 0u);
  write("\x1b]7;file://host/tmp/a\x07");
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_PWD, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ptr), s.len), "file://host/tmp/a");
  write("\x1b]7;/bad\xff\x07");
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_PWD, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ptr), s.len), "file://host/tmp/a");
  write("\x1b]7;\x07");
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_PWD, &s), GHOSTTY_SUCCESS);
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(changes, 2);
}

TEST_F(Term, CursorColorHasNoValueUntilSet) {
  GhosttyColorRgb c{};
  EXPECT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLOR_CURSOR, &c), GHOSTTY_NO_VALUE);
  GhosttyColorRgb red{255, 0, 0};
  ASSERT_EQ(ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_COLOR_CURSOR, &red), GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLOR_CURSOR, &c), GHOSTTY_SUCCESS);
  EXPECT_EQ(c.r, 255);
  write("\x1b]12;#00ff00\x07");
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLOR_CURSOR, &c), GHOSTTY_SUCCESS);
  EXPECT_EQ(c.g, 255);
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_COLOR_CURSOR, nullptr);
  write("\x1b]112\x07");
  EXPECT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLOR_CURSOR, &c), GHOSTTY_NO_VALUE);
}

TEST_F(Term, AnsiAndDecModesAreDistinct) {
  bool on = true;
  ASSERT_EQ(ghostty_terminal_mode_set(t, 12 | GHOSTTY_MODE_ANSI, true), GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_terminal_mode_get(t, 12, &on), GHOSTTY_SUCCESS);
  EXPECT_FALSE(on);
  ASSERT_EQ(ghostty_terminal_mode_get(t, 12 | GHOSTTY_MODE_ANSI, &on), GHOSTTY_SUCCESS);
  EXPECT_TRUE(on);
  EXPECT_EQ(ghostty_terminal_mode_get(t, 31337, &on), GHOSTTY_INVALID_VALUE);
  EXPECT_EQ(ghostty_terminal_mode_set(t, 31337, true), GHOSTTY_INVALID_VALUE);
  write("\x1b[?2004h");
  ASSERT_EQ(ghostty_terminal_mode_get(t, 2004, &on), GHOSTTY_SUCCESS);
  EXPECT_TRUE(on);
}

TEST_F(Term, QueriesAreAnsweredInsideTheWrite) {
  struct Case {
    const char* query;
    const char* reply;
  };
  const Case cases[] = {
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[=c", "\x1bP!|00000000\x1b\\"},
      {"\x1b[5n", "\x1b[0n"},
      {"ab\x1b[6n", "\x1b[1;3R"},
      {"ab\x1b[?6n", "\x1b[?1;3;1R"},
      {"\x1b[?2004$p", "\x1b[?2004;2$y"},
      {"\x1b[?7$p", "\x1b[?7;1$y"},
      {"\x1b[?9999$p", "\x1b[?9999;0$y"},
      {"\x1b[4$p", "\x1b[4;2$y"},
      {"\x1b[18t", "\x1b[8;4;10t"},
      {"\x1b[?u", "\x1b[?0u"},
      {"\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
      {"\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\"},
      {"\x1bP$qm\x1b\\", "\x1bP1$r0m\x1b\\"},
      {"\x1b[1;2r\x1bP$qr\x1b\\", "\x1bP1$r1;2r\x1b\\"},
  };
  for (const auto& c : cases) {
    make(10, 4, 1000);
    write(c.query);
    EXPECT_EQ(take_replies(), c.reply) << c.query;
  }
}

TEST_F(Term, CallbacksAnswerDeviceAttributesSizeSchemeAndEnquiry) {
  auto da = +[](GhosttyTerminal, void*, GhosttyDeviceAttributes* out) {
    out->primary.conformance_level = 62;
    out->primary.num_features = 0;
    out->secondary = {1, 0, 0};
    out->tertiary.unit_id = 0;
    return true;
  };
  auto size = +[](GhosttyTerminal, void*, GhosttySizeReportSize* out) {
    *out = {24, 80, 8, 16};
    return true;
  };
  auto scheme = +[](GhosttyTerminal, void*, uint32_t* out) {
    *out = GHOSTTY_COLOR_SCHEME_DARK;
    return true;
  };
  static const uint8_t answer[] = "hello";
  auto enq = +[](GhosttyTerminal, void*) { return GhosttyString{answer, 5}; };
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES, reinterpret_cast<void*>(da));
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SIZE, reinterpret_cast<void*>(size));
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_COLOR_SCHEME, reinterpret_cast<void*>(scheme));
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_ENQUIRY, reinterpret_cast<void*>(enq));
  write("\x1b[c\x1b[>c\x1b[14t\x1b[16t\x1b[?996n\x05");
  EXPECT_EQ(take_replies(), "\x1b[?62c\x1b[>1;0;0c\x1b[4;384;640t\x1b[6;16;8t\x1b[?997;1nhello");
  write("\x1b[?2048h");
  EXPECT_EQ(take_replies(), "\x1b[48;24;80;384;640t");
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_ENQUIRY, nullptr);
  write("\x05");
  EXPECT_EQ(take_replies(), "");
}

// A callback may read the terminal; it sees the state after the action that triggered it.
TEST_F(Term, CallbacksSeeConsistentState) {
  struct Seen {
    GhosttyTerminal t;
    std::vector<uint16_t> xs;
  } seen{t, {}};
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_USERDATA, &seen);
  auto bell = +[](GhosttyTerminal term, void* ud) {
    uint16_t x = 0;
    ghostty_terminal_get(term, GHOSTTY_TERMINAL_DATA_CURSOR_X, &x);
    static_cast<Seen*>(ud)->xs.push_back(x);
    // Output written from a callback is parsed after the current write, not inside it.
    ghostty_terminal_vt_write(term, reinterpret_cast<const uint8_t*>("!"), 1);
  };
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_BELL, reinterpret_cast<void*>(bell));
  write("ab\x07"
        "cd\x07");
  EXPECT_EQ(seen.xs, (std::vector<uint16_t>{2, 4}));
  uint16_t x = 0;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_CURSOR_X, &x);
  EXPECT_EQ(x, 6);
}

TEST_F(Term, ScrollbarAndViewport) {
  for (int i = 0; i < 10; ++i)
    write("line\r\n");
  GhosttyTerminalScrollbar sb{};
  ASSERT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SCROLLBAR, &sb), GHOSTTY_SUCCESS);
  EXPECT_EQ(sb.total, 11u);
  EXPECT_EQ(sb.len, 4u);
  EXPECT_EQ(sb.offset, 7u);
  GhosttyTerminalScrollViewport up{GHOSTTY_SCROLL_VIEWPORT_DELTA, {}};
  up.value.delta = -3;
  ghostty_terminal_scroll_viewport(t, up);
  bool active = true;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_VIEWPORT_ACTIVE, &active);
  EXPECT_FALSE(active);
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SCROLLBAR, &sb);
  EXPECT_EQ(sb.offset, 4u);
  // New output does not move a viewport that shows the scrollback.
  write("more\r\n");
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SCROLLBAR, &sb);
  EXPECT_EQ(sb.offset, 4u);
  ghostty_terminal_scroll_viewport(t, {GHOSTTY_SCROLL_VIEWPORT_BOTTOM, {}});
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_VIEWPORT_ACTIVE, &active);
  EXPECT_TRUE(active);
  size_t rows = 0;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS, &rows);
  EXPECT_EQ(rows, 8u);
}

TEST_F(Term, ActiveScreenAndResize) {
  int32_t screen = -1;
  write("\x1b[?1049h");
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN, &screen);
  EXPECT_EQ(screen, GHOSTTY_TERMINAL_SCREEN_ALTERNATE);
  EXPECT_EQ(ghostty_terminal_resize(t, 0, 5, 8, 16), GHOSTTY_INVALID_VALUE);
  ASSERT_EQ(ghostty_terminal_resize(t, 20, 5, 8, 16), GHOSTTY_SUCCESS);
  uint16_t cols = 0;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLS, &cols);
  EXPECT_EQ(cols, 20);
}

// A size too large for memory is answered, not thrown through the interface, and leaves the
// terminal as it was: still the last size that fitted, and still writing.
TEST_F(Term, SizesTooLargeForMemoryAnswerOutOfMemory) {
  GhosttyTerminal other = nullptr;
  EXPECT_EQ(ghostty_terminal_new(nullptr, &other, {65535, 65535, 0, 0}), GHOSTTY_OUT_OF_MEMORY);
  EXPECT_EQ(other, nullptr);
  struct Case {
    uint16_t cols, rows;
    GhosttyResult result;
    uint16_t cols_after, rows_after;
  };
  const Case cases[] = {
      {20, 5, GHOSTTY_SUCCESS, 20, 5},
      {65535, 65535, GHOSTTY_OUT_OF_MEMORY, 20, 5},
      {4097, 4096, GHOSTTY_OUT_OF_MEMORY, 20, 5},
      {1024, 512, GHOSTTY_SUCCESS, 1024, 512},
      {65535, 2, GHOSTTY_SUCCESS, 65535, 2},
      {65535, 65535, GHOSTTY_OUT_OF_MEMORY, 65535, 2},
      {12, 3, GHOSTTY_SUCCESS, 12, 3},
  };
  write("kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    EXPECT_EQ(ghostty_terminal_resize(t, c.cols, c.rows, 8, 16), c.result);
    uint16_t cols = 0, rows = 0;
    ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLS, &cols);
    ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_ROWS, &rows);
    EXPECT_EQ(cols, c.cols_after);
    EXPECT_EQ(rows, c.rows_after);
    GhosttyCell cell = 0;
    GhosttyGridRef r = ref(0, 0);
    ASSERT_EQ(ghostty_grid_ref_cell(&r, &cell), GHOSTTY_SUCCESS);
    uint32_t cp = 0;
    ghostty_cell_get(cell, GHOSTTY_CELL_DATA_CODEPOINT, &cp);
    EXPECT_EQ(cp, uint32_t('k'));
  }
}

TEST_F(Term, OverLongApcIsDroppedAndLaterTextPrints) {
  size_t limit = 16;
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_APC_MAX_BYTES, &limit);
  write("\x1b_Ga=q,i=1;" + std::string(64, 'A') + "\x1b\\ok");
  EXPECT_EQ(take_replies(), "");
  GhosttyCell c = 0;
  GhosttyGridRef r = ref(0, 0);
  ASSERT_EQ(ghostty_grid_ref_cell(&r, &c), GHOSTTY_SUCCESS);
  uint32_t cp = 0;
  ghostty_cell_get(c, GHOSTTY_CELL_DATA_CODEPOINT, &cp);
  EXPECT_EQ(cp, uint32_t('o'));
}

} // namespace
} // namespace vtcore
