// The render box: grid arithmetic, scroll position against the scrollback, atlas changes with
// the pixel ratio, the caret, cursor shapes as painted, and paints that survive failures.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "client/termview/render_box.h"
#include "client/termview/test/frame_fixture.h"

namespace client::termview {
namespace {

using vtbind::RenderStateCursorVisualStyle;

struct BoxFixture {
  explicit BoxFixture(TerminalTheme theme = test::testTheme())
      : terminal(10, 4, 1 << 20),
        box({.terminal = &terminal,
             .theme = std::move(theme),
             .metrics = test::testMetrics(),
             .scroll = &scroll,
             .cache = &cache,
             .onResize = [this](int c, int r) { resizes.emplace_back(c, r); },
             .requestPaint = {},
             .requestLayout = [this] { ++layoutRequests; },
             .reportFailure = [this](const std::string& what) { failures.push_back(what); }}) {
    box.attach();
  }

  QImage paint(double ratio = 1) {
    const auto& s = box.paintState();
    QImage image(static_cast<int>(s.cols * 8 * ratio), static_cast<int>(s.rows * 16 * ratio),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    box.paint(painter);
    return image;
  }
  void lines(int n) {
    for (int i = 0; i < n; ++i) {
      terminal.write("line\r\n");
    }
  }
  void relayout() { box.layout(QSizeF(80, 64), 1); }

  vtbind::Terminal terminal;
  TerminalRenderCache cache;
  TerminalScrollState scroll;
  std::vector<std::pair<int, int>> resizes;
  std::vector<std::string> failures;
  int layoutRequests = 0;
  TerminalRenderBox box;
};

// A glyph mask blended straight into the frame is source-over of the tinted mask to the bit, for
// every coverage, opaque and translucent colours, widths that leave a remainder beside groups of
// four or eight pixels, coverage in 32-bit or 8-bit pixels, and either blend width; the mask is
// part of a larger lane whose covered pixels beside it stay out, and the frame's pixels beside
// the mask (a row's last ones, read past its width) stay as they were. Placed past the frame's
// right edge, only what falls inside is drawn. Masks of one row too, down to the one pixel a
// glyph of a grid drawn small is.
TEST(GlyphBlendTest, IsSourceOverOfTheTintedMask) {
  auto premultiplied = [](QRgb c) {
    const std::uint32_t a = qAlpha(c);
    return qRgba((qRed(c) * a + 127) / 255, (qGreen(c) * a + 127) / 255, (qBlue(c) * a + 127) / 255,
                 a);
  };
  auto times = [](std::uint32_t v, std::uint32_t a) {
    const std::uint32_t t = v * a + 128;
    return (t + (t >> 8)) >> 8;
  };
  constexpr int kMaskLeft = 2;
  for (const int maskRows : {3, 1})
    for (const QRgb color : {qRgba(0x12, 0xc4, 0x7f, 255), qRgba(0xff, 0xff, 0xff, 255),
                             qRgba(0x80, 0x20, 0xf0, 0x90)}) {
      for (int width = 1; width <= 17; ++width) {
        QImage lane(width + 2 * kMaskLeft + 7, maskRows, QImage::Format_ARGB32_Premultiplied);
        lane.fill(qRgba(0, 0, 0, 0xc8));
        for (int y = 0; y < maskRows; ++y) {
          for (int x = 0; x < width; ++x) {
            const int c = (37 * (x + width * y) + 11 * width) % 256;
            lane.setPixel(kMaskLeft + x, y, qRgba(0, 0, 0, y == 1 && x % 4 < 2 ? 0 : c));
          }
        }
        QImage frame(width + 3, maskRows, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < maskRows; ++y) {
          for (int x = 0; x < frame.width(); ++x) {
            frame.setPixel(x, y, qRgba((x * 53) % 256, (y * 91) % 256, (x * y * 17) % 256, 255));
          }
        }
        // At the frame's left edge, and four pixels in, which puts the mask's last pixel past the
        // frame's right edge.
        for (const int dstX : {0, 4}) {
          QImage expected = frame.copy();
          for (int y = 0; y < maskRows; ++y) {
            for (int x = 0; x < width && dstX + x < frame.width(); ++x) {
              const std::uint32_t c = qAlpha(lane.pixel(kMaskLeft + x, y));
              const QRgb full = premultiplied(color);
              const QRgb d = expected.pixel(dstX + x, y);
              const std::uint32_t a = times(qAlpha(full), c);
              auto channel = [&](std::uint32_t s, std::uint32_t dc) {
                return times(s, c) + times(dc, 255 - a);
              };
              if (c != 0) {
                expected.setPixel(
                    dstX + x, y,
                    qRgba(channel(qRed(full), qRed(d)), channel(qGreen(full), qGreen(d)),
                          channel(qBlue(full), qBlue(d)), a + times(qAlpha(d), 255 - a)));
              }
            }
          }
          // The text lane keeps coverage in bytes, other masks in the alpha of 32-bit pixels.
          for (const auto format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_Alpha8}) {
            const QImage source = lane.convertToFormat(format);
            for (const auto step : {detail::BlendWidth::four, detail::BlendWidth::eight}) {
              SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(maskRows) + " at " +
                           std::to_string(dstX) + " colour " + std::to_string(color) + " format " +
                           std::to_string(format) + " step " +
                           std::to_string(static_cast<int>(step)));
              QImage blended = frame.copy();
              detail::blendMask(blended, blended.rect(), source, kMaskLeft, 0, width, maskRows,
                                dstX, 0, color, step);
              for (int y = 0; y < maskRows; ++y) {
                for (int x = 0; x < frame.width(); ++x) {
                  ASSERT_EQ(blended.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
                }
              }
            }
          }
        }
      }
    }
}

TEST(RenderBoxTest, GridFromTheSpaceGiven) {
  struct Case {
    QSizeF max;
    QSizeF size;
    int cols, rows;
  };
  const Case cases[] = {
      {{805, 100}, {800, 96}, 100, 6},
      {{7.9, 100}, {0, 96}, 0, 6},
      {{805, std::numeric_limits<double>::infinity()}, {800, 0}, 100, 0},
  };
  for (const auto& c : cases) {
    BoxFixture f;
    EXPECT_EQ(f.box.layout(c.max, 1), c.size);
    EXPECT_EQ(f.box.paintState().cols, c.cols);
    EXPECT_EQ(f.box.paintState().rows, c.rows);
    // An empty grid leaves the terminal alone.
    const bool resized = c.cols > 0 && c.rows > 0;
    EXPECT_EQ(f.resizes.size(), resized ? 1u : 0u);
    EXPECT_EQ(f.terminal.scrollbar().length, resized ? std::uint64_t(c.rows) : 4u);
  }
}

TEST(RenderBoxTest, OutputKeepsTheBottomOrTheScrolledPlace) {
  BoxFixture f;
  f.relayout();
  f.lines(10);
  f.relayout();
  const double bottom = f.scroll.maxExtent();
  EXPECT_GT(bottom, 0);
  EXPECT_EQ(f.scroll.pixels(), bottom);

  // Within one row of the bottom the view follows new output.
  f.scroll.jumpTo(bottom - 8);
  f.box.onScroll();
  f.lines(3);
  f.relayout();
  EXPECT_EQ(f.scroll.pixels(), f.scroll.maxExtent());

  // 2.5 rows up: the terminal's viewport moves 3 rows up.
  const auto before = f.terminal.scrollbar();
  f.scroll.jumpTo(f.scroll.maxExtent() - 2.5 * 16);
  f.box.onScroll();
  EXPECT_EQ(f.terminal.scrollbar().offset, before.offset - 3);
  const double kept = f.scroll.pixels();
  f.lines(3);
  f.relayout();
  EXPECT_EQ(f.scroll.pixels(), kept);
  EXPECT_FALSE(f.box.atBottom());
}

TEST(RenderBoxTest, AlternateScreenHasNoScrollbackExtent) {
  BoxFixture f;
  f.relayout();
  f.lines(10);
  f.relayout();
  const double primary = f.scroll.pixels();
  f.terminal.write("\x1b[?1049h");
  f.scroll.setActiveScreen(vtbind::TerminalScreen::alternate);
  f.relayout();
  EXPECT_TRUE(f.box.atBottom());
  EXPECT_EQ(f.scroll.minExtent(), -std::numeric_limits<double>::infinity());
  f.scroll.jumpTo(-500); // never clamped there
  EXPECT_EQ(f.scroll.pixels(), -500);
  f.terminal.write("\x1b[?1049l");
  f.scroll.setActiveScreen(vtbind::TerminalScreen::primary);
  EXPECT_EQ(f.scroll.pixels(), primary);
}

// A primary screen scrolled up before a full-screen program ran is where it was when the program
// leaves, in the scroll position and in the terminal's viewport; one at the bottom stays there.
TEST(RenderBoxTest, LeavingTheAlternateScreenPutsTheScrolledPlaceBack) {
  for (const double rowsUp : {0.0, 3.0}) {
    SCOPED_TRACE(rowsUp);
    BoxFixture f;
    f.relayout();
    f.lines(10);
    f.relayout();
    f.scroll.jumpTo(f.scroll.maxExtent() - rowsUp * 16);
    f.box.onScroll();
    const double pixels = f.scroll.pixels();
    const auto viewport = f.terminal.scrollbar().offset;

    f.terminal.write("\x1b[?1049h");
    f.scroll.setActiveScreen(vtbind::TerminalScreen::alternate);
    f.relayout();
    f.terminal.write("\x1b[?1049l");
    f.scroll.setActiveScreen(vtbind::TerminalScreen::primary);
    f.relayout();
    EXPECT_EQ(f.scroll.pixels(), pixels);
    EXPECT_EQ(f.terminal.scrollbar().offset, viewport);
    EXPECT_EQ(f.box.atBottom(), rowsUp == 0);
  }
}

TEST(RenderBoxTest, NewPixelRatioBindsANewAtlasAndRebuildsAllRows) {
  BoxFixture f;
  f.relayout();
  f.paint();
  const Atlas* first = &f.box.atlas();
  f.box.layout(QSizeF(80, 64), 2);
  EXPECT_NE(&f.box.atlas(), first);
  EXPECT_EQ(f.box.atlas().config().devicePixelRatio, 2);
  f.paint(2);
  EXPECT_EQ(f.box.frameBuilder().rebuiltRows().size(), 4u);
  EXPECT_EQ(f.resizes.size(), 1u); // the grid, and with it the terminal's cell size, stayed
}

TEST(RenderBoxTest, ShapedRunsDrawInTheirColourWithinTheirCells) {
  for (double ratio : {1.0, 2.0}) {
    BoxFixture f;
    f.box.layout(QSizeF(80, 64), ratio);
    f.terminal.write("\x1b[38;2;0;255;0m=>=\x1b[m");
    const QImage image = f.paint(ratio);
    int green = 0;
    int outside = 0;
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        const bool inRun = x < 24 * ratio && y < 16 * ratio;
        if (inRun && qGreen(pixel) > 200 && qRed(pixel) < 80) {
          ++green;
        } else if (!inRun && pixel != background && y >= 16 * ratio) {
          ++outside;
        }
      }
    }
    EXPECT_GT(green, 4) << ratio;
    EXPECT_EQ(outside, 0) << ratio;
  }
}

TEST(RenderBoxTest, CaretSitsOnTheHeadOfAWideCharacter) {
  BoxFixture f;
  f.relayout();
  f.terminal.write("\x1b[2;4H\xE4\xB8\xAD\x1b[2;5H");
  f.paint();
  EXPECT_EQ(f.box.textInputCaretRect(), QRectF(3 * 8, 16, 8, 16));
}

// Stands in for a native side whose render-state read fails while `g_failReads` is set.
bool g_failReads = false;
GhosttyResult failingRenderStateUpdate(GhosttyRenderState state, GhosttyTerminal terminal) {
  return g_failReads ? GHOSTTY_OUT_OF_MEMORY : ::ghostty_render_state_update(state, terminal);
}

TEST(RenderBoxTest, ALinkSnapshotRedrawsTheRowsItTouches) {
  auto range = [](int row0, int row1) {
    return CellRange{{row0, 0}, {row1, 2}, vtbind::PointTag::viewport};
  };
  const LinkSnapshot matches({LinkMatch{-1, -1, ActivatedLink{.range = range(0, 0)}}},
                             std::nullopt);
  struct Case {
    const char* name;
    LinkSnapshot before;
    LinkSnapshot after;
    std::vector<int> rebuilt;
  };
  const std::vector<Case> cases = {
      {"highlight moves, same matches",
       LinkSnapshot::highlighted(range(1, 1)),
       LinkSnapshot::highlighted(range(3, 3)),
       {1, 3}},
      {"highlight over two rows appears", {}, LinkSnapshot::highlighted(range(1, 2)), {1, 2}},
      {"highlight added to the same matches", matches, matches.withHighlighted(range(2, 2)), {2}},
      {"matches change",
       matches,
       LinkSnapshot({LinkMatch{-1, -1, ActivatedLink{.range = range(2, 2)}}}, std::nullopt),
       {0, 2}},
      {"highlight beyond the grid", {}, LinkSnapshot::highlighted(range(3, 9)), {3}},
      {"nothing changes", matches, matches, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxFixture f;
    f.relayout();
    f.box.setLinkSnapshot(c.before);
    f.paint();
    f.box.setLinkSnapshot(c.after);
    f.paint();
    EXPECT_EQ(f.box.frameBuilder().rebuiltRows(), c.rebuilt);
  }
}

TEST(RenderBoxTest, PaintsSurviveAFailingTerminalRead) {
  vtbind::ffi::Api api;
  api.ghostty_render_state_update = &failingRenderStateUpdate;
  vtbind::NativeBindings failing(api);
  vtbind::BindingsOverride scope(failing);
  g_failReads = false;
  BoxFixture f;
  f.relayout();
  f.terminal.write("\x1b[48;2;255;0;0mXY");
  const QImage good = f.paint();
  EXPECT_TRUE(f.failures.empty());

  g_failReads = true;
  f.terminal.write("more");
  QImage failed;
  EXPECT_NO_THROW(failed = f.paint());
  EXPECT_NO_THROW(f.paint());
  EXPECT_EQ(f.failures.size(), 1u); // reported once
  EXPECT_EQ(f.box.paintFailures(), 2);
  // What was built before still shows.
  EXPECT_EQ(failed.pixel(1, 1), good.pixel(1, 1));
  EXPECT_EQ(qRed(failed.pixel(1, 1)), 255);

  // Once reads work again the frame catches up without another notification.
  g_failReads = false;
  f.paint();
  EXPECT_EQ(f.box.frameBuilder().rebuiltRows(), std::vector<int>{0});
}

// A grid of 10 x 8 cells at `ratio`, and `count` lines, each its number on a background of its
// own and a word.
void layOutNumberedRows(BoxFixture& f, double ratio, int count) {
  f.box.layout(QSizeF(80, 128), ratio);
  for (int i = 0; i < count; ++i) {
    f.terminal.write("\x1b[4" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[m row\r\n");
  }
}

// What the box's painters draw of the whole grid at once, onto the theme's background.
QImage fullRedrawOf(TerminalRenderBox& box, double ratio) {
  QImage full(box.frame().size(), QImage::Format_ARGB32_Premultiplied);
  full.setDevicePixelRatio(ratio);
  full.fill(QColor(test::testPalette().background().rgb()));
  QPainter painter(&full);
  box.paint(painter);
  return full;
}

// A frame whose rows a scroll moved shows, to the bit, what a full redraw of it shows, having
// drawn only the rows that came into view (and those the cursor left or entered); with images
// placed, or moved a page or more, it is drawn whole.
TEST(RenderBoxTest, AScrolledFrameMovesItsRowsAndDrawsOnlyTheNewOnes) {
  struct Case {
    const char* name;
    std::function<void(BoxFixture&)> action;
    int drawn;
  };
  auto scrollBy = [](double rows) {
    return [rows](BoxFixture& f) {
      f.scroll.jumpTo(f.scroll.pixels() - rows * 16);
      f.box.onScroll();
    };
  };
  // From four rows above the bottom: within one row of it a layout puts the view back there.
  auto upFourThen = [&](std::function<void(BoxFixture&)> then) {
    return [=](BoxFixture& f) {
      scrollBy(4)(f);
      f.box.layout(QSizeF(80, 128), f.box.paintState().devicePixelRatio);
      f.box.renderFrame();
      then(f);
    };
  };
  const Case cases[] = {
      {"one line up", upFourThen(scrollBy(1)), 1},
      {"three lines up", upFourThen(scrollBy(3)), 3},
      {"one line down", upFourThen(scrollBy(-1)), 1},
      {"a page up", upFourThen(scrollBy(8)), 8},
      {"one line up with everything selected",
       [&](BoxFixture& f) {
         f.terminal.selection(f.terminal.selectAll());
         upFourThen(scrollBy(1))(f);
       },
       1},
      {"output scrolls the screen under the cursor",
       [](BoxFixture& f) { f.terminal.write("\r\n\x1b[45mnew\x1b[m"); }, 2},
      {"one line up with an image placed",
       [&](BoxFixture& f) {
         f.terminal.write("\x1b[2;1H\x1b_Ga=T,f=24,s=1,v=1,i=3,q=2;/wAA\x1b\\");
         upFourThen(scrollBy(1))(f);
       },
       8},
  };
  for (const double ratio : {1.0, 2.0}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at ratio " + std::to_string(ratio));
      BoxFixture f;
      layOutNumberedRows(f, ratio, 30);
      f.box.layout(QSizeF(80, 128), ratio);
      f.box.renderFrame();
      c.action(f);
      f.box.layout(QSizeF(80, 128), ratio);
      const auto changed = f.box.renderFrame();
      ASSERT_TRUE(changed);
      EXPECT_EQ(f.box.drawnRows(), c.drawn);

      EXPECT_EQ(f.box.frame(), fullRedrawOf(f.box, ratio));
    }
  }
}

// Rows built again to what they showed (a blink phase flips, and every row is built) are left
// as they are in the picture: only the rows whose look changed, and the cursor's, are drawn, and
// the frame shows what a full redraw shows.
TEST(RenderBoxTest, RowsBuiltAgainToWhatTheyShowedAreNotDrawnAgain) {
  struct Case {
    const char* name;
    const char* bytes;
    int drawn;
  };
  const Case cases[] = {
      {"no blinking text", "", 1},
      {"a blinking word on another row than the cursor's", "\x1b[3;1H\x1b[5mblink\x1b[m\x1b[6;1H",
       2},
      {"the cursor hidden", "\x1b[?25l", 0},
  };
  for (const double ratio : {1.0, 2.0}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at ratio " + std::to_string(ratio));
      BoxFixture f;
      layOutNumberedRows(f, ratio, 8);
      f.terminal.write(c.bytes);
      f.box.layout(QSizeF(80, 128), ratio);
      f.box.renderFrame();
      f.box.setBlinkVisible(false);
      f.box.renderFrame();
      EXPECT_EQ(f.box.drawnRows(), c.drawn);

      EXPECT_EQ(f.box.frame(), fullRedrawOf(f.box, ratio));
    }
  }
}

// What a row draws may reach a pixel or two into its neighbours (an undercurl below, an accent
// above). A frame drawn in parts shows, to the bit, what one paint of the whole grid shows:
// a full redraw of a grid wide enough to be drawn a few rows at a time, and a changed row of
// plain text between rows that reach into it; also where rows do not end on whole pixels.
TEST(RenderBoxTest, RowsDrawnInPartsShowWhatOnePaintShows) {
  const std::string row = "\x1b[1m\xC3\x89\xC3\x85gjpqy\x1b[m \x1b[4mund\x1b[4:3mcurl\x1b[m "
                          "\x1b[9mstrike\x1b[53mover\x1b[m \x1b[3mitalic\x1b[m "
                          "\x1b[44m\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x82\xE2\x95\xAD\x1b[m "
                          "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 -> != ";
  struct Case {
    const char* name;
    std::function<void(BoxFixture&)> change;
    int drawn;
  };
  const Case cases[] = {
      {"a full redraw", nullptr, 6},
      {"a row of plain text changed",
       [](BoxFixture& f) { f.terminal.write("\x1b[3;1H\x1b[45m changed \x1b[m"); }, 1},
  };
  for (const double ratio : {1.0, 2.0, 1.35}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at ratio " + std::to_string(ratio));
      BoxFixture f;
      f.terminal.write("\x1b[?25l");
      f.box.layout(QSizeF(160 * 8, 6 * 16), ratio);
      ASSERT_EQ(f.box.paintState().cols, 160);
      for (int r = 0; r < 6; ++r) {
        f.terminal.write("\x1b[" + std::to_string(r + 1) + ";" + std::to_string(1 + 7 * r) + "H" +
                         (r == 2 ? std::string(150, 'm') : row + row + row));
      }
      if (c.change) {
        f.box.renderFrame();
        c.change(f);
      }
      ASSERT_TRUE(f.box.renderFrame());
      EXPECT_EQ(f.box.drawnRows(), c.drawn);

      EXPECT_EQ(f.box.frame(), fullRedrawOf(f.box, ratio));
    }
  }
}

TEST(RenderBoxTest, CursorShapes) {
  const QRgb red = 0xFFFF0000;
  struct Case {
    const char* name;
    const char* bytes; // DECSCUSR and friends
    bool focus;
    double opacity;
    // Pixels inside the cursor cell (at column 1) relative to its top-left: centre, left edge,
    // bottom edge, underline row.
    bool centre, left, bottom, underline;
  };
  const Case cases[] = {
      {"block", "\x1b[2 q", true, 1, true, true, true, true},
      {"unfocused block is hollow", "\x1b[2 q", false, 1, false, true, true, false},
      {"bar", "\x1b[6 q", true, 1, false, true, false, false},
      {"underline", "\x1b[4 q", true, 1, false, false, false, true},
      {"opacity 0 hides the focused cursor", "\x1b[2 q", true, 0, false, false, false, false},
      {"an unfocused cursor stays opaque", "\x1b[2 q", false, 0, false, true, true, false},
  };
  for (const auto& c : cases) {
    CursorTheme cursor = CursorTheme::sessionView();
    cursor.color = QColor(red);
    cursor.opacity = c.opacity;
    BoxFixture f(TerminalTheme(test::testPalette(), cursor, 13));
    f.relayout();
    f.box.setFocus(c.focus);
    f.terminal.write(c.bytes);
    f.terminal.write("\x1b[1;2H");
    const QImage image = f.paint();
    auto isCursor = [&](int x, int y) { return image.pixel(8 + x, y) == red; };
    EXPECT_EQ(isCursor(4, 7), c.centre) << c.name;
    EXPECT_EQ(isCursor(0, 7), c.left) << c.name;
    EXPECT_EQ(isCursor(4, 15), c.bottom) << c.name;
    EXPECT_EQ(isCursor(4, 14), c.underline) << c.name;
  }
}

} // namespace
} // namespace client::termview
