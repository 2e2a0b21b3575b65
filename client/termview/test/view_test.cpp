// The view item on a window under the offscreen platform, with virtual time: grid from size,
// typing, pointer shapes, wheel scrolling over the scrollback, the caret for the input method,
// the cursor blink, and a drag that selects; and the item from QML.
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include "client/termview/terminal_view.h"
#include "client/termview/test/controller_fakes.h"

namespace client::termview {
namespace {

class ViewTest : public ::testing::Test, protected test::ControllerFixture {
protected:
  ViewTest() {
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    // Qt's own input method leaves key text to the key event.
    im->log->deliversKeyText = false;
    window = std::make_unique<QQuickWindow>();
    window->resize(648, 408);
    view = new TerminalView(window->contentItem());
    view->setTimers(time.factory(), [this] { return time.now(); });
    view->setPadding(4);
    view->setSize(QSizeF(648, 408));
    view->setController(&controller);
    window->show();
    settle();
    view->forceActiveFocus();
    take();
  }
  ~ViewTest() override {
    delete view;
    window.reset();
  }

  void settle() {
    QCoreApplication::processEvents();
    window->grabWindow();
  }
  void key(Qt::Key k, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, k, mods, text);
    QCoreApplication::sendEvent(window.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, k, mods, text);
    QCoreApplication::sendEvent(window.get(), &release);
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, window->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &event);
  }
  void hover(QPointF at) { mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }
  void wheel(int angle) {
    const QPointF at(100, 100);
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window.get(), &event);
  }

  std::unique_ptr<QQuickWindow> window;
  TerminalView* view = nullptr;
};

TEST_F(ViewTest, GridFollowsTheItemsSize) {
  const auto& m = view->metrics();
  ASSERT_GT(m.cellWidth, 0);
  EXPECT_EQ(view->columns(), static_cast<int>(640 / m.cellWidth));
  EXPECT_EQ(view->rows(), static_cast<int>(400 / m.cellHeight));
  view->setSize(QSizeF(328, 208));
  settle();
  EXPECT_EQ(view->columns(), static_cast<int>(320 / m.cellWidth));
  EXPECT_EQ(controller.terminal().scrollbar().length,
            static_cast<std::uint64_t>(200 / m.cellHeight));
}

// The decorations come from the installed terminal font's own tables once its file is found: a
// one-pixel underline at 13 pixels where the fallback formula gives two.
TEST_F(ViewTest, MetricsComeFromTheFontsData) {
  const auto data = FontDataResolver::shared().resolve();
  ASSERT_TRUE(data.has_value()) << "the terminal font is installed";
  EXPECT_EQ(view->metrics(), measureCellMetrics(1, view->theme().fontSize(), data));
  EXPECT_EQ(view->metrics().underlineThickness, 1);
  EXPECT_NE(view->metrics(), measureCellMetrics(1, view->theme().fontSize()));
}

TEST_F(ViewTest, TypingReachesTheProgramAndHidesThePointer) {
  EXPECT_EQ(view->cursor().shape(), Qt::IBeamCursor);
  key(Qt::Key_A, "a");
  EXPECT_EQ(take(), "a");
  EXPECT_EQ(view->cursor().shape(), Qt::BlankCursor);
  hover(QPointF(50, 50));
  EXPECT_EQ(view->cursor().shape(), Qt::IBeamCursor);
  controller.write("\x1b[?1000h");
  hover(QPointF(60, 50));
  EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
  view->setMouseAutoHide(MouseAutoHide::never);
  key(Qt::Key_B, "b");
  EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ViewTest, LinksAreFollowedButNeverActivated) {
  controller.write("\x1b]7;file:///home/me\x07see https://example.com/a here\r\n");
  settle();
  const auto& context = view->links().context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->terminal, &controller.terminal());
  EXPECT_EQ(context->cols, view->columns());
  EXPECT_EQ(context->rows, view->rows());
  EXPECT_TRUE(context->cwd.has_value());

  // Over the link's cells the pointer stays an I-beam and nothing is underlined.
  const auto& m = view->metrics();
  hover(QPointF(4 + 8.5 * m.cellWidth, 4 + 0.5 * m.cellHeight));
  EXPECT_EQ(view->cursor().shape(), Qt::IBeamCursor);
  EXPECT_TRUE(view->renderBox()->linkSnapshot().isEmpty());

  view->setSize(QSizeF(328, 208));
  settle();
  EXPECT_EQ(view->links().context()->cols, view->columns());
  view->setController(nullptr);
  EXPECT_FALSE(view->links().context());
}

TEST_F(ViewTest, WheelScrollsTheScrollbackInLines) {
  for (int i = 0; i < 100; ++i) {
    controller.write("line " + std::to_string(i) + "\r\n");
  }
  settle();
  const auto bottom = controller.terminal().scrollbar();
  ASSERT_GT(bottom.offset, 0u);
  EXPECT_EQ(view->scrollState().pixels(), view->scrollState().maxExtent());
  wheel(120);
  EXPECT_EQ(controller.terminal().scrollbar().offset, bottom.offset - 3);
  wheel(-120);
  EXPECT_EQ(controller.terminal().scrollbar().offset, bottom.offset);
  EXPECT_TRUE(take().isEmpty()); // the primary screen's scrolling is the view's own
}

// On the alternate screen a wheel notch is three arrow keys for the program, however far the
// layout moved the position on its own before (kept at the bottom of the output, put back from
// the primary screen's saved offset).
TEST_F(ViewTest, WheelOnTheAlternateScreenSendsOneStepPerLine) {
  for (int i = 0; i < 100; ++i) {
    controller.write("line " + std::to_string(i) + "\r\n");
  }
  settle();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    controller.write("\x1b[?1049h");
    settle();
    wheel(-120);
    EXPECT_EQ(take(), "\x1b[B\x1b[B\x1b[B");
    wheel(120);
    EXPECT_EQ(take(), "\x1b[A\x1b[A\x1b[A");
    wheel(120);
    EXPECT_EQ(take(), "\x1b[A\x1b[A\x1b[A");
    controller.write("\x1b[?1049l");
    settle();
    EXPECT_EQ(view->scrollState().pixels(), view->scrollState().maxExtent());
    for (int i = 0; i < 10; ++i) {
      controller.write("more " + std::to_string(i) + "\r\n");
    }
    settle();
  }
}

// The owner's scroll controller reads and moves the view's position and follows the screen the
// program shows; given none again, the view goes on with one of its own.
TEST_F(ViewTest, AGivenScrollControllerMovesTheView) {
  for (int i = 0; i < 100; ++i) {
    controller.write("line " + std::to_string(i) + "\r\n");
  }
  settle();
  TerminalScrollController scroll;
  view->setScrollController(&scroll);
  ASSERT_EQ(scroll.position(), &view->scrollState());
  scroll.position()->jumpTo(0);
  EXPECT_EQ(controller.terminal().scrollbar().offset, 0u);
  controller.write("\x1b[?1049h");
  settle();
  EXPECT_EQ(scroll.activeScreen(), vtbind::TerminalScreen::alternate);
  controller.write("\x1b[?1049l");
  settle();
  EXPECT_EQ(scroll.activeScreen(), vtbind::TerminalScreen::primary);
  EXPECT_EQ(controller.terminal().scrollbar().offset, 0u) << "back where it was scrolled to";

  // A second view on the same controller: neither is the controller's position.
  TerminalControllerImpl other(TerminalConfig::sessionView(), environment());
  TerminalView second(window->contentItem());
  second.setSize(QSizeF(200, 100));
  second.setController(&other);
  second.setScrollController(&scroll);
  EXPECT_EQ(scroll.position(), nullptr);
  second.setScrollController(nullptr);
  EXPECT_EQ(scroll.position(), &view->scrollState());

  view->setScrollController(nullptr);
  EXPECT_EQ(scroll.position(), nullptr);
  const auto before = controller.terminal().scrollbar().offset;
  wheel(-120);
  EXPECT_EQ(controller.terminal().scrollbar().offset, before + 3);
}

TEST_F(ViewTest, CaretForTheInputMethod) {
  controller.write("\x1b[3;5H");
  settle();
  const auto& m = view->metrics();
  const QRectF caret = view->inputMethodQuery(Qt::ImCursorRectangle).toRectF();
  EXPECT_EQ(caret, QRectF(4 + 4 * m.cellWidth, 4 + 2 * m.cellHeight, m.cellWidth, m.cellHeight));
  EXPECT_TRUE(view->inputMethodQuery(Qt::ImEnabled).toBool());
}

// A window shortcut on a key the program gets never fires while the terminal has focus; the key
// goes to the program instead. A Ctrl+Shift form the program cannot tell from the plain one
// (legacy encoding) still reaches the window; once the program asks for distinct keys it gets
// them, all but the window's own shortcuts (vim turns on modifyOtherKeys, and Ctrl+Shift+N then
// ran as keys of vim's).
TEST_F(ViewTest, KeysTheProgramGetsAreNotTakenByWindowShortcuts) {
  struct Case {
    const char* sequence;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* mode; // written to the terminal before the key
    QByteArray sent;  // empty: the window's shortcut fires, when it is on
    bool on = true;   // whether the window's shortcut is enabled
  };
  const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
  const char* const modifyOtherKeys = "\x1b[>4;2m";
  const char* const kitty = "\x1b[>1u";
  const std::array cases = {
      Case{"Ctrl+W", Qt::Key_W, Qt::ControlModifier, "", "\x17"},
      Case{"Ctrl+[", Qt::Key_BracketLeft, Qt::ControlModifier, "", "\x1b"},
      Case{"Ctrl+B", Qt::Key_B, Qt::ControlModifier, "", "\x02"},
      Case{"Ctrl+N", Qt::Key_N, Qt::ControlModifier, "", "\x0e"},
      Case{"F13", Qt::Key_F13, Qt::NoModifier, "", "\x1b[25~"},
      Case{"Ctrl+Shift+N", Qt::Key_N, ctrlShift, "", ""},
      Case{"Ctrl+Shift+C", Qt::Key_C, ctrlShift, "", ""},
      // A program that asks for every modified key still leaves the window its shortcuts...
      Case{"Ctrl+Shift+N", Qt::Key_N, ctrlShift, modifyOtherKeys, ""},
      Case{"Ctrl+Shift+,", Qt::Key_Comma, ctrlShift, modifyOtherKeys, ""},
      Case{"Ctrl+Shift+[", Qt::Key_BracketLeft, ctrlShift, modifyOtherKeys, ""},
      Case{"Ctrl+Shift+N", Qt::Key_N, ctrlShift, kitty, ""},
      // ... and one that is off here goes nowhere ...
      Case{"Ctrl+Shift+W", Qt::Key_W, ctrlShift, modifyOtherKeys, "", false},
      // ... but gets every other Ctrl+Shift form it asked for.
      Case{"Ctrl+Shift+X", Qt::Key_X, ctrlShift, modifyOtherKeys, "\x1b[27;6;120~"},
      Case{"Ctrl+Shift+X", Qt::Key_X, ctrlShift, kitty, "\x1b[120;6u"},
  };
  // The desktop shell's.
  view->setWindowShortcuts({"Ctrl+Shift+N", "Ctrl+Shift+,", "Ctrl+Shift+W", "Ctrl+Shift+B",
                            "Ctrl+Shift+[", "Ctrl+Shift+]"});
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\n"
                    "Shortcut { property int fired: 0; onActivated: fired++ }",
                    QUrl());
  window->requestActivate();
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sequence) + c.mode);
    controller.write("\x1b[>4;0m\x1b[<u");
    controller.write(c.mode);
    std::unique_ptr<QObject> shortcut(component.create());
    ASSERT_TRUE(shortcut) << component.errorString().toStdString();
    shortcut->setParent(window->contentItem());
    shortcut->setProperty("sequence", QString::fromLatin1(c.sequence));
    shortcut->setProperty("enabled", c.on);
    QTest::keyClick(window.get(), c.key, c.mods);
    EXPECT_EQ(take(), c.sent);
    EXPECT_EQ(shortcut->property("fired").toInt(), c.sent.isEmpty() && c.on ? 1 : 0);
  }
}

// The program hears the theme's brightness from whichever controller the view shows, judged by
// the background's relative luminance (a mid grey whose HSL lightness is above half is dark).
TEST_F(ViewTest, ANewControllerAnswersWithTheThemesBrightness) {
  struct Case {
    QColor background;
    QByteArray report;
  };
  const std::array cases = {
      Case{QColor(0xff, 0xff, 0xff), "\x1b[?997;2n"},
      Case{QColor(0xc0, 0xc0, 0xc0), "\x1b[?997;2n"},
      Case{QColor(0x8a, 0x8a, 0x8a), "\x1b[?997;1n"},
      Case{QColor(0x1d, 0x1f, 0x21), "\x1b[?997;1n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.background.name().toStdString());
    view->setController(nullptr);
    std::array<QColor, 16> base;
    base.fill(QColor(0x80, 0x40, 0x20));
    view->setTheme(
        TerminalTheme(*ColorPalette::generated(base, c.background, QColor(0x10, 0x10, 0x10), false),
                      CursorTheme::sessionView(), 13));
    view->setController(&controller);
    controller.write("\x1b[?996n");
    EXPECT_EQ(take(), c.report);
  }
}

// A controller given to a focused view is attached as if the focus had just come: its text
// input shows.
TEST_F(ViewTest, ANewControllerOnAFocusedViewGainsFocus) {
  TerminalControllerImpl other(TerminalConfig::sessionView(), environment());
  ASSERT_TRUE(view->hasActiveFocus());
  const int shows = im->log->shows;
  view->setController(&other);
  EXPECT_EQ(other.keyboardState(), KeyboardState::showing);
  EXPECT_GT(im->log->shows, shows);
  view->setController(&controller);
}

TEST_F(ViewTest, CursorBlinksInVirtualTimeAndTypingRestartsIt) {
  controller.write("\x1b[1 q"); // a blinking block
  view->setController(nullptr);
  view->setController(&controller);
  settle();
  EXPECT_TRUE(view->blinkVisible());
  time.advance(view->theme().cursor().blinkInterval);
  EXPECT_FALSE(view->blinkVisible());
  time.advance(view->theme().cursor().blinkInterval);
  EXPECT_TRUE(view->blinkVisible());
  time.advance(view->theme().cursor().blinkInterval);
  key(Qt::Key_B, "b");
  EXPECT_TRUE(view->blinkVisible());
}

TEST_F(ViewTest, DragSelects) {
  controller.write("hello world");
  settle();
  const auto& m = view->metrics();
  const QPointF start(4 + 0.5 * m.cellWidth, 4 + 0.5 * m.cellHeight);
  const QPointF end(4 + 4.5 * m.cellWidth, 4 + 0.5 * m.cellHeight);
  mouse(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, (start + end) / 2, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(controller.selectedText(), "hello");
}

TEST_F(ViewTest, AChangedRowRepaintsOnlyItsBandAndKeepsTheRest) {
  controller.write("first row\r\n");
  settle();
  const QImage before = window->grabWindow();
  controller.write("\x1b[6;1Hsixth row");
  QCoreApplication::processEvents();
  const QImage after = window->grabWindow();
  const auto& m = view->metrics();
  const QRect firstRow(4, 4, static_cast<int>(9 * m.cellWidth), static_cast<int>(m.cellHeight));
  const QRect sixthRow = firstRow.translated(0, static_cast<int>(5 * m.cellHeight));
  EXPECT_EQ(after.copy(firstRow), before.copy(firstRow));
  EXPECT_NE(after.copy(sixthRow), before.copy(sixthRow));
}

// What the window shows after each change (a row written, the cursor moved, output scrolling
// the screen, the view scrolled away and back) equals what a new view draws of the same
// terminal at once: only the bands that changed are uploaded, and none is left stale.
TEST_F(ViewTest, EachFrameShowsWhatAFullRedrawShows) {
  struct Step {
    const char* what;
    std::string output;
    int wheel = 0;
  };
  std::string scrolled;
  for (int i = 0; i < 40; ++i) {
    scrolled += "scrolled line " + std::to_string(i) + "\r\n";
  }
  const Step steps[] = {
      {"rows written", "first row\r\n\x1b[31mred\x1b[0m and \xE4\xB8\xAD\xE6\x96\x87\r\n"},
      {"one row changed", "\x1b[6;1Hsixth row"},
      {"the cursor moved", "\x1b[2;3H"},
      {"output scrolled the screen", scrolled},
      {"one line more", "\x1b[44mlast\x1b[0m\r\n"},
      {"scrolled away and back", "", 120},
  };
  // Each new window takes the activation, and with it the focus that shapes the cursor: both
  // views draw it unfocused.
  view->setFocus(false);
  std::string transcript;
  for (const auto& step : steps) {
    controller.write(step.output);
    transcript += step.output;
    if (step.wheel != 0) {
      settle();
      wheel(step.wheel);
      settle();
      wheel(-step.wheel);
    }
    settle();
    const QImage shown = window->grabWindow();

    test::ControllerFixture fresh;
    QQuickWindow freshWindow;
    freshWindow.resize(window->size());
    auto* freshView = new TerminalView(freshWindow.contentItem());
    freshView->setTimers(fresh.time.factory());
    freshView->setPadding(4);
    freshView->setSize(view->size());
    freshView->setController(&fresh.controller);
    fresh.controller.write(transcript);
    freshWindow.show();
    QCoreApplication::processEvents();
    const QImage full = freshWindow.grabWindow();
    EXPECT_TRUE(shown == full) << step.what;
    delete freshView;
  }
}

// A large grid shown at a quarter of its size (another device's grid mirrored in a small pane)
// draws its picture at a quarter of the window's pixels each way: its grid stays the one of its
// own size, and what it shows is still drawn.
TEST_F(ViewTest, AViewShownSmallDrawsItsPictureAtTheSizeItIsShown) {
  controller.write("\x1b[7mshown small\x1b[0m");
  auto* box = new QQuickItem(window->contentItem());
  box->setTransformOrigin(QQuickItem::TopLeft);
  box->setScale(0.25);
  view->setParentItem(box);
  view->setSize(QSizeF(2408, 1608));
  view->setShownScale(0.25);
  settle();
  const auto& m = view->metrics();
  EXPECT_EQ(view->columns(), static_cast<int>(2400 / m.cellWidth));
  EXPECT_EQ(view->rows(), static_cast<int>(1600 / m.cellHeight));
  const QImage& picture = view->renderBox()->frame();
  EXPECT_LE(picture.width(), 2400 / 4 + 1);
  EXPECT_LE(picture.height(), 1600 / 4 + 1);
  // The inverted text's cells, a quarter of their size, in the foreground's colour.
  const QImage shot = window->grabWindow();
  const QColor background = view->theme().palette().background();
  int marked = 0;
  for (int x = 1; x < static_cast<int>(11 * m.cellWidth / 4); ++x) {
    marked += shot.pixelColor(x, 1 + static_cast<int>(m.cellHeight / 8)).rgb() != background.rgb();
  }
  EXPECT_GT(marked, static_cast<int>(11 * m.cellWidth / 8));
  // The last cell is drawn at the picture's last cell and shown where the box places it: the
  // whole grid is in the picture, not its top left at full size.
  const int cols = view->columns();
  const int rows = view->rows();
  controller.write("\x1b[" + std::to_string(rows) + ";" + std::to_string(cols) +
                   "H\x1b[48;2;230;0;0m \x1b[0m\x1b[H");
  // Output shown scaled down waits a moment for more.
  time.advance(std::chrono::milliseconds(1000));
  settle();
  const QColor marker(230, 0, 0);
  const QImage& drawn = view->renderBox()->frame();
  const double ratio = drawn.devicePixelRatio();
  EXPECT_EQ(drawn.pixelColor(static_cast<int>((cols - 0.5) * m.cellWidth * ratio),
                             static_cast<int>((rows - 0.5) * m.cellHeight * ratio)),
            marker);
  const QPointF last =
      view->mapToScene(QPointF(4 + (cols - 0.5) * m.cellWidth, 4 + (rows - 0.5) * m.cellHeight));
  const QColor shown = window->grabWindow().pixelColor(last.toPoint());
  EXPECT_NEAR(shown.red(), marker.red(), 40);
  EXPECT_NEAR(shown.green(), marker.green(), 40);
  view->setParentItem(window->contentItem());
}

// A mirrored grid shown scaled down costs a frame of the window's pixels however little changed:
// shown at a quarter of its size, a redraw arriving in pieces shows its first piece and then the
// rest once it pauses; a change after a quiet moment (an echo) shows at once, as every piece
// does when the grid is shown at more than half its size.
TEST_F(ViewTest, AViewShownScaledDownShowsAStreamOnceItPauses) {
  auto* box = new QQuickItem(window->contentItem());
  box->setTransformOrigin(QQuickItem::TopLeft);
  box->setScale(0.25);
  view->setParentItem(box);
  view->setSize(QSizeF(2408, 1608));
  view->setFrameTiming({.quiet = std::chrono::milliseconds(80),
                        .lookAhead = std::chrono::milliseconds(20),
                        .longest = std::chrono::milliseconds(500)});
  view->setShownScale(0.25);
  settle();
  const auto& m = view->metrics();
  const QColor marker(230, 0, 0);
  const auto mark = [&](int row) {
    controller.write("\x1b[" + std::to_string(row) + ";1H\x1b[48;2;230;0;0m \x1b[0m");
  };
  const auto shown = [&](int row) {
    const QImage& picture = view->renderBox()->frame();
    const double ratio = picture.devicePixelRatio();
    return picture.pixelColor(static_cast<int>(0.5 * m.cellWidth * ratio),
                              static_cast<int>((row - 0.5) * m.cellHeight * ratio)) == marker;
  };
  time.advance(std::chrono::milliseconds(200));
  mark(1);
  settle();
  EXPECT_FALSE(shown(1)) << "a change after a quiet moment, within the look-ahead";
  time.advance(std::chrono::milliseconds(20));
  settle();
  EXPECT_TRUE(shown(1)) << "a change after a quiet moment, nothing following it";

  time.advance(std::chrono::milliseconds(200));
  for (int row = 2; row <= 11; ++row) {
    mark(row);
    settle();
    EXPECT_FALSE(shown(row)) << "row " << row << " as the stream came in";
    time.advance(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(view->holdingFrame());
  time.advance(std::chrono::milliseconds(80));
  settle();
  for (int row = 2; row <= 11; ++row) {
    EXPECT_TRUE(shown(row)) << "row " << row << " once the stream paused";
  }

  // Shown at more than half its size, as at its own, each piece in the next frame.
  for (const double scale : {0.6, 1.0}) {
    view->setShownScale(scale);
    box->setScale(scale);
    settle();
    const int first = scale < 1 ? 12 : 15;
    for (int row = first; row < first + 3; ++row) {
      mark(row);
      settle();
      EXPECT_TRUE(shown(row)) << "shown at " << scale << ", row " << row;
    }
  }
  view->setParentItem(window->contentItem());
}

// A resize repaints the whole item: the padding and the part of a row left under the last whole
// row show the theme's background, not what the new surface held.
TEST_F(ViewTest, AResizePaintsThePaddingAndTheStripUnderTheLastRow) {
  controller.write("text");
  settle();
  const auto& m = view->metrics();
  const QColor background = view->theme().palette().background();
  struct Spot {
    const char* where;
    QPoint at;
  };
  for (const double rows : {6.5, 9.6}) {
    const int height = static_cast<int>(8 + rows * m.cellHeight);
    view->setSize(QSizeF(400, height));
    settle();
    const int lastRowEnd = static_cast<int>(4 + std::floor(rows) * m.cellHeight);
    const QImage shot = window->grabWindow();
    const Spot spots[] = {
        {"top padding", {200, 1}},
        {"left padding", {1, 20}},
        {"under the last row", {200, (lastRowEnd + height) / 2}},
        {"bottom padding", {200, height - 1}},
    };
    for (const auto& spot : spots) {
      EXPECT_EQ(shot.pixelColor(spot.at).rgb(), background.rgb()) << spot.where << " " << rows;
    }
  }

  // A new theme repaints them too.
  const std::array<QColor, 16> base{};
  const QColor light(0xf4, 0xf5, 0xf7);
  view->setTheme(TerminalTheme(*ColorPalette::generated(base, light, Qt::black, true),
                               CursorTheme::sessionView(), view->theme().fontSize()));
  settle();
  const QImage shot = window->grabWindow();
  EXPECT_EQ(shot.pixelColor(200, 1).rgb(), light.rgb());
  EXPECT_EQ(shot.pixelColor(200, static_cast<int>(view->height()) - 1).rgb(), light.rgb());
}

// The app's terminal views from QML: a session surface that takes the focus when shown and
// brings up the text input, an embedded output that does not; views under one scope draw from
// one set of atlases, a view outside keeps its own.
TEST_F(ViewTest, ParametersAndScopeFromQml) {
  registerTerminalQmlTypes();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import Varo.Terminal
Item {
    width: 640; height: 400
    property alias scroll: scroll
    TerminalScrollController { id: scroll }
    TerminalScope {
        TerminalView {
            objectName: "session"; autofocus: true; scrollController: scroll
            width: 300; height: 100
        }
        TerminalView { objectName: "embedded"; showKeyboard: false; y: 100; width: 300; height: 100 }
    }
    TerminalView { objectName: "outside"; y: 200; width: 300; height: 100 }
}
)",
                    QUrl());
  std::unique_ptr<QQuickItem> root(
      qobject_cast<QQuickItem*>(component.beginCreate(engine.rootContext())));
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  root->setParentItem(window->contentItem());
  component.completeCreate();
  auto* session = root->findChild<TerminalView*>("session");
  auto* embedded = root->findChild<TerminalView*>("embedded");
  auto* outside = root->findChild<TerminalView*>("outside");
  ASSERT_TRUE(session && embedded && outside);
  TerminalControllerImpl first(TerminalConfig::sessionView(), environment());
  TerminalControllerImpl second(TerminalConfig::sessionView(), environment());
  TerminalControllerImpl third(TerminalConfig::sessionView(), environment());
  session->setController(&first);
  embedded->setController(&second);
  outside->setController(&third);
  settle();

  EXPECT_TRUE(session->hasActiveFocus());
  EXPECT_EQ(first.keyboardState(), KeyboardState::showing);
  auto* scroll = root->property("scroll").value<TerminalScrollController*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->position(), &session->scrollState());

  embedded->forceActiveFocus();
  EXPECT_TRUE(embedded->hasActiveFocus());
  EXPECT_EQ(second.keyboardState(), KeyboardState::hidden);

  ASSERT_TRUE(session->renderBox() && embedded->renderBox() && outside->renderBox());
  EXPECT_EQ(&session->renderBox()->atlas(), &embedded->renderBox()->atlas());
  EXPECT_NE(&session->renderBox()->atlas(), &outside->renderBox()->atlas());
  root.reset();
}

TEST(ViewLifetimeTest, AControllerDestroyedBeforeTheViewIsLetGo) {
  QQuickWindow window;
  auto controller = std::make_unique<TerminalControllerImpl>(TerminalConfig::sessionView());
  auto* view = new TerminalView(window.contentItem());
  view->setSize(QSizeF(200, 100));
  view->setController(controller.get());
  window.show();
  window.grabWindow();
  controller.reset();
  EXPECT_EQ(view->controller(), nullptr);
  EXPECT_EQ(view->renderBox(), nullptr);
  window.grabWindow(); // paints an empty view
  delete view;
}

TEST(ViewQmlTest, TheModuleRegistersTheItem) {
  registerTerminalQmlTypes();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import Varo.Terminal\nTerminalView { padding: 2 }", QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  auto* view = qobject_cast<TerminalView*>(object.get());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->padding(), 2);
}

} // namespace
} // namespace client::termview
