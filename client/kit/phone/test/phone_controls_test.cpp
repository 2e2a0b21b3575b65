// The phone controls' rules: button colours, the side panel's width, drag release and open and
// close steps, the keyboard room of sheets and the snack bar queue.
#include <cmath>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/kit/phone/phone_controls.h"
#include "client/kit/test/gui_app.h"

namespace client::kit::phone {
namespace {

using std::chrono::milliseconds;

// Whole ButtonColors are compared, so a background or border that is not drawn has to be exactly
// 0, not just some colour with no alpha.
TEST(PhoneButton, ColoursByVariantAndDestructiveStyle) {
  const auto& p = kLightPalette;
  struct Case {
    ButtonVariant variant;
    bool destructive;
    ButtonColors want;
  };
  for (const auto& c : {
           Case{ButtonVariant::filled, false, {p[Role::accent], p[Role::onAccent], 0}},
           Case{ButtonVariant::filled, true, {p[Role::error], p[Role::onError], 0}},
           Case{ButtonVariant::tonal,
                false,
                {p[Role::accentContainer], p[Role::onAccentContainer], 0}},
           Case{
               ButtonVariant::tonal, true, {p[Role::errorContainer], p[Role::onErrorContainer], 0}},
           Case{ButtonVariant::outlined, true, {0, p[Role::error], p[Role::outline]}},
           // Only the content takes the error colour.
           Case{ButtonVariant::text, true, {0, p[Role::error], 0}},
           Case{ButtonVariant::text, false, {0, p[Role::accent], 0}},
       }) {
    EXPECT_EQ(buttonColors(p, c.variant, c.destructive, true), c.want)
        << static_cast<int>(c.variant) << " destructive " << c.destructive;
  }
  // Disabled looks the same destructive or not.
  EXPECT_EQ(buttonColors(p, ButtonVariant::filled, true, false),
            buttonColors(p, ButtonVariant::filled, false, false));
  // The comparison above would also pass for two equally wrong results, so this pins the disabled
  // content to a known shade.
  EXPECT_EQ(buttonColors(p, ButtonVariant::filled, true, false).content,
            with_opacity(p[Role::text], 38));
}

TEST(PhoneTones, DifferFromTheDesktopWhereTheyShould) {
  // Subtle icons are secondary text at 68 %; muted indicators are at 46 %.
  EXPECT_EQ(kIconTones[2].role, Role::textSecondary);
  EXPECT_EQ(kIconTones[2].percent, 68);
  EXPECT_EQ(kIndicatorTones[1].percent, 46);
  // Tones are row numbers and toneOf clamps them, so a lost row would shift or repeat colours
  // without any error; the count catches that.
  EXPECT_EQ(kTextTones.size(), 9u);
}

TEST(SidePanel, WidthIsTheWindowLess48UpTo360) {
  struct Case {
    double window, width;
  };
  // 408 is the narrowest window that reaches the 360 limit, and 30 and 0 would go negative without
  // the lower bound.
  for (const auto& c :
       {Case{300, 252}, Case{500, 360}, Case{408, 360}, Case{390, 342}, Case{30, 0}, Case{0, 0}}) {
    EXPECT_EQ(sidePanelWidth(c.window), c.width) << c.window;
  }
  EXPECT_EQ(sidePanelLeft(300, 0), 300);
  EXPECT_EQ(sidePanelLeft(300, 1), 48);
  // Half open shows 126 of the 252 px, so the left edge is at 300 - 126 = 174.
  EXPECT_EQ(sidePanelLeft(300, 0.5), 174);
}

TEST(SidePanel, ReleaseClosesOnceItIs22PercentShutOrFlungRight) {
  struct Case {
    double value;
    std::optional<double> velocity;
    bool closes;
  };
  for (const auto& c : {
           // The cases sit on both sides of each limit: 0.78 closes only thanks to the slack for
           // binary rounding while 0.79 stays, and 600 px/s closes where 599 does not.
           Case{0.7, std::nullopt, true},
           Case{0.85, std::nullopt, false},
           Case{0.78, std::nullopt, true},
           Case{0.79, 0.0, false},
           Case{0.99, 600.0, true},
           Case{0.99, 599.0, false},
           Case{0.5, -2000.0, true}, // a fling left does not hold a half-shut panel
           Case{1.0, -2000.0, false},
       }) {
    EXPECT_EQ(dragReleaseCloses(c.value, c.velocity), c.closes)
        << c.value << " " << c.velocity.value_or(-1);
  }
}

TEST(SheetKeyboardInset, NoneWhileHiddenElseHeightAnd12) {
  EXPECT_EQ(sheetKeyboardInset(0), 0);
  // A negative height counts as hidden, so the extra 12 are not added to it.
  EXPECT_EQ(sheetKeyboardInset(-5), 0);
  EXPECT_EQ(sheetKeyboardInset(300), 312);
}

// The tests play the view's part: the panel only asks for runs, so they write the value and report
// the end of a run themselves. The clock and its scope are declared before the panel and so
// destroyed after it, which lets the panel's destructor cancel a waiting start on the same
// scheduler.
struct PanelFixture : ::testing::Test {
  VirtualScheduler clock;
  ScopedScheduler use{clock};
  SidePanelController panel;
  QSignalSpy forward{&panel, &SidePanelController::runForward};
  QSignalSpy reverse{&panel, &SidePanelController::runReverse};

  // The same 16 ms that openPanel waits, so one step runs the delayed start.
  void frame() { clock.advance(milliseconds(16)); }
  void opened() {
    panel.openPanel();
    frame();
    panel.setValue(1); // the view's forward run ends
  }
};

TEST_F(PanelFixture, OpeningTwiceStartsOneRunAndClosingWhileClosedDoesNothing) {
  panel.closePanel();
  EXPECT_EQ(reverse.count(), 0);
  panel.openPanel();
  panel.openPanel();
  EXPECT_TRUE(panel.isOpen());
  EXPECT_EQ(forward.count(), 0); // not before the next frame
  frame();
  EXPECT_EQ(forward.count(), 1);
  // A further frame would show a second start, had the repeated openPanel scheduled one.
  frame();
  EXPECT_EQ(forward.count(), 1);
}

TEST_F(PanelFixture, ADragBeforeTheFirstFrameCancelsTheDelayedOpening) {
  panel.openPanel();
  panel.dragStart();
  panel.dragUpdate(-10, 300);
  frame();
  EXPECT_EQ(forward.count(), 0);
  // The drag outdates only the delayed run; the open flag was set in openPanel and stays.
  EXPECT_TRUE(panel.isOpen());
}

TEST_F(PanelFixture, ReleasedDragsCloseOrSpringBack) {
  opened();
  // Opening has already asked for one forward run, which would upset the counts below.
  forward.clear();
  panel.dragStart();
  panel.dragUpdate(252 * 0.15, 252); // value 0.85
  // NaN stands for an unknown speed, so only the distance counts, and 15 % is short of 22 %.
  panel.dragEnd(std::nan(""));
  EXPECT_EQ(forward.count(), 1);
  EXPECT_EQ(reverse.count(), 0);

  panel.setValue(1);
  panel.dragStart();
  panel.dragUpdate(252 * 0.3, 252); // value 0.7
  panel.dragEnd(0);
  EXPECT_EQ(reverse.count(), 1);

  // The reverse run comes to rest: the panel leaves the view only then.
  EXPECT_TRUE(panel.isOpen());
  // The value goes to 0 before the report, since reverseEnded ignores a run that stopped anywhere
  // else.
  panel.setValue(0);
  panel.reverseEnded();
  EXPECT_FALSE(panel.isOpen());
}

TEST_F(PanelFixture, AFlingRightClosesABarelyMovedPanel) {
  opened();
  panel.dragStart();
  // 2 of 342 px shuts the panel by about 0.6 %, so the fling alone has to close it.
  panel.dragUpdate(2, 342);
  panel.dragEnd(600);
  EXPECT_EQ(reverse.count(), 1);
}

TEST_F(PanelFixture, AReverseRunStoppedShortKeepsThePanel) {
  opened();
  // An open panel toggles through closePanel, hence the reverse run.
  panel.toggle();
  EXPECT_EQ(reverse.count(), 1);
  panel.setValue(0.4); // a drag caught it
  panel.reverseEnded();
  EXPECT_TRUE(panel.isOpen());
}

TEST(SnackBars, OneAtATimeEachFor4Seconds) {
  VirtualScheduler clock;
  ScopedScheduler use{clock};
  SnackBars bars;
  bars.show("Preset saved");
  bars.show("Agent A installed");
  EXPECT_EQ(bars.message(), "Preset saved");
  clock.advance(milliseconds(3999));
  EXPECT_EQ(bars.message(), "Preset saved");
  // At 4000 ms the timer's callback dismisses the first message and shows the second in the same
  // step.
  clock.advance(milliseconds(1));
  EXPECT_EQ(bars.message(), "Agent A installed");
  bars.dismiss();
  EXPECT_EQ(bars.message(), "");
  // Dismissing by hand has to cancel the second message's timer as well, or it would still be
  // waiting here.
  EXPECT_EQ(clock.pending(), 0u);
}

} // namespace
} // namespace client::kit::phone
