// Screen operations: each case feeds a stream to a small terminal and checks the viewport and
// the cursor.
#include <gtest/gtest.h>

#include "screen_text.h"

namespace vtcore {
namespace {

using test::feed;
using test::screen_text;

struct ScreenCase {
  const char* name;
  std::string input;
  std::string screen; // 4 rows, `cols` wide
  int row, col;
  uint16_t cols = 10;
};

const std::vector<ScreenCase> kScreenCases = {
    {"print and wrap", "0123456789abc", "0123456789\nabc\n\n\n", 1, 3},
    {"pending wrap stays on the last column", "0123456789", "0123456789\n\n\n\n", 0, 9},
    {"cr lf", "ab\r\ncd", "ab\ncd\n\n\n", 1, 2},
    {"scroll", "1\r\n2\r\n3\r\n4\r\n5", "2\n3\n4\n5\n", 3, 1},
    {"cup and erase line", "abcdef\x1b[1;3H\x1b[K", "ab\n\n\n\n", 0, 2},
    {"erase display below", "aaaa\r\nbbbb\r\ncccc\x1b[2;2H\x1b[J", "aaaa\nb\n\n\n", 1, 1},
    {"erase display above", "aaaa\r\nbbbb\r\ncccc\x1b[2;2H\x1b[1J", "\n  bb\ncccc\n\n", 1, 1},
    {"insert chars", "abcdef\x1b[1;2H\x1b[2@", "a  bcdef\n\n\n\n", 0, 1},
    {"delete chars", "abcdef\x1b[1;2H\x1b[2P", "adef\n\n\n\n", 0, 1},
    {"erase chars", "abcdef\x1b[1;2H\x1b[2X", "a  def\n\n\n\n", 0, 1},
    {"insert lines", "1\r\n2\r\n3\x1b[2H\x1b[L", "1\n\n2\n3\n", 1, 0},
    {"delete lines", "1\r\n2\r\n3\x1b[1H\x1b[M", "2\n3\n\n\n", 0, 0},
    {"scroll region", "\x1b[2;3r1\r\n2\r\n3\r\n4\r\n5", "1\n4\n5\n\n", 2, 1},
    {"origin mode", "\x1b[2;3r\x1b[?6h\x1b[1;1Hx", "\nx\n\n\n", 1, 1},
    {"tabs", "a\tb\x1b[3gc", "a       bc\n\n\n\n", 0, 9},
    {"back tab", "\x1b[1;10H\x1b[Zx", "        x\n\n\n\n", 0, 9},
    {"dec special graphics", "\x1b(0lqk\x1b(Bq", "\u250c\u2500\u2510q\n\n\n\n", 0, 4},
    {"save restore",
     "ab\x1b"
     "7\x1b[3;3Hx\x1b"
     "8y",
     "aby\n\n  x\n\n", 0, 3},
    {"wide char",
     "\xe4\xb8\xad"
     "a",
     "\xe4\xb8\xad"
     "a\n\n\n\n",
     0, 3},
    {"wide char wraps at edge", "123456789\xe4\xb8\xad", "123456789\n\xe4\xb8\xad\n\n\n", 1, 2},
    {"combining mark", "e\xcc\x81x", "e\xcc\x81x\n\n\n\n", 0, 2},
    {"overwrite half of wide", "\xe4\xb8\xad\x1b[1;2Hx", " x\n\n\n\n", 0, 2},
    {"rep", "ab\x1b[3b", "abbbb\n\n\n\n", 0, 5},
    {"reverse index at top", "a\x1b[1;1H\x1bMb", "b\na\n\n\n", 0, 1},
    {"left right margins", "\x1b[?69h\x1b[3;5s\x1b[1;3Habcdef", "  abc\n  def\n\n\n", 1, 4},
    {"alignment", "\x1b#8", "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE\n", 0, 0},
    {"alt screen", "main\x1b[?1049hALT\x1b[?1049l", "main\n\n\n\n", 0, 4},
    {"alt screen shows its own", "main\x1b[?1049h\x1b[Halt", "alt\n\n\n\n", 0, 3},
    {"autowrap off", "\x1b[?7l0123456789abc", "012345678c\n\n\n\n", 0, 9},
    {"insert mode", "abc\x1b[1;1H\x1b[4hX", "Xabc\n\n\n\n", 0, 1},
    {"cursor clamps", "\x1b[99;99Hx", "\n\n\n         x\n", 3, 9},
    {"bs at column 0", "\x08\x08x", "x\n\n\n\n", 0, 1},
    {"nel and ind",
     "a\x1b"
     "Eb\x1b"
     "Dc",
     "a\nb\n c\n\n", 2, 2},
    {"ris",
     "abc\x1b"
     "c",
     "\n\n\n\n", 0, 0},
    // Insertion with the cursor on the right half of a wide character blanks both halves.
    {"insert mode on the right half of a wide character", "\x1b[18G\U0001F600\x1b[4h\x1b[19Gxy",
     "                  xy\n\n\n\n", 0, 19, 20},
    {"ich on the right half of a wide character", "\x1b[18G\U0001F600\x1b[19G\x1b[@x",
     "                  x\n\n\n\n", 0, 19, 20},
    {"ich 2 on the right half of a wide character", "ab\x1b[18G\U0001F600\x1b[19G\x1b[2@",
     "ab\n\n\n\n", 0, 18, 20},
    {"insert mode on the left half of a wide character", "\x1b[18G\U0001F600\x1b[4h\x1b[18Gxy",
     "                 xy\n\n\n\n", 0, 19, 20},
    // A wide character pushed off the right edge takes its combining mark with it.
    {"ich pushes a wide character with a mark off the edge",
     "\x1b[9G\u4e2d\u0301\x1b[1G\x1b[@\x1b[10Gz", "         z\n\n\n\n", 0, 9},
    {"insert mode pushes a wide character with a mark off the edge",
     "\x1b[9G\u4e2d\u0301\x1b[1G\x1b[4hA\x1b[4l\x1b[10Gz", "A        z\n\n\n\n", 0, 9},
    {"ich 2 pushes a wide character with a mark off the edge",
     "\x1b[8G\u4e2d\u0301\x1b[1G\x1b[2@\x1b[10Gz", "         z\n\n\n\n", 0, 9},
    {"ich pushes a wide character with a mark off, then a mark follows",
     "\x1b[9G\u4e2d\u0301\x1b[1G\x1b[@\x1b[9Gz\u0300", "        z\u0300\n\n\n\n", 0, 9},
    // Soft reset leaves the cursor where it is.
    {"soft reset keeps the cursor", "\x1b[3;5H\x1b[!px", "\n\n    x\n\n", 2, 5},
    {"soft reset keeps the cursor in origin mode", "\x1b[2;3r\x1b[?6h\x1b[2;5H\x1b[!px",
     "\n\n    x\n\n", 2, 5},
    // Backspace with a pending wrap moves one left, unless reverse wrap is on.
    {"bs with a pending wrap", "0123456789\bx", "01234567x9\n\n\n\n", 0, 9},
    {"bs with a pending wrap after a wide character", "01234567\u4e2d\bx", "01234567x\n\n\n\n", 0,
     9},
    {"bs with a pending wrap and reverse wrap", "\x1b[?45h0123456789\bx", "012345678x\n\n\n\n", 0,
     9},
};

TEST(Screen, ControlFunctions) {
  for (const auto& c : kScreenCases) {
    Terminal t(c.cols, 4, 10000);
    feed(t, c.input);
    EXPECT_EQ(screen_text(t), c.screen) << c.name;
    EXPECT_EQ(t.cursor().y, c.row) << c.name;
    EXPECT_EQ(t.cursor().x, c.col) << c.name;
  }
}

TEST(Screen, WrapFlagsAndScrollback) {
  Terminal t(5, 2, 100000);
  feed(t, "abcdefgh\r\nxy\r\nz");
  EXPECT_EQ(t.grid().history_rows(), 2u);
  uint64_t first = t.grid().first_abs();
  EXPECT_TRUE(t.grid().row_at(first).meta().flags & row::kWrap);
  EXPECT_TRUE(t.grid().row_at(first + 1).meta().flags & row::kWrapContinuation);
  EXPECT_EQ(test::row_text(t, first), "abcde");
  EXPECT_EQ(test::row_text(t, first + 1), "fgh");
}

TEST(Screen, ReflowKeepsCursorOnItsCharacter) {
  Terminal t(10, 3, 100000);
  feed(t, "0123456789abcdef");
  ASSERT_TRUE(t.resize(5, 3, 8, 16));
  EXPECT_EQ(screen_text(t), "56789\nabcde\nf\n");
  EXPECT_EQ(t.cursor().y, 2);
  EXPECT_EQ(t.cursor().x, 1);
  ASSERT_TRUE(t.resize(20, 3, 8, 16));
  EXPECT_EQ(screen_text(t), "0123456789abcdef\n\n\n");
  EXPECT_EQ(t.cursor().y, 0);
  EXPECT_EQ(t.cursor().x, 16);
}

TEST(Screen, ScrollbackStaysWithinItsByteLimit) {
  const uint64_t limit = 256 * 1024;
  Terminal t(80, 24, limit);
  std::string line(79, 'x');
  line += "\r\n";
  for (int i = 0; i < 20000; ++i)
    feed(t, line);
  EXPECT_LE(t.grid().history_bytes(), limit);
  EXPECT_GT(t.grid().history_rows(), 100u);
}

// Resizing to a very wide grid keeps the scrollback within its limit all along, not only once
// the resize is done: the pages that cannot stay are never laid out at the new width.
TEST(Screen, ResizeToAVeryWideGridStaysWithinTheScrollbackLimit) {
  const uint64_t limit = 1024 * 1024;
  for (uint16_t cols : {uint16_t(2000), uint16_t(65535)}) {
    Terminal t(80, 24, limit);
    std::string line(79, 'x');
    line += "\r\n";
    for (int i = 0; i < 5000; ++i)
      feed(t, line);
    feed(t, "last");
    ASSERT_GT(t.grid().history_rows(), 1000u);
    Page::memory().reset_peak();
    const size_t before = Page::memory().held;
    ASSERT_TRUE(t.resize(cols, 24, 8, 16));
    // The new active areas of both screens, one page of scrollback being filled, the limit.
    const size_t active = 2 * size_t(cols) * 24 * sizeof(Cell);
    const size_t page = size_t(cols) * sizeof(Cell) * std::max<size_t>(1, 16384 / cols);
    EXPECT_LE(Page::memory().peak, before + limit + active + page) << cols << " columns";
    EXPECT_LE(t.grid().history_bytes(), limit) << cols << " columns";
    EXPECT_GT(t.grid().history_rows(), 0u) << cols << " columns";
    EXPECT_EQ(screen_text(t).substr(0, 5), "xxxxx") << cols << " columns";
  }
}

} // namespace
} // namespace vtcore
