// Keys to bytes under the terminal's modes, the routing between the key path and the input
// method, selection extension, the key tables and the shortcuts.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "client/termview/shortcuts.h"
#include "client/termview/test/controller_fakes.h"

namespace client::termview {
namespace {

using namespace std::chrono_literals;
using vtbind::Key;
namespace mods = vtbind::mods;

KeyInput key(Key physical, int logical, QString text = {}, std::uint16_t held = 0,
             KeyInput::Type type = KeyInput::Type::down) {
  return {type, physical, logical, std::move(text), held};
}

struct EncodeCase {
  const char* name;
  std::string modes;
  KeyInput key;
  QByteArray bytes;
};

// Qt's input method passes keys on with their text, so the key path sends it.
TEST(KeyboardEncodingTest, KeysBecomeTheBytesTheProgramExpects) {
  const std::vector<EncodeCase> cases = {
      {"letter", "", key(Key::a, Qt::Key_A, "a"), "a"},
      {"shifted letter", "", key(Key::a, Qt::Key_A, "A", mods::shift), "A"},
      {"control c", "", key(Key::c, Qt::Key_C, "\x03", mods::control), "\x03"},
      {"alt sends escape", "", key(Key::a, Qt::Key_A, "a", mods::alt),
       "\x1b"
       "a"},
      {"enter", "", key(Key::enter, Qt::Key_Return, "\r"), "\r"},
      {"backspace", "", key(Key::backspace, Qt::Key_Backspace, "\x08"), "\x7f"},
      {"arrow", "", key(Key::arrowUp, Qt::Key_Up), "\x1b[A"},
      {"arrow, application cursor keys", "\x1b[?1h", key(Key::arrowUp, Qt::Key_Up), "\x1bOA"},
      {"shift arrow", "", key(Key::arrowRight, Qt::Key_Right, {}, mods::shift), "\x1b[1;2C"},
      {"function key", "", key(Key::f1, Qt::Key_F1), "\x1bOP"},
      {"private-use text is dropped", "", key(Key::arrowUp, Qt::Key_Up, QChar(0xF703)), "\x1b[A"},
      {"kitty: control c", "\x1b[>1u", key(Key::c, Qt::Key_C, "\x03", mods::control), "\x1b[99;5u"},
      {"kitty: escape", "\x1b[>1u", key(Key::escape, Qt::Key_Escape, "\x1b"), "\x1b[27u"},
      {"kitty: letter stays text", "\x1b[>1u", key(Key::a, Qt::Key_A, "a"), "a"},
      {"release reports nothing", "", key(Key::a, Qt::Key_A, "a", 0, KeyInput::Type::up), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControllerFixture f;
    f.im->log->deliversKeyText = false;
    f.controller.inputClient().ensureAttached(KeyboardAppearance::dark);
    f.controller.write(c.modes);
    f.out.clear();
    const KeyEventResult result = f.controller.handleKeyEvent(c.key);
    EXPECT_EQ(f.take(), c.bytes);
    EXPECT_EQ(result, c.bytes.isEmpty() ? KeyEventResult::ignored : KeyEventResult::handled);
  }
}

class KeyboardRoutingTest : public ::testing::Test, public test::ControllerFixture {
protected:
  KeyboardRoutingTest() {
    controller.write("hello");
    controller.inputClient().ensureAttached(KeyboardAppearance::dark);
  }
  void imEvent(const QString& preedit, const QString& commit = {}, int from = 0, int length = 0) {
    QInputMethodEvent event(preedit, {});
    event.setCommitString(commit, from, length);
    controller.inputClient().handleInputMethodEvent(event);
  }
};

// An input method that commits what keys type (as on macOS): printable keys go to it.
TEST_F(KeyboardRoutingTest, PrintableKeysGoThroughAnInputMethodThatTypesThem) {
  EXPECT_EQ(controller.handleKeyEvent(key(Key::a, Qt::Key_A, "a")),
            KeyEventResult::skipRemainingHandlers);
  EXPECT_EQ(take(), "");
  imEvent({}, "a");
  EXPECT_EQ(take(), "a");
  EXPECT_EQ(controller.handleKeyEvent(key(Key::c, Qt::Key_C, "\x03", mods::control)),
            KeyEventResult::handled);
  EXPECT_EQ(take(), "\x03");
  EXPECT_EQ(controller.handleKeyEvent(key(Key::enter, Qt::Key_Return, "\r")),
            KeyEventResult::handled);
  EXPECT_EQ(take(), "\r");
}

TEST_F(KeyboardRoutingTest, ACompositionTakesKeysAndItsCommitIsDeletedOnce) {
  imEvent("n");
  imEvent("ni");
  EXPECT_EQ(controller.preeditText(), "ni");
  EXPECT_EQ(controller.handleKeyEvent(key(Key::space, Qt::Key_Space, " ")),
            KeyEventResult::skipRemainingHandlers);
  EXPECT_EQ(take(), "");
  imEvent({}, QString::fromUtf8("你"));
  EXPECT_EQ(take(), QByteArray("\xe4\xbd\xa0"));
  EXPECT_EQ(controller.preeditText(), "");
  EXPECT_EQ(controller.handleKeyEvent(key(Key::backspace, Qt::Key_Backspace, "\x08")),
            KeyEventResult::skipRemainingHandlers);
  EXPECT_EQ(take(), "\x7f");
  imEvent({}, {}, -1, 1); // the input method's own deletion of that character
  EXPECT_EQ(take(), "");
}

TEST_F(KeyboardRoutingTest, AnAbandonedCompositionLeavesTheScreen) {
  imEvent("n");
  controller.handleKeyEvent(key(Key::escape, Qt::Key_Escape, "\x1b"));
  time.advance(250ms);
  EXPECT_EQ(controller.preeditText(), "");
  EXPECT_EQ(take(), "");
}

TEST_F(KeyboardRoutingTest, ShiftArrowsExtendASelection) {
  controller.handleResize(80, {8, 17, 13}, {}, 24, 1);
  controller.handleSelectionPress({0, 0}, {1, 1}, TerminalGestureSettings{});
  controller.updateSelectionDrag({0, 1}, {9, 1}, false);
  ASSERT_EQ(controller.selectedText(), "he");
  EXPECT_EQ(controller.handleKeyEvent(key(Key::arrowRight, Qt::Key_Right, {}, mods::shift)),
            KeyEventResult::handled);
  EXPECT_EQ(controller.selectedText(), "hel");
  EXPECT_EQ(take(), "");
  controller.clearSelection();
  controller.handleKeyEvent(key(Key::arrowRight, Qt::Key_Right, {}, mods::shift));
  EXPECT_EQ(take(), "\x1b[1;2C");
}

TEST(KeyTablesTest, PhysicalKeysAndUnshiftedCharacters) {
  const std::vector<std::pair<std::uint32_t, Key>> evdev = {{KEY_A, Key::a},
                                                            {KEY_Z, Key::z},
                                                            {KEY_0, Key::digit0},
                                                            {KEY_GRAVE, Key::backquote},
                                                            {KEY_102ND, Key::intlBackslash},
                                                            {KEY_KP7, Key::numpad7},
                                                            {KEY_KPENTER, Key::numpadEnter},
                                                            {KEY_F13, Key::f13},
                                                            {KEY_RIGHTMETA, Key::metaRight},
                                                            {KEY_DELETE, Key::delete_},
                                                            {KEY_FN, Key::fn},
                                                            {0x2ff, Key::unidentified}};
  for (const auto& [code, expected] : evdev) {
    EXPECT_EQ(keyFromEvdev(code), expected) << code;
  }
  EXPECT_EQ(keyFromQtKey(Qt::Key_Q, false), Key::q);
  EXPECT_EQ(keyFromQtKey(Qt::Key_5, true), Key::numpad5);
  EXPECT_EQ(keyFromQtKey(Qt::Key_Return, false), Key::enter);
  EXPECT_EQ(keyFromQtKey(Qt::Key_F12, false), Key::f12);
  EXPECT_EQ(keyFromQtKey(Qt::Key_Launch0, false), Key::unidentified);
  const std::vector<std::pair<Key, std::uint32_t>> unshifted = {
      {Key::a, 'a'},     {Key::z, 'z'},          {Key::digit9, '9'}, {Key::backquote, '`'},
      {Key::slash, '/'}, {Key::quote, '\''},     {Key::space, 0},    {Key::enter, 0},
      {Key::numpad1, 0}, {Key::intlBackslash, 0}};
  for (const auto& [k, codepoint] : unshifted) {
    EXPECT_EQ(unshiftedCodepointForKey(k), codepoint) << int(k);
  }
  // A French layout's Z sits where a US A is: the physical key is what the scan code says.
  QKeyEvent azerty(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, KEY_A + 8, 0, 0, "z");
  const KeyInput input = keyInputFromQt(azerty);
  EXPECT_EQ(input.physical, Key::a);
  EXPECT_EQ(input.logicalKey, Qt::Key_Z);
  EXPECT_EQ(input.mods, mods::control);
  QKeyEvent noScanCode(QEvent::KeyRelease, Qt::Key_Left, Qt::NoModifier);
  EXPECT_EQ(keyInputFromQt(noScanCode).physical, Key::arrowLeft);
  EXPECT_EQ(keyInputFromQt(noScanCode).type, KeyInput::Type::up);
}

class ShortcutsTest : public ::testing::Test, public test::ControllerFixture {
protected:
  ShortcutsTest() { controller.write("copy me"); }
  Clipboard clipboard() {
    return {[this] { return board; }, [this](const QString& text) { board = text; }};
  }
  std::optional<QString> board;
  const TerminalShortcuts shortcuts = TerminalShortcuts::defaults();
  static constexpr std::uint16_t kCtrlShift = mods::control | mods::shift;
};

TEST_F(ShortcutsTest, CopyNeedsASelectionAndPasteNeedsText) {
  const KeyInput copy = key(Key::c, Qt::Key_C, "\x03", kCtrlShift);
  EXPECT_FALSE(shortcuts.handle(copy, controller, clipboard())); // goes on to the terminal
  controller.selectAll();
  EXPECT_TRUE(shortcuts.handle(copy, controller, clipboard()));
  EXPECT_EQ(board, "copy me");
  const KeyInput paste = key(Key::v, Qt::Key_V, "\x16", kCtrlShift);
  EXPECT_TRUE(shortcuts.handle(paste, controller, clipboard()));
  EXPECT_EQ(take(), "copy me");
  board = QString();
  EXPECT_TRUE(shortcuts.handle(paste, controller, clipboard()));
  EXPECT_EQ(take(), "");
  EXPECT_FALSE(
      shortcuts.handle(key(Key::c, Qt::Key_C, "\x03", mods::control), controller, clipboard()));
  EXPECT_FALSE(shortcuts.handle(key(Key::v, Qt::Key_V, {}, kCtrlShift, KeyInput::Type::up),
                                controller, clipboard()));
}

TEST_F(ShortcutsTest, SelectAllAndClear) {
  EXPECT_TRUE(shortcuts.handle(key(Key::a, Qt::Key_A, {}, kCtrlShift), controller, clipboard()));
  EXPECT_TRUE(controller.hasSelection());
  EXPECT_TRUE(shortcuts.handle(key(Key::k, Qt::Key_K, {}, kCtrlShift, KeyInput::Type::repeat),
                               controller, clipboard()));
  EXPECT_FALSE(controller.hasSelection());
  EXPECT_EQ(take(), "\x0c");
  EXPECT_EQ(TerminalShortcuts::command().match(key(Key::c, Qt::Key_C, {}, mods::meta)),
            ShortcutIntent::copy);
}

} // namespace
} // namespace client::termview
