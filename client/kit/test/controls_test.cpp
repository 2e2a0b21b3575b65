// The kit's controls on a window under the offscreen platform: enabling by handler, hover looks,
// tooltip timing in virtual time, when the scrollbar's thumb shows, the split menu's fallback item,
// the header's optional parts, the select's open and choose rules, the split layout's dividers and
// the dialog helper.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/kit/pane_controller.h"
#include "client/kit/test/fake_core.h"
#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"

namespace client::kit::test {
namespace {

using std::chrono::milliseconds;

// A document with `body` inside a root that keeps a log the handlers append to.
QByteArray doc(const char* body) {
  // The body lands inside the root item, so its handlers can call `root.note`. The log is replaced
  // by a new array each time, because a `var` property does not signal a change made inside the
  // array it holds.
  return QByteArray("import QtQuick\nimport Varo.Kit\nItem {\n id: root\n property var log: []\n"
                    " function note(s) { log = log.concat([s]) }\n") +
         body + "\n}\n";
}

QStringList log_of(QuickHarness& h) {
  return h.root()->property("log").toStringList();
}

// Reads the colour through the property system, so the QML type needs no C++ class. Comparing
// `.rgba()` afterwards checks the alpha along with the colour.
QColor colour(QQuickItem* item, const char* property = "color") {
  return item->property(property).value<QColor>();
}

// The second button has no handler, so clicking it must leave the log with the first button's
// entry alone. The first sets both `outlined` and `destructive` to force a choice between the two
// looks.
TEST(Buttons, EnabledExactlyWithAHandlerAndOutlineWinsOverDestructive) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Column {
      VaroButton { objectName: "both"; text: "Both"; outlined: true; destructive: true; handler: () => root.note("both") }
      VaroButton { objectName: "none"; text: "None" }
    })")));
  auto* both = h.find("both");
  auto* none = h.find("none");
  EXPECT_EQ(both->property("variant").toString(), "outline");
  EXPECT_TRUE(both->isEnabled());
  EXPECT_FALSE(none->isEnabled());
  h.click(both);
  h.click(none);
  EXPECT_EQ(log_of(h), QStringList{"both"});
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST(Buttons, ADisabledGhostButtonNeverShowsItsPillAndIsFaint) {
  QuickHarness h(Brightness::dark);
  ASSERT_TRUE(h.load(doc(R"(
    Row {
      VaroGhostButton { objectName: "off"; icon: 0xE081; label: "Add" }
      VaroGhostButton { objectName: "on"; icon: 0xE081; label: "Add"; handler: () => {} }
    })")));
  auto* off = h.find("off");
  // The disabled button is really hovered, so an alpha of 0 shows that hover is ignored rather
  // than merely absent. The enabled button gets the same hover further down as the counterpart.
  h.hover(off);
  const auto pills = h.findAll("ghostPill");
  ASSERT_EQ(pills.size(), 2);
  EXPECT_EQ(colour(pills[0]).alpha(), 0);
  EXPECT_EQ(colour(h.findAll("ghostLabel")[0]).rgba(),
            with_opacity(kDarkPalette[Role::textSecondary], 46));
  h.hover(h.find("on"));
  EXPECT_EQ(colour(pills[1]).rgba(), with_opacity(kDarkPalette[Role::text], 5));
}

// Virtual time pins the delay to the millisecond without waiting. The first half leaves at 499 ms
// and then lets another second pass, which shows that leaving cancels the wait instead of only
// postponing it.
TEST(Tooltip, OpensAfterHalfASecondAndNotWhenThePointerLeavesEarlier) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Row {
      spacing: 40
      y: 200
      VaroIconButton { objectName: "a"; icon: 0xE048; tooltip: "Back"; handler: () => {} }
      VaroIconButton { objectName: "b"; icon: 0xE049; tooltip: "Forward"; handler: () => {} }
    })")));
  // Looks at both buttons, so a tooltip that opened on the wrong one would count as shown too.
  auto shown = [&] {
    for (const char* name : {"a", "b"}) {
      if (find_item(h.find(name), "iconButtonTooltip")->property("shown").toBool()) {
        return true;
      }
    }
    return false;
  };
  h.hover(h.find("a"));
  h.clock().advance(milliseconds(499));
  EXPECT_FALSE(shown());
  h.leave();
  h.clock().advance(milliseconds(1000));
  EXPECT_FALSE(shown());

  h.hover(h.find("a"));
  h.clock().advance(milliseconds(300));
  h.hover(h.find("b")); // another target: the delay starts again
  // By now 600 ms have passed in all, but only 300 on `b`, so nothing may show. The next 200 bring
  // `b` to its own 500.
  h.clock().advance(milliseconds(300));
  EXPECT_FALSE(shown());
  h.clock().advance(milliseconds(200));
  EXPECT_TRUE(shown());
  h.leave();
  EXPECT_FALSE(shown());
}

// `selectedId` names no item here, so the index falls back to 0 and the main part acts on item
// `a`. The second button has no items at all and must take no width either, or it would leave a
// gap in a layout.
TEST(SplitMenuButton, AnUnknownSelectionShowsTheFirstItemAndNoItemsShowNothing) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Column {
      VaroSplitMenuButton { objectName: "split"; label: "Open in"; selectedId: "gone"
        items: [{id: "a", label: "Editor", icon: ""}, {id: "b", label: "Terminal", icon: ""}]
        selectHandler: (item) => root.note(item.id) }
      VaroSplitMenuButton { objectName: "empty"; label: "Open in" }
    })")));
  EXPECT_EQ(h.find("split")->property("selectedIndex").toInt(), 0);
  h.click(find_item(h.find("split"), "splitMain"));
  EXPECT_EQ(log_of(h), QStringList{"a"});
  auto* empty = h.find("empty");
  EXPECT_FALSE(empty->isVisible());
  EXPECT_EQ(empty->implicitWidth(), 0);

  // The menu part opens the list without choosing anything. The entry clicked next is the second,
  // so the log grows from `a` to `a`, `b` and the menu closes itself.
  h.click(find_item(h.find("split"), "splitMenu"));
  EXPECT_TRUE(h.find("split")->property("menuOpen").toBool());
  const auto entries = h.findAll("splitEntry");
  ASSERT_EQ(entries.size(), 2);
  h.click(entries[1]);
  EXPECT_FALSE(h.find("split")->property("menuOpen").toBool());
  EXPECT_EQ(log_of(h), (QStringList{"a", "b"}));
}

// `bare` gives an icon address but no icon, which is not enough to show one. `inset` gives an icon
// and a meta item and sits in window chrome, whose inset must reach the header.
TEST(DetailHeader, OptionalPartsStayAwayWithoutTheirFields) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Column {
      width: 600
      VaroDetailHeader { objectName: "bare"; title: "Session"; iconUrl: "https://127.0.0.1:9/a.svg" }
      VaroWindowChrome { width: 600; height: 40; inset: 221
        VaroDetailHeader { objectName: "inset"; title: "Session"; icon: 0xE1BB; metaItems: [{icon: 0xE43F, label: "main"}] }
      }
    })")));
  auto* bare = h.find("bare");
  EXPECT_FALSE(find_item(bare, "headerIcon")->isVisible());
  EXPECT_FALSE(find_item(bare, "headerMeta")->isVisible());
  auto* inset = h.find("inset");
  EXPECT_TRUE(find_item(inset, "headerIcon")->isVisible());
  EXPECT_TRUE(find_item(inset, "headerMeta")->isVisible());
  EXPECT_EQ(inset->property("chromeInset").toDouble(), 221);
  // Scene coordinates show where the content really ends up: the inset header starts at 221 or
  // beyond, while the bare title stays within the first 40 pixels.
  EXPECT_GE(find_item(inset, "headerIcon")->mapToScene({0, 0}).x(), 221);
  EXPECT_LT(find_item(bare, "headerTitle")->mapToScene({0, 0}).x(), 40);
  // No icon: the address is not even asked for.
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// The two action rows differ in `busy` and in their button's text; the idle one is there to show
// that the spinner is not simply always visible.
TEST(DialogPieces, BusyActionsShowTheSpinnerFirst) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Column { width: 400
      VaroDialogActions { objectName: "busy"; busy: true; VaroButton { text: "Delete…" } }
      VaroDialogActions { objectName: "idle"; VaroButton { text: "Delete" } }
    })")));
  EXPECT_TRUE(find_item(h.find("busy"), "dialogBusy")->isVisible());
  EXPECT_FALSE(find_item(h.find("idle"), "dialogBusy")->isVisible());
}

// Opens the same dialog twice, once to answer it and once to dismiss it. The callback wraps its
// value in `String()`, so a dismissal without a value still leaves a visible entry, "undefined",
// in the log.
TEST(DialogHelper, ClosesWithTheValueGivenOrNoneWhenTheBarrierIsClicked) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    property var dialog: null
    Component { id: body
      VaroDialogSurface { property var dialog
        VaroDialogTitle { text: "Remove" }
        VaroButton { objectName: "yes"; text: "Remove"; handler: () => dialog.done("removed") }
      }
    }
    function open() { dialog = VaroDialogs.show(root, body, (v) => note(String(v))) }
  )")));
  QMetaObject::invokeMethod(h.root(), "open");
  // The dialog has to be built before its button can be looked up, so the harness settles after
  // each opening.
  h.settle();
  ASSERT_NE(h.find("yes"), nullptr);
  h.click(h.find("yes"));
  EXPECT_EQ(log_of(h), QStringList{"removed"});

  QMetaObject::invokeMethod(h.root(), "open");
  h.settle();
  h.click(h.root(), Qt::LeftButton, QPointF(5, 5)); // the barrier, outside the card
  EXPECT_EQ(log_of(h), (QStringList{"removed", "undefined"}));
}

// A dialog answers the keyboard: it opens with the keys in its first field; Return takes the
// default (filled) button, or the button Tab moved to; Return in a one-line field is the default
// too, in a multi-line field a new line; Escape dismisses; Tab walks on through the fields and
// every button.
TEST(DialogHelper, AnswersReturnEscapeAndTab) {
  // One way of answering the dialog. `log` is the whole expected log; an empty one means that the
  // key must leave the dialog open.
  struct Case {
    const char* name;
    int tabs;            // Tab presses first
    const char* typedIn; // a field to type into first, or none
    Qt::Key key;
    QStringList log;
  };
  // Focus starts in the name field, so one Tab reaches the notes, two reach Cancel and three reach
  // the default button. That is why the Cancel rows use 2 and the default row uses 3.
  const std::vector<Case> cases = {
      {"Return", 0, nullptr, Qt::Key_Return, {"go"}},
      {"the keypad's Enter", 0, nullptr, Qt::Key_Enter, {"go"}},
      {"Return in the one-line field", 0, "name", Qt::Key_Return, {"go"}},
      {"Return in the multi-line field", 0, "notes", Qt::Key_Return, {}},
      {"Escape", 0, nullptr, Qt::Key_Escape, {"undefined"}},
      {"Escape in a field", 0, "name", Qt::Key_Escape, {"undefined"}},
      {"Return on Cancel", 2, nullptr, Qt::Key_Return, {"cancel"}},
      {"Space on Cancel", 2, nullptr, Qt::Key_Space, {"cancel"}},
      {"Return on the default", 3, nullptr, Qt::Key_Return, {"go"}},
  };
  // Each case gets its own harness, so the log starts empty and no focus or open dialog carries
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuickHarness h;
    ASSERT_TRUE(h.load(doc(R"(
      Component { id: body
        VaroDialogSurface { id: card; property var dialog
          VaroDialogTitle { text: "Rename" }
          VaroTextField { objectName: "name"; label: "Name" }
          VaroTextField { objectName: "notes"; label: "Notes"; maxLines: 3 }
          VaroDialogActions {
            VaroButton { objectName: "cancel"; text: "Cancel"; outlined: true; handler: () => card.dialog.done("cancel") }
            VaroButton { objectName: "go"; text: "Rename"; handler: () => card.dialog.done("go") }
          }
        }
      }
      function open() { VaroDialogs.show(root, body, (v) => note(String(v))) }
    )")));
    QMetaObject::invokeMethod(h.root(), "open");
    h.settle();
    ASSERT_NE(h.find("go"), nullptr);
    EXPECT_EQ(h.window().activeFocusItem(), find_item(h.find("name"), "textFieldInput"));
    if (c.typedIn != nullptr) {
      // The click moves the focus into the inner input, which is the item that receives the typed
      // text and the key under test.
      h.click(find_item(h.find(c.typedIn), "textFieldInput"));
      h.type("x");
    }
    // The names expected after each Tab. The first is the input inside the notes field, not the
    // field itself, because `activeFocusItem` reports the innermost item holding the focus.
    const QStringList walk = {"textFieldInput", "cancel", "go"};
    for (int i = 0; i < c.tabs; ++i) {
      h.key(Qt::Key_Tab);
      // The null check must stop the test, since the next line reads the item's name.
      // `walk.value(i)` gives an empty string past the end of the list, where indexing would not
      // be allowed.
      ASSERT_NE(h.window().activeFocusItem(), nullptr);
      EXPECT_EQ(h.window().activeFocusItem()->objectName(), walk.value(i)) << "Tab " << i + 1;
    }
    // From the second Tab on, the focus sits on a button, and keyboard focus there must be visible
    // as a ring.
    if (c.tabs > 1) {
      auto* ring = find_item(h.window().activeFocusItem(), "buttonFocusRing");
      EXPECT_TRUE(ring != nullptr && ring->isVisible());
    }
    h.key(c.key);
    EXPECT_EQ(log_of(h), c.log);
    // The dialog's button exists exactly when nothing was logged: any answer has to close the
    // dialog as well as report a value.
    EXPECT_EQ(h.find("go") != nullptr, c.log.isEmpty());
  }
}

// The child is looked up by name in every state, so the test tells content that is not built from
// content that is only hidden. The height follows the child's implicit 40 when open and is 0 when
// closed.
TEST(ExpandableSection, BuildsNothingWhileClosed) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    VaroExpandableSection { objectName: "section"; width: 300
      content: Component { Rectangle { objectName: "child"; implicitHeight: 40 } } }
  )")));
  auto* section = h.find("section");
  EXPECT_EQ(h.find("child"), nullptr);
  EXPECT_EQ(section->height(), 0);
  section->setProperty("expanded", true);
  h.settle();
  ASSERT_NE(h.find("child"), nullptr);
  EXPECT_EQ(section->height(), 40);
  section->setProperty("expanded", false);
  h.settle();
  EXPECT_EQ(h.find("child"), nullptr);
}

// `flat` has no body and so must ignore the click on its header, show no chevron and not light up.
// Its line counts still work: `additions` of 3 reads "+3", and the deletions part stays hidden
// because none were given.
TEST(ActivityDisclosure, OnlyABodyMakesItExpandableAndTheChevronFollowsHover) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Column { width: 500
      VaroActivityDisclosure { objectName: "flat"; title: "Think"; additions: 3 }
      VaroActivityDisclosure { objectName: "open"; title: "Edit"; body: Component { Text { text: "diff" } } }
    })")));
  auto* flat = h.find("flat");
  h.click(find_item(flat, "disclosureHeader"));
  EXPECT_FALSE(flat->property("expanded").toBool());
  EXPECT_FALSE(find_item(flat, "disclosureChevron")->isVisible());
  EXPECT_FALSE(flat->property("highlighted").toBool());
  EXPECT_TRUE(find_item(flat, "diffAdditions")->isVisible());
  EXPECT_EQ(find_item(flat, "diffAdditions")->property("text").toString(), "+3");
  EXPECT_FALSE(find_item(flat, "diffDeletions")->isVisible());

  auto* open = h.find("open");
  auto* chevron = find_item(open, "disclosureChevron");
  // Opacity is what hides the chevron on an expandable row, so it is read before the hover, during
  // it and after the pointer has left.
  EXPECT_EQ(chevron->opacity(), 0);
  h.hover(find_item(open, "disclosureHeader"));
  EXPECT_EQ(chevron->opacity(), 1);
  h.click(find_item(open, "disclosureHeader"));
  EXPECT_TRUE(open->property("expanded").toBool());
  EXPECT_EQ(chevron->property("icon").toInt(), 0xE070);
  h.leave();
  EXPECT_EQ(chevron->opacity(), 1); // expanded rows keep it
  EXPECT_TRUE(find_item(open, "disclosureBody")->isVisible());
}

// The item lives in a `Loader` so that the test can destroy and rebuild it. The first pass checks
// the timing: still hidden at 300 ms, revealed at 500.
TEST(DelayedReveal, RevealsAfterTheDelayAndNeverOnceRemoved) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Loader { objectName: "holder"; sourceComponent: Component {
      VaroDelayedReveal { objectName: "reveal"; VaroText { text: "Connecting…" } } } }
  )")));
  auto* reveal = h.find("reveal");
  h.clock().advance(milliseconds(300));
  EXPECT_FALSE(reveal->property("revealed").toBool());
  h.clock().advance(milliseconds(200));
  EXPECT_TRUE(reveal->property("revealed").toBool());

  // Turning the loader off destroys its item, so `reveal` must not be used from here on. The
  // rebuilt item is looked at only through the clock.
  h.find("holder")->setProperty("active", false);
  h.settle();
  h.find("holder")->setProperty("active", true);
  h.settle();
  h.clock().advance(milliseconds(300));
  h.find("holder")->setProperty("active", false); // removed before its delay
  h.settle();
  // The second item was removed with 200 ms left to wait. Moving well past that moment would run
  // any callback left behind, and nothing may remain queued afterwards.
  h.clock().advance(milliseconds(1000));
  EXPECT_EQ(h.clock().pending(), 0u);
}

// A 200 px flickable with `content` px to scroll, opened 100 px down (so its bar's position moves
// while the bar is being made), and a bar with `bar` as its own properties; `root.phone` is what
// an owner hides the bar by, as a binding applied only once the bar is made.
QByteArray scrolled(const std::string& content, const std::string& bar) {
  // The text of `bar` is pasted into the scrollbar's own braces, so it must be valid QML property
  // lines or empty. With a content height of 1000 in a view of 200, the end of the scroll range is
  // at `contentY` 800.
  return QByteArray::fromStdString(
      "import QtQuick\nimport QtQuick.Templates as T\nimport Varo.Kit\n"
      "Item {\n id: root\n property bool phone: true\n"
      " Flickable {\n  objectName: \"flick\"; width: 200; height: 200; contentY: 100\n"
      "  contentHeight: " +
      content + "\n  T.ScrollBar.vertical: VaroScrollbar { objectName: \"bar\"; " + bar +
      " }\n }\n}\n");
}

// A scrollbar's thumb shows on a move and fades 600 ms later, only where the bar itself shows:
// a fade nobody sees still runs the window's frames (the phone's transcript hides its bar).
TEST(Scrollbar, AMoveShowsTheThumbOnlyWhereTheBarShows) {
  // `content` is the content height as QML text, `bar` holds extra scrollbar properties, and
  // `shows` says whether the move must bring up the thumb.
  struct Case {
    const char* name;
    const char* content;
    const char* bar;
    double moveTo; // contentY
    bool shows;
  };
  // The first two rows show that the end is not special by default. The third moves to the same
  // 800 with `revealAtEnd` off, and there the move must go unseen. In the last row, content of 200
  // fills the view exactly, so there is nothing to scroll.
  const Case cases[] = {
      {"a move away from the end", "1000", "", 300, true},
      {"a move to the end", "1000", "", 800, true},
      {"output that keeps it at the end", "1000", "revealAtEnd: false", 800, false},
      {"a bar its owner hides", "1000", "visible: !root.phone", 300, false},
      {"content that fits", "200", "", 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickHarness h;
    ASSERT_TRUE(h.load(scrolled(c.content, c.bar)));
    auto* bar = h.find("bar");
    auto* thumb = find_item(bar, "scrollThumb");
    // The view opens at 100, not 0, so the bar's position changes while it is being set up. That
    // change must neither show the thumb nor leave a fade queued.
    EXPECT_FALSE(bar->property("shown").toBool()) << "moved while it was being made";
    EXPECT_EQ(h.clock().pending(), 0u) << "a fade waits for a thumb that never showed";

    h.find("flick")->setProperty("contentY", c.moveTo);
    // `shown` is read straight after the move, before settling, so it has to change at once. The
    // opacity follows through an animation and is read only after `settle`.
    EXPECT_EQ(bar->property("shown").toBool(), c.shows);
    h.settle();
    EXPECT_EQ(thumb->opacity(), c.shows ? 1 : 0);
    // For rows that show the thumb this is the moment it goes away. For the others it confirms
    // that no late callback turns it on, and in both cases the queue must end up empty.
    h.clock().advance(milliseconds(600));
    EXPECT_FALSE(bar->property("shown").toBool());
    EXPECT_EQ(h.clock().pending(), 0u);
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

// A bar hidden while its thumb shows drops the thumb at once when the fade comes, instead of
// running the fade's frames for a thumb nobody sees.
TEST(Scrollbar, ABarHiddenWhileItsThumbShowsDropsItWithoutFrames) {
  QuickHarness h;
  // With the animation at its real speed a fade needs frames, so an opacity of 0 found immediately
  // after the clock moves can only come from a direct drop.
  h.theme().animationScale = 1; // the fade as a person sees it
  ASSERT_TRUE(h.load(scrolled("1000", "visible: !root.phone")));
  // `phone` starts as true, which hides the bar. It has to be switched off first so that the thumb
  // can show, and is switched on again while the thumb is still up.
  h.root()->setProperty("phone", false);
  auto* bar = h.find("bar");
  auto* thumb = find_item(bar, "scrollThumb");
  h.find("flick")->setProperty("contentY", 300);
  ASSERT_TRUE(bar->property("shown").toBool());
  h.settle();
  h.root()->setProperty("phone", true);
  // Nothing settles between this step and the opacity check; settling here would let a running
  // fade finish and hide the difference.
  h.clock().advance(milliseconds(600));
  EXPECT_FALSE(bar->property("shown").toBool());
  EXPECT_EQ(thumb->opacity(), 0) << "the thumb fades on a hidden bar";
}

// Covers a host with a fixed size and one without, both making the same component. That component
// reads `root.word`, an id outside itself, so the text "hello" proves that the surrounding scope
// is kept.
TEST(ComponentHost, MakesABoundComponentThatALoaderRefuses) {
  QuickHarness h;
  // A bound component reads the ids around it; a Loader makes nothing of it.
  ASSERT_TRUE(h.load("pragma ComponentBehavior: Bound\n" + doc(R"(
    property string word: "hello"
    property bool on: true
    Component { id: part; Rectangle { implicitWidth: 40; implicitHeight: 10; property string said: root.word } }
    VaroComponentHost { objectName: "sized"; width: 200; height: 100; sourceComponent: part; active: root.on }
    VaroComponentHost { objectName: "unsized"; sourceComponent: part }
  )")));
  // Reads `item` afresh on every call, because the host drops its item when made inactive and
  // makes another later.
  const auto made = [&](const char* name) {
    return h.find(name)->property("item").value<QQuickItem*>();
  };
  ASSERT_NE(made("sized"), nullptr);
  EXPECT_EQ(made("sized")->property("said").toString(), "hello");
  // An explicit size on the host goes to the item, 200 by 100 instead of its implicit 40 by 10.
  // Without one it works the other way round and the host takes the item's size.
  EXPECT_EQ(made("sized")->size(), QSizeF(200, 100));
  EXPECT_EQ(h.find("unsized")->size(), QSizeF(40, 10));
  EXPECT_EQ(made("unsized")->size(), QSizeF(40, 10));

  h.root()->setProperty("on", false);
  // The property clears at once, but the old item leaves the host's children only after settling,
  // so the child count is checked after that.
  EXPECT_EQ(made("sized"), nullptr);
  h.settle();
  EXPECT_EQ(h.find("sized")->childItems().size(), 0);
  h.root()->setProperty("on", true);
  ASSERT_NE(made("sized"), nullptr);
  EXPECT_EQ(made("sized")->property("said").toString(), "hello");
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// Covers an address with another scheme and one with no scheme. Both must end with an empty
// `source`, and the lack of warnings supports that nothing tried to load.
TEST(RemoteSvgIcon, AddressesThatAreNotHttpsShowTheGlyphWithoutARequest) {
  QuickHarness h;
  ASSERT_TRUE(h.load(doc(R"(
    Row {
      VaroRemoteSvgIcon { objectName: "plain"; url: "http://example.org/a.svg"; fallbackIcon: 0xE1BB }
      VaroRemoteSvgIcon { objectName: "relative"; url: "icons/a.svg"; fallbackIcon: 0xE1BB }
    })")));
  for (const char* name : {"plain", "relative"}) {
    auto* icon = h.find(name);
    EXPECT_TRUE(icon->property("source").toString().isEmpty()) << name;
    EXPECT_TRUE(find_item(icon, "remoteIconFallback")->isVisible()) << name;
  }
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// Four selects cover the combinations: a value that matches no item, neither items nor footers,
// footers alone, and items without a change handler. They share one log, which is compared only at
// the end, so it also proves which clicks stayed silent.
TEST(InlineSelect, PlaceholderDimmingFootersAndChoices) {
  QuickHarness h(Brightness::light, {800, 600});
  ASSERT_TRUE(h.load(doc(R"(
    Column { spacing: 40; x: 20; y: 20
      VaroInlineSelect { objectName: "unknown"; icon: 0xE0D7; value: "zzz"; placeholder: "Project"
        items: [{value: "a", label: "alpha"}, {value: "b", label: "beta"}]; changeHandler: (v) => root.note("changed " + v) }
      VaroInlineSelect { objectName: "empty"; icon: 0xE0E2; placeholder: "No worktrees" }
      VaroInlineSelect { objectName: "footersOnly"; icon: 0xE0D7; placeholder: "Project"
        footers: [{label: "Add project…", icon: 0xE081, handler: () => root.note("add")}] }
      VaroInlineSelect { objectName: "readOnly"; icon: 0xE0D7; value: "a"; placeholder: "Project"
        items: [{value: "a", label: "alpha"}]
        footers: [{label: "Add project…", icon: 0xE081, handler: () => root.note("add")}] }
    })")));
  auto* unknown = h.find("unknown");
  EXPECT_EQ(unknown->property("triggerLabel").toString(), "Project");
  h.click(find_item(unknown, "selectTrigger"));
  EXPECT_TRUE(unknown->property("open").toBool());
  // The value "zzz" belongs to no item, so no row may carry the check mark, and the trigger shows
  // the placeholder instead of a label.
  for (auto* check : h.findAll("selectCheck")) {
    EXPECT_FALSE(check->isVisible());
  }
  h.click(h.findAll("selectItem")[1]);
  EXPECT_FALSE(unknown->property("open").toBool());

  auto* empty = h.find("empty");
  // With nothing to choose and no footer to press, the select is not interactive: its colour is
  // dimmed and a click on the trigger does not open it.
  EXPECT_FALSE(empty->property("interactive").toBool());
  EXPECT_EQ(empty->property("contentColor").value<QColor>().rgba(),
            with_opacity(kLightPalette[Role::textSecondary], 46));
  h.click(find_item(empty, "selectTrigger"));
  EXPECT_FALSE(empty->property("open").toBool());

  auto* footers = h.find("footersOnly");
  h.click(find_item(footers, "selectTrigger"));
  ASSERT_TRUE(footers->property("open").toBool());
  const auto dividers = h.findAll("selectFooterDivider");
  // Without this the loop below could pass by having nothing to look at: the divider items must
  // exist and still be hidden, as there are no items to separate from the footers.
  ASSERT_FALSE(dividers.isEmpty());
  for (auto* divider : dividers) {
    if (divider->isVisible()) {
      ADD_FAILURE() << "a footer divider shows without items";
    }
  }
  h.click(h.findAll("selectFooter").back());
  EXPECT_FALSE(footers->property("open").toBool());

  auto* readOnly = h.find("readOnly");
  h.click(find_item(readOnly, "selectTrigger"));
  ASSERT_TRUE(readOnly->property("open").toBool());
  // This select has no `changeHandler`. Choosing its item must still close the menu, but adds
  // nothing to the log.
  h.click(h.findAll("selectItem").back());
  EXPECT_FALSE(readOnly->property("open").toBool());
  // Only two clicks leave a trace: "beta" in the first select and the footer in the third.
  EXPECT_EQ(log_of(h), (QStringList{"changed b", "add"}));
}

// The menu covers only itself: a press anywhere else, Escape or the trigger again closes it
// without a choice.
TEST(InlineSelect, APressElsewhereEscapeOrTheTriggerClosesTheMenu) {
  // Every way of closing starts from a newly opened menu in its own harness, so one way cannot
  // hide the failure of another.
  const std::vector<std::string_view> ways = {"press elsewhere", "escape", "trigger"};
  for (const auto way : ways) {
    SCOPED_TRACE(std::string(way));
    QuickHarness h(Brightness::light, {800, 600});
    ASSERT_TRUE(h.load(doc(R"(
      Rectangle { objectName: "elsewhere"; x: 500; y: 400; width: 80; height: 40 }
      VaroInlineSelect { objectName: "select"; x: 20; y: 20; icon: 0xE0D7; value: "a"
        items: [{value: "a", label: "alpha"}, {value: "b", label: "beta"}]
        changeHandler: (v) => root.note("changed " + v) })")));
    auto* select = h.find("select");
    h.click(find_item(select, "selectTrigger"));
    ASSERT_TRUE(select->property("open").toBool());
    if (way == "escape") {
      h.key(Qt::Key_Escape);
    } else if (way == "trigger") {
      h.click(find_item(select, "selectTrigger"));
    } else {
      // The rectangle sits at 500, 400, far from the select at 20, 20, so the press falls outside
      // both the trigger and its menu. The window is 800 by 600 to leave room for that.
      h.click(h.find("elsewhere"));
    }
    EXPECT_FALSE(select->property("open").toBool());
    EXPECT_TRUE(log_of(h).isEmpty());
  }
}

// An item shows a remote icon only when it names an address; an empty one shows its own glyph.
TEST(InlineSelect, AnItemShowsItsRemoteIconOnlyWhenItNamesOne) {
  QuickHarness h(Brightness::light, {800, 600});
  ASSERT_TRUE(h.load(doc(R"(
    VaroInlineSelect { objectName: "select"; x: 20; y: 20; icon: 0xE0D7; value: "a"
      items: [{value: "a", label: "alpha", icon: 0xE0D7, iconUrl: ""},
              {value: "b", label: "beta", icon: 0xE0D7, iconUrl: "http://example.org/b.svg"}]
      changeHandler: (v) => root.note("changed " + v) })")));
  h.click(find_item(h.find("select"), "selectTrigger"));
  const auto items = h.findAll("selectItem");
  ASSERT_EQ(items.size(), 2);
  // A part that was never built counts as not shown, so the checks hold whether the unused icon is
  // missing or only hidden.
  const auto shows = [](QQuickItem* item, const char* part) {
    auto* found = find_item(item, part);
    return found != nullptr && found->isVisible();
  };
  EXPECT_TRUE(shows(items[0], "selectLeadingGlyph"));
  EXPECT_FALSE(shows(items[0], "selectLeadingRemote"));
  EXPECT_FALSE(shows(items[1], "selectLeadingGlyph"));
  // The address is plain http, so this does not depend on a download: the remote icon item shows
  // its fallback glyph for such addresses, as the `RemoteSvgIcon` test checks.
  EXPECT_TRUE(shows(items[1], "selectLeadingRemote"));
}

// Runs the sidebar through each way of resizing: drag, arrow keys, Return and double click. The
// sidebar is a pixel pane limited to 220 to 360, and the detail pane is a fraction that takes what
// is left.
TEST(MultiPane, DividerDragsResetsAndArrowKeysResizeTheSidebar) {
  QuickHarness h(Brightness::light, {1000, 400});
  ASSERT_TRUE(h.load(doc(R"(
    VaroPaneTheme { anchors.fill: parent
      MultiPane { objectName: "panes"; anchors.fill: parent
        controller: PaneController { objectName: "controller"
          entries: [{id: "sidebar", pixels: 300, minSize: 220, maxSize: 360}, {id: "detail", fraction: 1, minSize: 480}] }
        paneDelegate: Item {}
      }
      MultiPane { objectName: "single"; anchors.fill: parent
        controller: PaneController { entries: [{id: "only", fraction: 1, minSize: 0}] } }
    })")));
  auto* controller =
      qobject_cast<PaneController*>(h.find("panes")->property("controller").value<QObject*>());
  ASSERT_NE(controller, nullptr);
  auto* sidebar = h.find("pane_sidebar");
  auto* detail = h.find("pane_detail");
  EXPECT_EQ(sidebar->width(), 300);
  // The window is 1000 wide; 300 for the sidebar and 1 for the divider leave 699.
  EXPECT_EQ(detail->width(), 699);
  auto* divider = h.find("divider_0");
  h.drag(find_item(divider, "dividerHitArea"), QPointF(40, 0));
  EXPECT_EQ(sidebar->width(), 340);
  EXPECT_FALSE(controller->isResizing());
  // An arrow key moves the divider by 10, here from 340 to 350, still inside the maximum of 360.
  // Up does not run along this divider's direction and must change nothing.
  h.key(Qt::Key_Right, divider);
  EXPECT_EQ(sidebar->width(), 350);
  h.key(Qt::Key_Up, divider);
  EXPECT_EQ(sidebar->width(), 350);
  h.key(Qt::Key_Return, divider);
  EXPECT_EQ(sidebar->width(), 300);
  // The drag takes the sidebar to 270 first, so that the double click has something to put back to
  // the default of 300.
  h.drag(find_item(divider, "dividerHitArea"), QPointF(-30, 0));
  h.doubleClick(find_item(h.find("divider_0"), "dividerHitArea"));
  EXPECT_EQ(sidebar->width(), 300);
  EXPECT_EQ(h.find("pane_only"), nullptr); // one entry lays out nothing
}

// Both ports list the same app and differ in `serverStart`, so that flag alone decides whether the
// button shows. The ports are declared before the harness, so they are destroyed after the QML
// that points to them.
TEST(OpenInAppButton, ShowsNothingWithoutAServerStartAndOpensWithTheFirstApp) {
  FakeExternalApps port;
  port.installed = {{"com.example.editor", "Editor", png_of(Qt::blue)}};
  FakeExternalApps idle;
  idle.serverStart = false;
  idle.installed = port.installed;
  QuickHarness h;
  h.expose("appsPort", &port);
  h.expose("idlePort", &idle);
  ASSERT_TRUE(h.load(doc(R"(
    Column {
      VaroOpenInAppButton { objectName: "button"; port: appsPort; folderPath: "/work/varo" }
      VaroOpenInAppButton { objectName: "idle"; port: idlePort; folderPath: "/work/varo" }
    })")));
  EXPECT_FALSE(h.find("idle")->isVisible());
  auto* button = h.find("button");
  ASSERT_TRUE(button->isVisible());
  // No preference has been stored yet, so the main part opens the folder with the first installed
  // app, and the choice is then remembered as the preference.
  h.click(find_item(button, "splitMain"));
  EXPECT_TRUE(port.calls.contains("open com.example.editor /work/varo"));
  EXPECT_EQ(port.preferences[kOpenInAppPreference], "com.example.editor");
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

} // namespace
} // namespace client::kit::test
