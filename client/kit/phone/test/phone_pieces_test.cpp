// The phone's layout and list pieces on a window: the plan checklist, the page title, the detail
// list, the tile actions, the full-width child, the page footer and the section gaps.
#include <QColor>
#include <QPointer>
#include <gtest/gtest.h>

#include "client/kit/phone/phone.h"
#include "client/kit/phone/phone_controls.h"
#include "client/kit/phone/phone_enums.h"
#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"

namespace client::kit::phone {
namespace {

using test::find_item;
using test::QuickHarness;

// A light window of 390 by 844 whose engine knows the phone module. The registration runs in the
// constructor's body, when the base already has its engine and before a test loads QML that
// imports the module.
struct PhonePieces : QuickHarness {
  PhonePieces() : QuickHarness(Brightness::light, {390, 844}) { register_phone_kit(engine()); }
  // `body` at its own size: the window's content item fills the window.
  QQuickItem* show(const QByteArray& body) {
    // The body is pasted inside an Item, so it cannot bring imports of its own; tests that need
    // more than these two call load directly.
    auto* root = load("import QtQuick\nimport Varo.Kit.Phone\nItem {\n" + body + "\n}");
    // An ASSERT would not compile here, because it returns without a value; a failed load is
    // reported with the QML warnings instead.
    EXPECT_NE(root, nullptr) << warnings().join('\n').toStdString();
    layOut();
    return root;
  }
};

// State 7 lies outside the enumeration and has to get the same mark as a pending entry.
TEST(PhoneChecklist, MarksByState) {
  const struct {
    int state;
    ChecklistMark mark;
  } cases[] = {
      {VaroChecklistState::Pending, {u'\uE076', 46}},
      {VaroChecklistState::Active, {u'\uE345', 100}},
      {VaroChecklistState::Completed, {u'\uE226', 76}},
      {7, {u'\uE076', 46}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checklistMark(c.state), c.mark) << c.state;
  }
}

TEST(PhoneChecklist, DrawsTheEntriesInTheMessageColourAndNothingWithoutEntries) {
  PhonePieces h;
  h.show(R"(Column {
      width: 300
      VaroChecklistList {
          objectName: "plan"; width: 300; baseColor: "#ff102030"
          entries: [{ text: "Read the code", state: 2 }, { text: "Fix the bug", state: 1 },
                    { text: "Add a test", state: 0 }]
      }
      VaroChecklistList { objectName: "none"; width: 300; entries: [] }
  })");
  EXPECT_EQ(h.find("checklistHeader")->property("text"), "Plan");
  EXPECT_EQ(h.find("checklistHeader")->property("color").value<QColor>().alpha(),
            qRound(255 * 0.68));
  const auto marks = h.findAll("checklistMark");
  ASSERT_EQ(marks.size(), 3);
  const int alphas[] = {76, 100, 46};
  // The marks come in the order of the entries, which runs from completed through active to
  // pending, hence 76, 100, 46.
  for (int i = 0; i < 3; ++i) {
    const auto color = marks[i]->property("color").value<QColor>();
    // rgb() leaves the alpha out, so the base colour and the share it is drawn in are checked
    // apart.
    EXPECT_EQ(color.rgb(), QColor("#102030").rgb()) << i;
    // Alpha may be rounded to steps of 1/255, about 0.004, which the tolerance of 0.01 covers.
    EXPECT_NEAR(color.alphaF(), alphas[i] / 100.0, 0.01) << i;
  }
  EXPECT_EQ(h.findAll("checklistText")[1]->property("text"), "Fix the bug");
  auto* none = h.find("none");
  EXPECT_FALSE(none->isVisible());
  // Hidden is not enough: a list without entries must also report no height, so that a parent
  // reading it keeps no room.
  EXPECT_EQ(none->height(), 0);
}

TEST(PhonePageTitle, IconBeforeAOneLineTitleInTheRemainingWidth) {
  PhonePieces h;
  h.show(R"(VaroPageTitle {
      objectName: "title"; width: 200
      title: "A title far too long to fit on one line of this narrow header at all"
      iconUrl: "http://127.0.0.1:9/agent.svg"; iconLabel: "demo"
  })");
  auto* icon = h.find("pageTitleIcon");
  EXPECT_EQ(icon->property("url"), "http://127.0.0.1:9/agent.svg");
  EXPECT_EQ(icon->property("fallbackIcon"), 0xE1BB);
  EXPECT_EQ(icon->property("semanticLabel"), "demo");
  EXPECT_EQ(icon->width(), 16);
  auto* text = h.find("pageTitleText");
  // The 16 px icon and a gap of 8 put the text at 24, which leaves 200 - 24 = 176 for it.
  EXPECT_EQ(text->x(), 24);
  EXPECT_EQ(text->width(), 176);
  EXPECT_EQ(text->property("lineCount"), 1);
  // One line alone could also mean a title that fits; together with truncated it shows that the
  // long title was cut, not wrapped.
  EXPECT_TRUE(text->property("truncated").toBool());
}

TEST(PhoneDetailList, TitlesInCapitalsRowsBesideTheirLabels) {
  PhonePieces h;
  h.show(R"(VaroMobileDetailList {
      objectName: "details"; width: 300
      sections: [
          { title: "Session", rows: [{ label: "Agent", value: "demo", monospace: false }] },
          { title: "Workspace", rows: [{ label: "Folder", value: "/home/me/a/very/long/path/that/goes/on/and/on/and/on/for/a/while/longer/than/three/lines/of/this/narrow/column/can/hold/at/all", monospace: true }] }
      ]
  })");
  const auto titles = h.findAll("detailSectionTitle");
  ASSERT_EQ(titles.size(), 2);
  EXPECT_EQ(titles[0]->property("text"), "SESSION");
  EXPECT_EQ(titles[1]->property("text"), "WORKSPACE");
  const auto sections = h.findAll("detailSection");
  // The first section has the smaller space above it, and a later one gets 16 to set it off from
  // the rows before.
  EXPECT_EQ(sections[0]->property("topPadding"), 8);
  EXPECT_EQ(sections[1]->property("topPadding"), 16);
  const auto values = h.findAll("detailValue");
  // Values start at 88, past the label column, and fill what is left: 300 - 88 = 212.
  EXPECT_EQ(values[0]->x(), 88);
  EXPECT_EQ(values[0]->width(), 212);
  // Only the row marked monospace may use the fixed-width font, so the plain one is checked for
  // not having it.
  EXPECT_NE(values[0]->property("font").value<QFont>().family(), "JetBrains Mono");
  EXPECT_EQ(values[1]->property("font").value<QFont>().family(), "JetBrains Mono");
  // The path has no spaces, so filling three lines also shows that it can break without them;
  // truncated shows that the rest is cut off there.
  EXPECT_EQ(values[1]->property("lineCount"), 3);
  EXPECT_TRUE(values[1]->property("truncated").toBool());
}

// The swipe delegate makes the background when a drag first reveals it, with no owner: the row
// owns it, so it goes with the row instead of outliving it.
TEST(PhoneSwipeDelete, TheRowOwnsTheBackgroundItsSwipeMade) {
  PhonePieces h;
  // Loaded directly rather than through show, since the delegate needs the Controls import too.
  auto* root = h.load(R"(
      import QtQuick
      import QtQuick.Controls.Basic as Basic
      import Varo.Kit.Phone
      Item {
          Basic.SwipeDelegate {
              objectName: "row"
              width: 390; height: 64
              swipe.right: VaroSwipeDeleteBackground { objectName: "background"; width: 390; height: 64 }
          }
      })");
  ASSERT_NE(root, nullptr) << h.warnings().join('\n').toStdString();
  h.layOut();
  auto* row = h.find("row");
  // Guards the premise: were the background there before the swipe, the test would not cover one
  // that is made late.
  EXPECT_EQ(h.find("background"), nullptr);
  // A drag to the left uncovers the right side of the row, where the background is set.
  h.drag(row, {-120, 0}, 6);
  auto* background = h.find("background");
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->parent(), row);
  // A QPointer turns null when its object is deleted, so the check after the delete does not touch
  // freed memory.
  QPointer<QQuickItem> watched = background;
  delete row;
  EXPECT_TRUE(watched.isNull());
}

TEST(PhoneLayoutPieces, StretchCentreWrapAndSpace) {
  PhonePieces h;
  h.show(R"(Column {
      width: 200
      VaroMobileFullWidth { objectName: "full"; VaroMobileButton { objectName: "wide"; label: "Go" } }
      VaroMobileSectionGap { objectName: "gapS" }
      VaroMobileSectionGap { objectName: "gapXL"; size: VaroMobileSectionGapSize.XLarge }
      VaroMobilePageFooter { objectName: "footer"; VaroMobileText { objectName: "version"; text: "1.2.3" } }
      VaroListTileActions {
          objectName: "actions"; width: 200
          VaroMobileButton { objectName: "first"; label: "Install the agent" }
          VaroMobileButton { objectName: "second"; label: "Remove the agent" }
      }
  })");
  // The button has no width of its own here, so 200 must come from the wrapper, which takes it
  // from the column.
  EXPECT_EQ(h.find("wide")->width(), 200);
  EXPECT_EQ(h.find("gapS")->height(), 8);
  EXPECT_EQ(h.find("gapXL")->height(), 32);
  auto* footer = h.find("footer");
  auto* version = h.find("version");
  // Compares the middles of the text and the footer; half a pixel allows for rounding of the
  // position.
  EXPECT_NEAR(version->x() + version->width() / 2, footer->width() / 2, 0.5);
  EXPECT_GT(version->y(), 0);
  // With the check above, this asks for room both over and under the text.
  EXPECT_GT(footer->height(), version->y() + version->height());
  // Two buttons too wide for one line go onto two.
  auto* first = h.find("first");
  auto* second = h.find("second");
  // The wrap is only forced if the buttons are too wide together, so the test stops here when the
  // font makes them fit in 200 px.
  ASSERT_GT(first->width() + second->width(), 200);
  EXPECT_GT(second->y(), first->y());
  // The wrapped button starts again at the left edge rather than under the place where the first
  // one ended.
  EXPECT_EQ(second->x(), 0);
}

// A sheet's content spans the sheet, whatever the window's width, and follows it when it changes.
TEST(PhoneSheet, TheContentSpansTheSheet) {
  PhonePieces h;
  auto* root = h.load(R"(
      import QtQuick
      import Varo.Kit.Phone
      Item {
          id: opener
          Component {
              id: body
              VaroSheetContent { objectName: "content"; Rectangle { objectName: "row"; width: parent.width; height: 40 } }
          }
          function open() { VaroSheets.show(opener, body) }
      })");
  ASSERT_NE(root, nullptr) << h.warnings().join('\n').toStdString();
  // The sheet is opened once, before the loop, so the pass at 600 checks an open sheet being
  // resized and not a fresh one.
  QMetaObject::invokeMethod(root, "open");
  h.layOut();
  for (const int width : {390, 600}) {
    SCOPED_TRACE(width);
    h.resize({width, 844});
    h.layOut();
    // The search starts at the window's content item, as the sheet need not lie inside the item
    // that opened it.
    auto* content = find_item(h.window().contentItem(), "content");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->width(), width);
    // The content keeps 16 px free on each side of its children: a row is 358 wide at 390 and 568
    // at 600.
    EXPECT_EQ(find_item(content, "row")->width(), width - 2 * 16);
  }
}

} // namespace
} // namespace client::kit::phone
