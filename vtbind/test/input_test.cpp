// Key, mouse, focus, paste and size-report encoding through the object layer.
#include <gtest/gtest.h>

#include <cstring>

#include "native_fixture.h"
#include "vtbind/impl/encoders.h"
#include "vtbind/impl/key/key_encoder.h"
#include "vtbind/impl/mouse/mouse_encoder.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {
namespace {

using test::str;

// ---- keys ----

struct KeyCase {
  const char* name;
  const char* modes; // written to the terminal first
  Key key;
  std::uint16_t mods;
  KeyAction action;
  // The text the key would type, or nullopt for keys without any, such as enter, the arrows and
  // control+c here.
  std::optional<std::string_view> text;
  // The character the key gives without shift. It is 0 for keys that have none, which
  // consumedModsFor takes as nothing to compare with.
  std::uint32_t unshifted;
  // The exact bytes to send. An empty string means that the event sends nothing.
  std::string expected;
};

// Worked values: control+c is 'c' (0x63) with its upper bits cleared, 0x03. In "\x1b[99;5u", 99 is
// 'c' and 5 is 1 plus 4 for control. In "\x1b[97;1:3u", 1 means no modifiers and 3 means release;
// it needs the event-type flag, so the mode string pushes 3 (1 for disambiguate plus 2 for event
// types). Without that flag a release gives an empty string.
const KeyCase kKeys[] = {
    {"letter", "", Key::a, 0, KeyAction::press, "a", 'a', "a"},
    {"release sends nothing", "", Key::a, 0, KeyAction::release, "a", 'a', ""},
    {"shifted letter", "", Key::a, mods::shift, KeyAction::press, "A", 'a', "A"},
    {"control letter", "", Key::c, mods::control, KeyAction::press, std::nullopt, 'c', "\x03"},
    {"enter", "", Key::enter, 0, KeyAction::press, std::nullopt, 0, "\r"},
    {"backspace", "", Key::backspace, 0, KeyAction::press, std::nullopt, 0, "\x7f"},
    {"arrow", "", Key::arrowUp, 0, KeyAction::press, std::nullopt, 0, "\x1b[A"},
    {"arrow in cursor key mode", "\x1b[?1h", Key::arrowUp, 0, KeyAction::press, std::nullopt, 0,
     "\x1bOA"},
    {"arrow back in normal mode", "\x1b[?1h\x1b[?1l", Key::arrowUp, 0, KeyAction::press,
     std::nullopt, 0, "\x1b[A"},
    {"control arrow", "", Key::arrowLeft, mods::control, KeyAction::press, std::nullopt, 0,
     "\x1b[1;5D"},
    {"f1", "", Key::f1, 0, KeyAction::press, std::nullopt, 0, "\x1bOP"},
    {"repeat", "", Key::b, 0, KeyAction::repeat, "b", 'b', "b"},
    {"kitty disambiguate: escape", "\x1b[>1u", Key::escape, 0, KeyAction::press, std::nullopt, 0,
     "\x1b[27u"},
    {"kitty disambiguate: text stays text", "\x1b[>1u", Key::a, 0, KeyAction::press, "a", 'a', "a"},
    {"kitty disambiguate: control letter", "\x1b[>1u", Key::c, mods::control, KeyAction::press,
     std::nullopt, 'c', "\x1b[99;5u"},
    {"kitty event types: release", "\x1b[>3u", Key::a, 0, KeyAction::release, "a", 'a',
     "\x1b[97;1:3u"},
    {"kitty all keys as escapes", "\x1b[>8u", Key::a, 0, KeyAction::press, "a", 'a', "\x1b[97u"},
    {"kitty flags popped", "\x1b[>1u\x1b[<u", Key::escape, 0, KeyAction::press, std::nullopt, 0,
     "\x1b"},
};

class KeyTest : public test::NativeTest {};

// One encoder and one event serve the whole table, so each case must set again each field that
// another case may have changed. Otherwise text or modifiers from the case before would show up in
// the result.
TEST_F(KeyTest, EncodingsFollowTheTerminalsModes) {
  KeyEncoder encoder;
  KeyEvent event;
  for (const auto& k : kKeys) {
    // A new terminal per case keeps pushed kitty flags and cursor key mode from reaching the next
    // case.
    Terminal t(10, 4, 1000);
    t.write(k.modes);
    event.key(k.key);
    event.mods(k.mods);
    event.action(k.action);
    event.utf8(k.text);
    // Derived by the same rule that KeyRulesTest checks: "A" over 'a' with shift consumes shift,
    // so the encoder sends a plain "A" and does not report a modifier.
    event.consumedMods(consumedModsFor(k.mods, k.text, k.unshifted));
    event.unshiftedCodepoint(k.unshifted);
    event.composing(false);
    // The encoder takes the terminal's modes at this call, so it has to come after the write and
    // before encode.
    encoder.sync(t);
    EXPECT_EQ(encoder.encode(event), k.expected) << k.name;
  }
}

// The event is the plain "a" press that sends "a" in the table above; only the composing flag
// differs, so the flag alone must silence it.
TEST_F(KeyTest, ACompositionSendsNothing) {
  Terminal t(10, 4, 1000);
  KeyEncoder encoder;
  KeyEvent event;
  event.key(Key::a);
  event.action(KeyAction::press);
  event.utf8("a");
  event.composing(true);
  encoder.sync(t);
  EXPECT_EQ(encoder.encode(event), "");
}

// Follows the native copy of an event's text through replacement, clearing, destruction and
// dispose, asking the bindings after each step whether they still hold one.
TEST_F(KeyTest, TextCopiesAreReplacedAndReleased) {
  // Declared outside the block so that the bindings can be asked about the event after it has been
  // destroyed.
  Handle h = 0;
  {
    KeyEvent event;
    h = event.handle();
    event.utf8("first");
    EXPECT_TRUE(native_->hasKeyEventText(h));
    event.utf8("second"); // the first copy goes (ASan reports it if it leaks)
    // Setting no text drops the copy of "second" and leaves none in its place.
    event.utf8(std::nullopt);
    EXPECT_FALSE(native_->hasKeyEventText(h));
    event.utf8("kept");
  } // destroyed without dispose: the release frees the copy and the event
  EXPECT_FALSE(native_->hasKeyEventText(h));
  KeyEvent other;
  other.utf8("x");
  other.dispose();
  EXPECT_FALSE(native_->hasKeyEventText(other.handle()));
  // A second dispose must find nothing to release, and so must the destructor that runs after it.
  other.dispose();
}

// Checks two free functions that need no terminal or encoder, hence a plain TEST without the
// native fixture.
TEST(KeyRulesTest, TextAndConsumedModifiers) {
  EXPECT_EQ(keyEventText("a"), std::optional<std::string_view>("a"));
  EXPECT_EQ(keyEventText(std::nullopt), std::nullopt);
  // Control characters are not text: escape and delete are left for the encoder to derive from the
  // key itself.
  EXPECT_EQ(keyEventText("\x1b"), std::nullopt);
  EXPECT_EQ(keyEventText("\x7f"), std::nullopt);
  // The two ends of the private-use range U+F700 to U+F8FF, both of which count as no text.
  EXPECT_EQ(keyEventText("\xef\x9c\x80"), std::nullopt); // U+F700
  EXPECT_EQ(keyEventText("\xef\xa3\xbf"), std::nullopt); // U+F8FF
  EXPECT_EQ(keyEventText("\xf0\x9f\x98\x80"),
            std::optional<std::string_view>("\xf0\x9f\x98\x80")); // starts with a surrogate

  // Shift is consumed only if it is held and the text is a single code point that differs from a
  // known unshifted one. Each zero result below breaks one of these conditions: unshifted 0, two
  // characters, the same character, shift not held, no text.
  EXPECT_EQ(consumedModsFor(mods::shift, "!", '1'), mods::shift);
  EXPECT_EQ(consumedModsFor(mods::shift, "A", 'a'), mods::shift);
  EXPECT_EQ(consumedModsFor(mods::shift, " ", 0), 0);
  EXPECT_EQ(consumedModsFor(mods::shift, "ab", 'a'), 0);
  EXPECT_EQ(consumedModsFor(mods::shift, "a", 'a'), 0);
  EXPECT_EQ(consumedModsFor(0, "A", 'a'), 0);
  EXPECT_EQ(consumedModsFor(mods::shift, std::nullopt, 'a'), 0);
}

// A native encoder whose output needs 200 bytes, or never fits.
int g_encodeCalls = 0;
// The buffer size offered in each call, in order, which shows how the bindings grow their buffer.
std::vector<std::size_t> g_encodeCaps;
// Makes the fake refuse even a buffer of the length it asked for.
bool g_neverFits = false;

// Stands in for both the key and the mouse encoder. The needed length is reported before the size
// check, so a refused caller knows what to allocate: a call with 128 bytes is refused with length
// 200, and a call with 200 bytes is filled with 'x'.
GhosttyResult longEncoding(char* buf, size_t cap, size_t* len) {
  ++g_encodeCalls;
  g_encodeCaps.push_back(cap);
  *len = 200;
  if (g_neverFits || cap < 200) {
    return GHOSTTY_OUT_OF_SPACE;
  }
  std::memset(buf, 'x', 200);
  return GHOSTTY_SUCCESS;
}

class LongEncodings : public test::NativeTest {
protected:
  // Static because the constructor calls it to build the base class argument, before the object
  // exists. The lambdas capture nothing, as they must convert to plain C function pointers; their
  // state therefore lives in globals.
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_key_encoder_encode = [](GhosttyKeyEncoder, GhosttyKeyEvent, char* b, size_t c,
                                      size_t* n) { return longEncoding(b, c, n); };
    a.ghostty_mouse_encoder_encode = [](GhosttyMouseEncoder, GhosttyMouseEvent, char* b, size_t c,
                                        size_t* n) { return longEncoding(b, c, n); };
    return a;
  }
  LongEncodings() : NativeTest(api()) {
    // The globals outlast a single test, so they are reset here; a leftover g_neverFits would make
    // the other test fail.
    g_encodeCalls = 0;
    g_encodeCaps.clear();
    g_neverFits = false;
  }
};

TEST_F(LongEncodings, OneRetryAtTheReportedLength) {
  KeyEncoder keys;
  KeyEvent key;
  EXPECT_EQ(keys.encode(key), std::string(200, 'x'));
  // First the standing 128 bytes, then exactly the 200 that the refused call reported.
  EXPECT_EQ(g_encodeCaps, (std::vector<std::size_t>{128, 200}));
  MouseEncoder mouse;
  MouseEvent click;
  // Drops the two sizes from the key encoder so that the next comparison sees the mouse calls
  // alone.
  g_encodeCaps.clear();
  EXPECT_EQ(mouse.encode(click), std::string(200, 'x'));
  EXPECT_EQ(g_encodeCaps, (std::vector<std::size_t>{128, 200}));
}

// A second refusal must end in an exception and not in further retries, or a native side that
// never fits would loop for ever.
TEST_F(LongEncodings, ARetryThatStillDoesNotFitRaises) {
  g_neverFits = true;
  KeyEncoder keys;
  KeyEvent key;
  try {
    (void)keys.encode(key);
    // Reached only if encode returned instead of throwing.
    ADD_FAILURE();
  } catch (const OutOfSpaceException& e) {
    EXPECT_EQ(e.message, "Output buffer too small.");
  }
  // The first attempt and one retry; the mouse encoder below adds another two, which makes 4.
  EXPECT_EQ(g_encodeCalls, 2);
  MouseEncoder mouse;
  MouseEvent click;
  EXPECT_THROW((void)mouse.encode(click), OutOfSpaceException);
  EXPECT_EQ(g_encodeCalls, 4);
  EXPECT_THROW((void)keys.encode(key), OutOfSpaceException); // still usable: the same answer again
}

// ---- mouse ----

struct MouseCase {
  const char* tracking; // the mode's set sequence
  const char* format;   // the format's set sequence, "" for the default
  MouseAction action;
  MouseButton button;
  // In the default format each value is sent as 32 plus itself: a left press (0) at cell (3, 3)
  // gives a space and then '#', '#' (35). Motion adds 32 more, so a drag is 64, '@', and bare
  // motion is 32 + 32 + 3 = 67, 'C'. A release becomes button 3 there, while the 1006 format keeps
  // the button and ends in 'm'.
  std::string expected;
};

// Press, release, drag with the left button and bare motion at cell (3, 3), in every tracking
// mode and every report format. A drag is a motion after a press of the left button elsewhere
// (the encoder remembers which button is held).
const MouseCase kMouse[] = {
    {"\x1b[?9h", "", MouseAction::press, MouseButton::left, "\x1b[M ##"},
    {"\x1b[?9h", "", MouseAction::release, MouseButton::left, ""},
    {"\x1b[?9h", "", MouseAction::motion, MouseButton::left, ""},
    {"\x1b[?1000h", "", MouseAction::press, MouseButton::left, "\x1b[M ##"},
    {"\x1b[?1000h", "", MouseAction::release, MouseButton::left, "\x1b[M###"},
    {"\x1b[?1000h", "", MouseAction::motion, MouseButton::left, ""},
    {"\x1b[?1002h", "", MouseAction::motion, MouseButton::left, "\x1b[M@##"},
    {"\x1b[?1002h", "", MouseAction::motion, MouseButton::none, ""},
    {"\x1b[?1003h", "", MouseAction::motion, MouseButton::none, "\x1b[MC##"},
    {"\x1b[?1000h", "\x1b[?1005h", MouseAction::press, MouseButton::left, "\x1b[M ##"},
    {"\x1b[?1002h", "\x1b[?1005h", MouseAction::motion, MouseButton::left, "\x1b[M@##"},
    {"\x1b[?1000h", "\x1b[?1006h", MouseAction::press, MouseButton::left, "\x1b[<0;3;3M"},
    {"\x1b[?1000h", "\x1b[?1006h", MouseAction::release, MouseButton::left, "\x1b[<0;3;3m"},
    {"\x1b[?1002h", "\x1b[?1006h", MouseAction::motion, MouseButton::left, "\x1b[<32;3;3M"},
    {"\x1b[?1003h", "\x1b[?1006h", MouseAction::motion, MouseButton::none, "\x1b[<35;3;3M"},
    {"\x1b[?1000h", "\x1b[?1006h", MouseAction::press, MouseButton::five, "\x1b[<65;3;3M"},
    {"\x1b[?1000h", "\x1b[?1006h", MouseAction::press, MouseButton::four, "\x1b[<64;3;3M"},
    {"\x1b[?1000h", "\x1b[?1015h", MouseAction::press, MouseButton::left, "\x1b[32;3;3M"},
    {"\x1b[?1000h", "\x1b[?1015h", MouseAction::release, MouseButton::left, "\x1b[35;3;3M"},
    {"\x1b[?1003h", "\x1b[?1015h", MouseAction::motion, MouseButton::none, "\x1b[67;3;3M"},
};

class MouseTest : public test::NativeTest {
protected:
  // The size is 800 by 320 pixels with cells of 8 by 16, which makes the 100 by 20 grid of the
  // terminals used below.
  MouseTest() { encoder_.setSize({800, 320, 8, 16, 0, 0, 0, 0}); }
  MouseEncoder encoder_;
  MouseEvent event_;
};

TEST_F(MouseTest, EncodingsPerTrackingModeAndFormat) {
  for (const auto& m : kMouse) {
    // The encoder remembers the held button and the last motion cell: a fresh one per case.
    MouseEncoder encoder_;
    MouseEvent event_;
    // The local encoder hides the fixture's member and has not seen its size, which it needs to
    // turn pixel positions into cells.
    encoder_.setSize({800, 320, 8, 16, 0, 0, 0, 0});
    Terminal t(100, 20, 1000);
    t.write(std::string(m.tracking) + m.format);
    // Synced before the preparing press, so that this press is already encoded under the case's
    // tracking mode.
    encoder_.sync(t);
    // A drag needs a button that is already down. The press lands in cell (1, 1), so the motion
    // that follows also enters a new cell; its own output is of no interest and is dropped.
    if (m.action == MouseAction::motion && m.button == MouseButton::left) {
      event_.action(MouseAction::press);
      event_.button(MouseButton::left);
      event_.mods(0);
      event_.setPosition(1, 1);
      (void)encoder_.encode(event_);
    }
    event_.action(m.action);
    event_.button(m.button);
    event_.mods(0);
    // Pixel 17 / 8 = 2 and 33 / 16 = 2, counted from zero, which is cell (3, 3) in the reports.
    event_.setPosition(17, 33);
    encoder_.sync(t);
    EXPECT_EQ(encoder_.encode(event_), m.expected)
        << ::testing::PrintToString(std::string(m.tracking) + m.format) << " action "
        << int(m.action) << " button " << int(m.button);
  }
}

// The same event is encoded twice, before and after tracking is switched on, so the difference
// comes from the synced modes alone.
TEST_F(MouseTest, UntrackedTerminalsGetNothingAndUtf8CarriesWideCoordinates) {
  Terminal t(100, 20, 1000);
  event_.action(MouseAction::press);
  event_.button(MouseButton::left);
  event_.mods(mods::control);
  // Pixel 793 / 8 = 99 counted from zero, the last of the 100 columns.
  event_.setPosition(8 * 99 + 1, 1);
  encoder_.sync(t);
  EXPECT_EQ(encoder_.encode(event_), "");
  t.write("\x1b[?1000h\x1b[?1005h");
  // Needed again after the write: the first sync saw a terminal without tracking.
  encoder_.sync(t);
  // Column 100: 32 + 100 = U+0084, two bytes in UTF-8; control adds 16 to the button.
  EXPECT_EQ(encoder_.encode(event_), "\x1b[M0\xc2\x84!");
}

struct TrackingCase {
  const char* modes;
  MouseTrackingMode expected;
};

// Checks the mode as the terminal reports it, without an encoder. Setting 1003 after 1000 gives
// any, and resetting 1003 gives none.
TEST_F(MouseTest, TrackingModeFromTheTerminalsModes) {
  const TrackingCase cases[] = {
      {"", MouseTrackingMode::none},
      {"\x1b[?9h", MouseTrackingMode::x10},
      {"\x1b[?1000h", MouseTrackingMode::normal},
      {"\x1b[?1002h", MouseTrackingMode::button},
      {"\x1b[?1003h", MouseTrackingMode::any},
      {"\x1b[?1000h\x1b[?1003h", MouseTrackingMode::any},
      {"\x1b[?1003h\x1b[?1003l", MouseTrackingMode::none},
  };
  for (const auto& c : cases) {
    Terminal t(10, 4, 1000);
    t.write(c.modes);
    EXPECT_EQ(t.mouseTracking(), c.expected) << ::testing::PrintToString(std::string(c.modes));
  }
  // Both modes set directly (the engine keeps one tracking mode for the escape sequences).
  Terminal t(10, 4, 1000);
  // Switches the two modes on without an escape sequence, so both are set together; the wider one,
  // 1003, must win.
  t.modeSet(1000, true);
  t.modeSet(1003, true);
  EXPECT_EQ(t.mouseTracking(), MouseTrackingMode::any);
}

// ---- focus, paste, size reports ----

class StatelessTest : public test::NativeTest {};

TEST_F(StatelessTest, FocusAndSizeReports) {
  EXPECT_EQ(encode(FocusEvent::gained), "\x1b[I");
  EXPECT_EQ(encode(FocusEvent::lost), "\x1b[O");
  // The pixel sizes are products: 24 rows of 18 pixels make 432 and 80 columns of 9 make 720, with
  // height reported before width.
  EXPECT_EQ(encode(SizeReportStyle::mode2048, 24, 80, 9, 18), "\x1b[48;24;80;432;720t");
}

struct PasteCase {
  std::string text;
  bool bracketed;
  std::string expected;
};

// Without brackets a newline becomes a carriage return, as if enter were pressed; with brackets it
// stays. The escape byte inside the text does not come through, so an embedded end marker cannot
// close the paste early.
TEST_F(StatelessTest, PastesAreSanitised) {
  const PasteCase cases[] = {
      {"plain", false, "plain"}, {"plain", true, "\x1b[200~plain\x1b[201~"},
      {"a\nb", false, "a\rb"},   {"a\nb\x1b[201~c", true, "\x1b[200~a\nb[201~c\x1b[201~"},
      {"", false, ""},           {"\xe2\x82\xac uro", true, "\x1b[200~\xe2\x82\xac uro\x1b[201~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(pasteEncode(c.text, c.bracketed)), c.expected)
        << ::testing::PrintToString(c.text) << " bracketed " << c.bracketed;
  }
}

// Native encoders that report nothing, and a paste encoder that scribbles on its input.
int g_pasteCalls = 0;
// The input as the filling call received it, which tells a fresh copy from one that the first call
// had overwritten.
std::string g_secondInput;
bool g_pasteAnswersAtOnce = false;

class OddEncoders : public test::NativeTest {
protected:
  static ffi::Api api() {
    ffi::Api a;
    a.ghostty_focus_encode = [](uint32_t, char*, size_t, size_t* n) -> GhosttyResult {
      *n = 0;
      return GHOSTTY_SUCCESS;
    };
    a.ghostty_size_report_encode = [](uint32_t, GhosttySizeReportSize, char*, size_t,
                                      size_t* n) -> GhosttyResult {
      *n = 0;
      return GHOSTTY_SUCCESS;
    };
    a.ghostty_paste_encode = [](char* data, size_t len, bool, char* buf, size_t cap,
                                size_t* n) -> GhosttyResult {
      ++g_pasteCalls;
      // Success with length 0 on the very first call, so there is nothing to allocate or fetch.
      if (g_pasteAnswersAtOnce) {
        *n = 0;
        return GHOSTTY_SUCCESS;
      }
      if (buf == nullptr) {
        // The call without a buffer only asks for the length, but ruins its input on the way. If
        // the bindings passed the same memory again, the result would be "#####" instead of
        // "hello".
        std::memset(data, '#', len);
        *n = len;
        return GHOSTTY_OUT_OF_SPACE;
      }
      g_secondInput.assign(data, len);
      std::memcpy(buf, data, std::min(cap, len));
      *n = len;
      return GHOSTTY_SUCCESS;
    };
    return a;
  }
  OddEncoders() : NativeTest(api()) {
    g_pasteCalls = 0;
    g_secondInput.clear();
    g_pasteAnswersAtOnce = false;
  }
};

// A success with length 0 is a valid answer and must give an empty string, not an error.
TEST_F(OddEncoders, EmptyReportsAreEmptyText) {
  EXPECT_EQ(encode(FocusEvent::gained), "");
  EXPECT_EQ(encode(SizeReportStyle::mode2048, 1, 1, 1, 1), "");
}

// Two calls are expected: one to learn the length, one to fill the buffer.
TEST_F(OddEncoders, TheSecondPasteCallGetsAFreshCopy) {
  EXPECT_EQ(str(pasteEncode("hello", false)), "hello");
  EXPECT_EQ(g_secondInput, "hello");
  EXPECT_EQ(g_pasteCalls, 2);
}

// The empty answer stands although bracketed is true: the bindings add no markers of their own.
TEST_F(OddEncoders, APasteThatNeedsNoSpaceMakesOneCall) {
  g_pasteAnswersAtOnce = true;
  EXPECT_TRUE(pasteEncode("hello", true).empty());
  EXPECT_EQ(g_pasteCalls, 1);
}

} // namespace
} // namespace vtbind
