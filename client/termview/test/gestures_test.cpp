// Pointer gestures with synthetic events: mouse reports for a tracking program, selection taps
// and drags (block modifier, clamping, autoscroll in virtual time), and new metrics mid-drag.
#include <gtest/gtest.h>

#include "client/termview/gestures.h"
#include "client/termview/test/controller_fakes.h"

namespace client::termview {
namespace {

constexpr std::uint16_t kShift = 0x1;
constexpr std::uint16_t kAlt = 0x4;

class GesturesTest : public ::testing::Test, protected test::ControllerFixture {
protected:
  GesturesTest() : gestures(controller, time.factory()) {
    controller.attach(&focus, &scroll);
    controller.write("alpha beta\r\ngamma delta\r\nepsilon");
    controller.handleResize(80, metrics, {}, 24, 1);
    gestures.setGrid(24, metrics);
    take();
  }
  ~GesturesTest() override { controller.detach(&focus); }

  // The centre of a cell.
  static QPointF at(int row, int col) { return {col * 8 + 4.0, row * 16 + 8.0}; }
  void click(QPointF p, Qt::MouseButton button = Qt::LeftButton, std::uint16_t m = 0) {
    gestures.pointerDown(p, button, m);
    gestures.pointerUp(p, button, m);
  }
  // A second apart, so that no press counts as a double click.
  void drag(QPointF from, QPointF to, std::uint16_t m = 0) {
    now += std::chrono::seconds(1);
    gestures.pointerDown(from, Qt::LeftButton, m);
    gestures.pointerMove(to, Qt::LeftButton, m);
  }

  CellMetrics metrics{.cellWidth = 8, .cellHeight = 16, .baseline = 12};
  test::FakeFocusNode focus;
  test::FakeScrollPosition scroll;
  TerminalGestureDetector gestures;
};

TEST_F(GesturesTest, TrackedClicksAreReportedAndSelectNothing) {
  controller.write("\x1b[?1000h\x1b[?1006h");
  struct Case {
    const char* name;
    Qt::MouseButton button;
    std::uint16_t mods;
    QByteArray expected;
  };
  const Case cases[] = {
      {"left click", Qt::LeftButton, 0, "\x1b[<0;2;1M\x1b[<0;2;1m"},
      {"middle click keeps its button on release", Qt::MiddleButton, 0, "\x1b[<1;2;1M\x1b[<1;2;1m"},
      // Never reported as a press, so its release is not reported either.
      {"right click", Qt::RightButton, 0, ""},
      {"shift bypasses the program", Qt::LeftButton, kShift, ""},
  };
  for (const auto& c : cases) {
    click(at(0, 1), c.button, c.mods);
    EXPECT_EQ(take(), c.expected) << c.name;
    EXPECT_FALSE(controller.hasSelection()) << c.name;
  }
  EXPECT_GT(focus.requests, 0);

  // Motion is reported only while a button is held.
  gestures.pointerMove(at(0, 3), Qt::NoButton, 0);
  EXPECT_EQ(take(), "");
  controller.write("\x1b[?1002h");
  drag(at(0, 1), at(0, 3));
  EXPECT_EQ(take(), "\x1b[<0;2;1M\x1b[<32;4;1M");
  EXPECT_FALSE(controller.hasSelection());
}

// A link interaction whose gates admit every press, as one with activation switched on would.
class AdmittingLinks : public LinkInteraction {
public:
  AdmittingLinks() : LinkInteraction(LinkSettings::standard()) {}

protected:
  [[nodiscard]] bool canActivate(PointerKind /*kind*/) const override { return true; }
};

TEST_F(GesturesTest, PressesOnLinksAreOfferedToTheLinkInteraction) {
  controller.write("\r\nsee /tmp/a.txt");
  LinkInteraction closed(LinkSettings::standard());
  AdmittingLinks open;
  for (LinkInteraction* links :
       {static_cast<LinkInteraction*>(&closed), static_cast<LinkInteraction*>(&open)}) {
    links->update(LinkContext{&controller.terminal(), 24, 80, std::nullopt},
                  LinkSettings::standard(), {});
  }
  struct Case {
    const char* name;
    LinkInteraction* links;
    QPointF at;
    bool linkPress; // the press went to the link instead of starting a selection
  };
  const Case cases[] = {
      {"gates closed: a click on a link selects like any other", &closed, at(3, 6), false},
      {"gates open: a press on a link is the link's", &open, at(3, 6), true},
      {"gates open: off the link it selects", &open, at(0, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += std::chrono::seconds(1);
    gestures.setLinks(c.links);
    gestures.pointerDown(c.at, Qt::LeftButton, 0);
    EXPECT_EQ(gestures.linkPressActive(), c.linkPress);
    // Dragging from a link ends its press and selects as from anywhere else.
    gestures.pointerMove(c.at + QPointF(0, 20), Qt::LeftButton, 0);
    EXPECT_FALSE(gestures.linkPressActive());
    EXPECT_TRUE(controller.hasSelection());
    gestures.pointerUp(c.at + QPointF(0, 20), Qt::LeftButton, 0);
    controller.clearSelection();
  }
  gestures.setLinks(nullptr);
}

TEST_F(GesturesTest, DragsSelectAndAltMakesABlock) {
  drag(at(0, 0), at(1, 4));
  EXPECT_EQ(controller.selectedText(), "alpha beta\ngamma");
  gestures.pointerUp(at(1, 4), Qt::LeftButton, 0);
  EXPECT_FALSE(gestures.dragging());

  // Alt at the start locks the drag to a block for its whole length.
  drag(at(0, 0), at(1, 2), kAlt);
  EXPECT_EQ(controller.selectedText(), "alp\ngam");
  gestures.pointerMove(at(1, 3), Qt::LeftButton, 0);
  EXPECT_EQ(controller.selectedText(), "alph\ngamm");
  gestures.pointerUp(at(1, 3), Qt::LeftButton, 0);

  // Alt pressed during a normal drag turns the next step into a block, and back.
  drag(at(0, 0), at(1, 2));
  EXPECT_EQ(controller.selectedText(), "alpha beta\ngam");
  gestures.pointerMove(at(1, 2) + QPointF(1, 0), Qt::LeftButton, kAlt);
  EXPECT_EQ(controller.selectedText(), "alp\ngam");
  gestures.pointerMove(at(1, 2) + QPointF(2, 0), Qt::LeftButton, 0);
  EXPECT_EQ(controller.selectedText(), "alpha beta\ngam");
  gestures.pointerUp(at(1, 2), Qt::LeftButton, 0);
}

TEST_F(GesturesTest, OutsideTheRowsAutoscrollsInVirtualTime) {
  drag(at(1, 0), at(1, 3));
  EXPECT_FALSE(gestures.autoscrolling());
  gestures.pointerMove(at(30, 3), Qt::LeftButton, 0);
  EXPECT_TRUE(gestures.autoscrolling());
  time.advance(std::chrono::milliseconds(120)); // two ticks, no crash, still running
  EXPECT_TRUE(gestures.autoscrolling());
  gestures.pointerMove(at(2, 3), Qt::LeftButton, 0);
  EXPECT_FALSE(gestures.autoscrolling());
  gestures.pointerMove(at(-3, 3), Qt::LeftButton, 0);
  EXPECT_TRUE(gestures.autoscrolling());
  gestures.pointerUp(at(-3, 3), Qt::LeftButton, 0);
  EXPECT_FALSE(gestures.autoscrolling());
}

TEST_F(GesturesTest, NewMetricsEndTheDragAndClearTheSelection) {
  drag(at(0, 0), at(1, 2));
  EXPECT_TRUE(controller.hasSelection());
  gestures.setGrid(24, CellMetrics{.cellWidth = 9, .cellHeight = 18, .baseline = 13});
  EXPECT_FALSE(controller.hasSelection());
  EXPECT_FALSE(gestures.dragging());
  // The same metrics again change nothing.
  drag(at(0, 0), at(0, 4) * 9 / 8);
  gestures.setGrid(24, CellMetrics{.cellWidth = 9, .cellHeight = 18, .baseline = 13});
  EXPECT_TRUE(controller.hasSelection());
}

} // namespace
} // namespace client::termview
