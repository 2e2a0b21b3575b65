#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/session_create.h"
#include "client/screens/terminal_pane.h"
#include "client/screens/test/terminal_fakes.h"

namespace client::screens {
namespace {

using namespace std::chrono_literals;
using test::FakePort;

TEST(NaturalGrid, FitsWholeCellsInsideThePadding) {
  struct Case {
    QSizeF space, cell;
    Grid grid;
  };
  const Case cases[] = {
      {{816, 416}, {8, 16}, {100, 25}}, {{823, 431}, {8, 16}, {100, 25}},
      {{16, 16}, {8, 16}, {0, 0}},      {{10, 10}, {8, 16}, {0, 0}},
      {{816, 416}, {0, 16}, {0, 25}},   {{816, 416}, {8, 0}, {100, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(naturalGrid(c.space, c.cell), c.grid) << c.space.width() << "x" << c.space.height();
  }
}

TEST(TerminalBox, MirroredGridIsScaledDownNeverUp) {
  EXPECT_EQ(terminalBox({816, 416}, {8, 16}, std::nullopt), (TerminalBox{{816, 416}, 1}));
  // 120 x 40 needs 16 + 120.5 * 8 = 980 by 16 + 40.5 * 16 = 664.
  const auto big = terminalBox({816, 416}, {8, 16}, Grid{120, 40});
  EXPECT_EQ(big.size, QSizeF(980, 664));
  EXPECT_DOUBLE_EQ(big.scale, 416.0 / 664.0);
  const auto small = terminalBox({816, 416}, {8, 16}, Grid{40, 10});
  EXPECT_EQ(small.size, QSizeF(340, 184));
  EXPECT_DOUBLE_EQ(small.scale, 1);
}

// Whatever size a server names, the view is given at most the largest terminal's cells.
TEST(TerminalBox, MirroredGridIsHeldWithinTheLargestTerminal) {
  struct Case {
    Grid mirrored;
    Grid shown;
  };
  const Case cases[] = {
      {{1024, 512}, {1024, 512}},
      {{1025, 513}, {1024, 512}},
      {{65535, 65535}, {1024, 512}},
      {{65535, 24}, {1024, 24}},
      {{80, 65535}, {80, 512}},
      // 4294967295 read as a signed side.
      {{-1, -1}, {0, 0}},
  };
  const QSizeF cell(8, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mirrored.cols << "x" << c.mirrored.rows);
    const auto box = terminalBox({816, 416}, cell, c.mirrored);
    EXPECT_EQ(box.size, QSizeF(2 * kViewportPadding + (c.shown.cols + 0.5) * cell.width(),
                               2 * kViewportPadding + (c.shown.rows + 0.5) * cell.height()));
    EXPECT_GT(box.scale, 0);
    EXPECT_LE(box.scale, 1);
  }
}

// Any grid up to the largest is shown whole in the viewer's space, scaled down as far as it
// takes: never cut to a smaller grid, whose rows would wrap the program's. Where that leaves its
// text too small to read, the bar says so.
TEST(TerminalBox, AMirroredGridIsShownWholeAndSaysWhenTooSmallToRead) {
  struct Case {
    QSizeF space;
    Grid remote;
    bool tooSmall;
  };
  // A phone's pane (390 x 600 window) and a desktop's (1200 x 800 window), cells of 8 x 16.
  const QSizeF phone(390, 520), desktop(930, 740);
  const Case cases[] = {
      {phone, {50, 30}, false},    {phone, {80, 24}, false},     {phone, {204, 63}, true},
      {phone, {1024, 512}, true},  {desktop, {120, 40}, false},  {desktop, {204, 63}, false},
      {desktop, {456, 164}, true}, {desktop, {1024, 512}, true}, {desktop, {1, 1}, false},
  };
  const QSizeF cell(8, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remote.cols << "x" << c.remote.rows << " in "
                                    << c.space.width() << "x" << c.space.height());
    const auto box = terminalBox(c.space, cell, c.remote);
    // Every column and row of the remote grid is inside the box, and the box inside the space.
    EXPECT_GE(box.size.width(), 2 * kViewportPadding + c.remote.cols * cell.width());
    EXPECT_GE(box.size.height(), 2 * kViewportPadding + c.remote.rows * cell.height());
    EXPECT_LE(box.size.width() * box.scale, c.space.width() + 1e-9);
    EXPECT_LE(box.size.height() * box.scale, c.space.height() + 1e-9);
    EXPECT_EQ(naturalGrid(box.size, cell), c.remote);
    EXPECT_EQ(tooSmallToRead(box), c.tooSmall) << box.scale;
  }
}

// Extents as the view keeps them: 0 is the oldest row's offset, max the newest rows at the bottom.
TEST(TerminalScrollbar, ShareAndStartOfTheRowsShown) {
  struct Case {
    double pixels, min, max, viewport;
    ScrollbarPlace place;
  };
  const Case cases[] = {
      // 300 px of rows above a 100 px view: a quarter shown, at the bottom.
      {300, 0, 300, 100, {0.25, 0.75}},
      {0, 0, 300, 100, {0.25, 0}},
      {150, 0, 300, 100, {0.25, 0.375}},
      // Past the ends (a correction in flight) stays inside the bar.
      {-40, 0, 300, 100, {0.25, 0}},
      {900, 0, 300, 100, {0.25, 0.75}},
      // Extents that do not start at 0.
      {250, 100, 400, 100, {0.25, 0.375}},
      // Nothing to scroll (a fresh terminal, the alternate screen), or no view yet.
      {0, 0, 0, 100, {1, 0}},
      {0, 0, 300, 0, {1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrollbarPlace(c.pixels, c.min, c.max, c.viewport), c.place)
        << c.pixels << " in " << c.min << ".." << c.max << " by " << c.viewport;
  }
  // Dragging the thumb's start to a place is the way back, clamped to the ends.
  EXPECT_DOUBLE_EQ(scrollOffsetAt(0.375, 0, 300, 100), 150);
  EXPECT_DOUBLE_EQ(scrollOffsetAt(0.375, 100, 400, 100), 250);
  EXPECT_DOUBLE_EQ(scrollOffsetAt(0.9, 0, 300, 100), 300);
  EXPECT_DOUBLE_EQ(scrollOffsetAt(-0.2, 0, 300, 100), 0);
  EXPECT_DOUBLE_EQ(scrollOffsetAt(0.5, 0, 0, 100), 0);
}

// Output that keeps the rows at the end moves a hidden thumb nowhere (each move would cost the
// window a frame); anything a person could see still moves it.
TEST(TerminalScrollbar, AHiddenThumbAtTheEndKeepsItsPlace) {
  struct Case {
    const char* what;
    ScrollbarPlace given, now;
    bool shown;
    ScrollbarPlace told;
  };
  const Case cases[] = {
      {"output at the end, hidden", {0.25, 0.75}, {0.2, 0.8}, false, {0.25, 0.75}},
      {"output at the end, shown", {0.25, 0.75}, {0.2, 0.8}, true, {0.2, 0.8}},
      {"scrolled back from the end", {0.25, 0.75}, {0.25, 0.5}, false, {0.25, 0.5}},
      {"back at the end from elsewhere", {0.25, 0.5}, {0.2, 0.8}, false, {0.2, 0.8}},
      {"the first rows to scroll: the bar appears", {1, 0}, {0.5, 0.5}, false, {0.5, 0.5}},
      {"cleared: the bar goes", {0.25, 0.75}, {1, 0}, false, {1, 0}},
      {"unchanged", {0.25, 0.75}, {0.25, 0.75}, false, {0.25, 0.75}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(givenScrollbarPlace(c.given, c.now, c.shown), c.told) << c.what;
  }
}

TEST(TerminalTexts, HeaderBranchTitleAndBarText) {
  EXPECT_EQ(branchOf("/w/repo", "/w/repo/.worktrees/feat-x"), "feat-x");
  EXPECT_EQ(branchOf("/w/repo", "C:\\w\\repo\\wt\\fix\\"), "fix");
  EXPECT_EQ(branchOf("/w/repo", "/w/repo"), std::nullopt);
  EXPECT_EQ(branchOf("/w/repo", ""), std::nullopt);
  EXPECT_EQ(branchOf("", "/w/repo/x"), std::nullopt);
  EXPECT_EQ(pathBasename("///"), "///");
  EXPECT_EQ(terminalTitle(""), "Terminal");
  EXPECT_EQ(terminalTitle("htop"), "htop");
  EXPECT_EQ(mismatchText({120, 40}), "Mirroring 120×40 from another device");
  EXPECT_EQ(mismatchText({1024, 512}, true),
            "Mirroring 1024×512 from another device, too small to read here");
}

TEST(TerminalBlock, FooterByExit) {
  const auto exit = [](std::optional<int> code, std::optional<std::string> signal) {
    spb::TerminalExit x;
    if (code) {
      x.set_exit_code(*code);
    }
    if (signal) {
      x.set_signal(*signal);
    }
    return std::optional(x);
  };
  EXPECT_EQ(terminalBlockFooter(std::nullopt), "");
  EXPECT_EQ(terminalBlockFooter(exit(0, {})), "");
  EXPECT_EQ(terminalBlockFooter(exit(1, {})), "exit code 1");
  EXPECT_EQ(terminalBlockFooter(exit({}, "SIGKILL")), "terminated (SIGKILL)");
  EXPECT_EQ(terminalBlockFooter(exit({}, {})), "terminated");
}

TEST(TerminalBlock, RowsFromTextAndCursor) {
  struct Case {
    QString plain;
    bool newline;
    QString vt;
    int rows;
  };
  const Case cases[] = {
      {"a\nb", true, "\x1b[2;1H", 3},
      {"a\nb", true, "x\x1b[3;1Hy\x1b[7;4H", 7},
      {"", false, "", 1},
      {"one", false, "\x1b[1;4H", 1},
      {"a\nb", false, "\x1b[99999999999;1H\x1b[2;1H", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalBlockRows(c.plain, c.newline, c.vt), c.rows) << c.plain.toStdString();
  }
}

class ViewportTest : public ::testing::Test {
protected:
  ViewportTest() : use_(clock) {
    viewport.setBinding(&binding);
    viewport.setAvailableWidth(816);
    viewport.setAvailableHeight(416);
  }
  spb::TerminalEvent size(int c, int r) {
    spb::TerminalEvent e;
    e.mutable_size()->set_cols(c);
    e.mutable_size()->set_rows(r);
    return e;
  }
  void push(const spb::TerminalEvent& e) {
    port->attaches.back()->events.push(e);
    test::drain();
  }

  kit::VirtualScheduler clock;
  kit::ScopedScheduler use_;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  TerminalSessionBinding binding{"t1", port};
  TerminalViewportState viewport{[](double, double) { return QSizeF(8, 16); }};
};

TEST_F(ViewportTest, ReportsTheNaturalGridAndAttachesWithIt) {
  EXPECT_EQ(viewport.naturalColumns(), 100);
  EXPECT_EQ(viewport.naturalRows(), 25);
  ASSERT_EQ(port->attaches.size(), 1u);
  EXPECT_EQ(port->attaches[0]->grid, (Grid{100, 25}));
  EXPECT_FALSE(viewport.mismatch());
}

TEST_F(ViewportTest, MirrorBarAfter400msThenFitAndGoneAtOnce) {
  push(size(120, 40));
  EXPECT_TRUE(viewport.mismatch());
  EXPECT_EQ(viewport.barText(), "Mirroring 120×40 from another device");
  EXPECT_DOUBLE_EQ(viewport.boxWidth(), 980);
  EXPECT_LT(viewport.boxScale(), 1);
  clock.advance(399ms);
  EXPECT_FALSE(viewport.barVisible());
  clock.advance(1ms);
  EXPECT_TRUE(viewport.barVisible());

  viewport.fit();
  EXPECT_EQ(port->attaches[0]->sent, QStringList{"resize 100x25 force"});
  push(size(100, 25));
  EXPECT_FALSE(viewport.mismatch());
  EXPECT_FALSE(viewport.barVisible());
}

TEST_F(ViewportTest, AShortMismatchNeverShowsTheBar) {
  push(size(120, 40));
  clock.advance(300ms);
  push(size(100, 25));
  clock.advance(1s);
  EXPECT_FALSE(viewport.barVisible());
}

TEST_F(ViewportTest, AnEndedSessionHidesTheBarButKeepsTheRemoteSize) {
  push(size(120, 40));
  clock.advance(400ms);
  ASSERT_TRUE(viewport.barVisible());
  spb::TerminalEvent exit;
  exit.mutable_exit()->set_exit_code(3);
  push(exit);
  EXPECT_FALSE(viewport.barVisible());
  EXPECT_TRUE(viewport.mismatch());
  EXPECT_DOUBLE_EQ(viewport.boxWidth(), 980);
  clock.advance(1s);
  EXPECT_FALSE(viewport.barVisible());
}

TEST_F(ViewportTest, AResizedWindowReachesTheServerAfterTheDebounce) {
  viewport.setAvailableWidth(416);
  viewport.setAvailableHeight(216);
  EXPECT_EQ(binding.naturalGrid(), (Grid{50, 12}));
  clock.advance(250ms);
  EXPECT_EQ(port->attaches[0]->sent, QStringList{"resize 50x12"});
}

} // namespace
} // namespace client::screens
