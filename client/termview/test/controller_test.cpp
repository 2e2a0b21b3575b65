// The terminal controller over a real terminal: query replies, wheel input, clear, paste, focus
// and size reports, mode restoration, selections, mouse reports and the PNG decoder.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <string>
#include <vector>

#include "client/termview/controller.h"
#include "client/termview/test/controller_fakes.h"

namespace client::termview {
namespace {

class ControllerTest : public ::testing::Test, public test::ControllerFixture {
protected:
  void resize(double ratio = 1) { controller.handleResize(80, {8, 17, 13}, {}, 24, ratio); }
};

TEST_F(ControllerTest, QueryRepliesLeaveBeforeWriteReturns) {
  controller.write("\x1b[c"); // primary device attributes
  EXPECT_TRUE(take().startsWith("\x1b[?62")) << "conformance level 62";
  controller.write("\x1b[16t"); // cell size in pixels: none before the first resize
  EXPECT_EQ(take(), "\x1b[6;0;0t");
  resize(2);
  controller.write("\x1b[16t");
  EXPECT_EQ(take(), "\x1b[6;34;16t");
  controller.write("\x1b[?996n");
  EXPECT_EQ(take(), "\x1b[?997;1n");
  controller.setBrightness(Brightness::light);
  controller.write("\x1b[?996n");
  EXPECT_EQ(take(), "\x1b[?997;2n");
  controller.onOutput = nullptr;
  EXPECT_NO_THROW(controller.write("\x1b[c"));
}

struct ScrollCase {
  const char* name;
  std::string setup;
  int rows;
  std::vector<QByteArray> chunks;
};

TEST(ControllerScrollTest, WheelInputInEachScreenAndMode) {
  const std::vector<ScrollCase> cases = {
      {"primary screen", "", 5, {}},
      {"alternate, normal keys", "\x1b[?1049h", 5, {"\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B"}},
      {"alternate, application keys", "\x1b[?1049h\x1b[?1h", 1, {"\x1bOB"}},
      {"alternate, up", "\x1b[?1049h", -2, {"\x1b[A\x1b[A"}},
      {"alternate, no rows", "\x1b[?1049h", 0, {}},
      {"alternate, mouse tracked",
       "\x1b[?1049h\x1b[?1000h\x1b[?1006h",
       -3,
       {"\x1b[<64;1;1M", "\x1b[<64;1;1M", "\x1b[<64;1;1M"}},
      {"alternate, mouse tracked, down", "\x1b[?1049h\x1b[?1000h\x1b[?1006h", 1, {"\x1b[<65;1;1M"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControllerFixture f;
    f.controller.handleResize(80, {8, 17, 13}, {}, 24, 1);
    f.controller.write(c.setup);
    f.out.clear();
    f.controller.handleScroll(c.rows);
    EXPECT_EQ(f.out, c.chunks);
  }
}

TEST_F(ControllerTest, ClearDropsScrollbackOnlyOnThePrimaryScreen) {
  for (int i = 0; i < 40; ++i) {
    controller.write("line " + std::to_string(i) + "\r\n");
  }
  ASSERT_GT(controller.terminal().scrollbackRows(), 0u);
  controller.write("\x1b[?1049hfull screen");
  controller.selectAll();
  take();
  controller.clear();
  EXPECT_EQ(take(), "");
  EXPECT_TRUE(controller.hasSelection());
  controller.write("\x1b[?1049l");
  controller.selectAll();
  controller.clear();
  EXPECT_EQ(take(), "\x0c");
  EXPECT_FALSE(controller.hasSelection());
  EXPECT_EQ(controller.terminal().scrollbackRows(), 0u);
}

TEST_F(ControllerTest, PasteIsBracketedWhenTheProgramAsks) {
  controller.paste("");
  EXPECT_TRUE(out.empty());
  controller.paste("a");
  EXPECT_EQ(take(), "a");
  controller.write("\x1b[?2004h");
  controller.paste("a");
  EXPECT_EQ(take(), "\x1b[200~a\x1b[201~");
}

TEST_F(ControllerTest, FocusReportsOnlyWhenAskedAndOnlyOnChange) {
  test::FakeFocusNode node;
  controller.attach(&node, nullptr);
  node.set(true);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(im->log->attaches, 1); // gaining focus attaches the input method
  controller.write("\x1b[?1004h");
  node.set(true); // no change
  EXPECT_EQ(take(), "");
  EXPECT_EQ(changes, 1);
  node.set(false);
  EXPECT_EQ(take(), "\x1b[O");
  EXPECT_FALSE(controller.inputClient().hasConnection());
  node.set(true);
  EXPECT_EQ(take(), "\x1b[I");
  controller.detach(&node);
  EXPECT_TRUE(node.listeners.empty());
  EXPECT_FALSE(controller.hasFocus());
}

TEST_F(ControllerTest, TheKeyboardShowsWithFocusAndHidesWhenItGoes) {
  test::FakeFocusNode node;
  controller.attach(&node, nullptr);
  EXPECT_EQ(controller.keyboardState(), KeyboardState::hidden);
  controller.updateKeyboardState();
  EXPECT_EQ(controller.keyboardState(), KeyboardState::showing);
  EXPECT_EQ(node.requests, 1);
  EXPECT_EQ(im->log->shows, 1);
  EXPECT_EQ(changes, 2);     // the focus, then the keyboard state
  controller.requestFocus(); // already focused on a desktop: nothing more
  EXPECT_EQ(node.requests, 1);
  node.set(false);
  EXPECT_EQ(controller.keyboardState(), KeyboardState::hidden);
  EXPECT_FALSE(controller.inputClient().hasConnection());
  controller.setBrightness(Brightness::light);
  EXPECT_EQ(controller.inputClient().keyboardAppearance(), KeyboardAppearance::light);
  controller.detach(&node);
}

TEST_F(ControllerTest, ResizeSendsAnInBandSizeReportInDevicePixels) {
  resize(2);
  EXPECT_TRUE(out.empty());
  controller.write("\x1b[?2048h");
  take();
  resize(2);
  EXPECT_EQ(take(), "\x1b[48;24;80;816;1280t");
}

TEST_F(ControllerTest, ConfiguredModesReturnWithThePrimaryScreen) {
  controller.write("\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[?1036l");
  EXPECT_FALSE(controller.terminal().modeGet(25));
  controller.write("\x1b[?1049l");
  for (const auto& [mode, value] : TerminalConfig::defaultModes()) {
    EXPECT_EQ(controller.terminal().modeGet(mode), value) << mode;
  }
}

TEST_F(ControllerTest, SelectionsClampNotifyAndCopy) {
  controller.write(std::string(80, 'x') + "\r\nab");
  resize();
  controller.handleSelectionPress({-1, 500}, {-5, 4000}, TerminalGestureSettings{});
  controller.updateSelectionDrag({0, 77}, {617, 1}, false);
  EXPECT_EQ(controller.selectedText(), "xxx");
  controller.handleSelectionRelease({0, 77});
  controller.clearSelection();
  changes = 0;
  controller.clearSelection();
  EXPECT_EQ(changes, 0);
  controller.selectAll();
  controller.clearSelection();
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(controller.selectedText(), "");

  controller.handleSelectionPress({0, 1}, {9, 1}, TerminalGestureSettings{});
  controller.updateSelectionDrag({1, 1}, {9, 18}, /*rectangle=*/true);
  EXPECT_EQ(controller.selectedText(), "x\nb"); // a block: its rows stay apart
  controller.cancelSelectionGesture();
  EXPECT_FALSE(controller.hasSelection());
}

TEST_F(ControllerTest, PreeditChangesClearTheSelectionAndNotify) {
  controller.write("some text");
  controller.selectAll();
  changes = 0;
  QInputMethodEvent composing("ni", {});
  controller.inputClient().ensureAttached(KeyboardAppearance::dark);
  controller.inputClient().handleInputMethodEvent(composing);
  EXPECT_EQ(controller.preeditText(), "ni");
  EXPECT_FALSE(controller.hasSelection());
  EXPECT_EQ(changes, 2); // the cleared selection, then the preedit
  controller.selectAll();
  changes = 0;
  QInputMethodEvent cancelled;
  controller.inputClient().handleInputMethodEvent(cancelled);
  EXPECT_EQ(controller.preeditText(), "");
  EXPECT_TRUE(controller.hasSelection());
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(out.empty());
}

TEST_F(ControllerTest, TextInputReachesTheProgram) {
  controller.inputClient().ensureAttached(KeyboardAppearance::dark);
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("é\nx"));
  controller.inputClient().handleInputMethodEvent(commit);
  EXPECT_EQ(take(), QByteArray("\xc3\xa9\rx"));
  QInputMethodEvent deletion;
  deletion.setCommitString({}, -1, 1);
  controller.inputClient().handleInputMethodEvent(deletion);
  EXPECT_EQ(take(), "\x7f");
}

// A release is reported only for a press the program was told of, and with that press's button.
TEST_F(ControllerTest, MouseReleasesFollowReportedPresses) {
  resize();
  controller.write("\x1b[?1000h\x1b[?1006h");
  controller.handleMouseEvent({vtbind::MouseAction::release, vtbind::MouseButton::left, 4, 4});
  EXPECT_EQ(take(), "");
  controller.handleMouseEvent({vtbind::MouseAction::press, vtbind::MouseButton::left, 4, 4});
  EXPECT_EQ(take(), "\x1b[<0;1;1M");
  controller.handleMouseEvent({vtbind::MouseAction::release, vtbind::MouseButton::right, 20, 4});
  EXPECT_EQ(take(), "\x1b[<0;3;1m");
  controller.handleMouseEvent({vtbind::MouseAction::release, vtbind::MouseButton::left, 20, 4});
  EXPECT_EQ(take(), "");
  mods = vtbind::mods::shift;
  controller.handleMouseEvent({vtbind::MouseAction::press, vtbind::MouseButton::left, 12, 20});
  EXPECT_EQ(take(), "\x1b[<4;2;2M");
}

TEST_F(ControllerTest, CursorBlinksOnlyFocusedAndAtTheBottom) {
  test::FakeFocusNode node;
  test::FakeScrollPosition scroll;
  controller.attach(&node, &scroll);
  EXPECT_FALSE(controller.cursorBlinks());
  node.set(true);
  EXPECT_TRUE(controller.cursorBlinks());
  scroll.state = {{100, 0, 340}};
  EXPECT_FALSE(controller.cursorBlinks());
  controller.paste("x"); // input scrolls to the bottom
  EXPECT_EQ(scroll.jumps, (std::vector<double>{340}));
  EXPECT_TRUE(controller.cursorBlinks());
  controller.detach(&node);
}

TEST_F(ControllerTest, WorkingDirectoryReportsNotify) {
  EXPECT_EQ(controller.pwd(), std::nullopt);
  changes = 0;
  controller.write("\x1b]7;file://host/tmp/work\x1b\\");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(controller.pwd(), "file://host/tmp/work");
}

TEST_F(ControllerTest, ThePngDecoderIsRegisteredOnceAndDecodesRgba) {
  EXPECT_FALSE(installDefaultKittyPngDecoder()); // this fixture's controller did it
  QImage image(2, 1, QImage::Format_RGBA8888);
  image.setPixelColor(0, 0, QColor(255, 0, 0, 255));
  image.setPixelColor(1, 0, QColor(0, 0, 255, 128));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  const auto decoded = decodePng(
      std::span(reinterpret_cast<const std::uint8_t*>(png.constData()), std::size_t(png.size())));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 1u);
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
  const std::uint8_t garbage[] = {1, 2, 3};
  EXPECT_EQ(decodePng(garbage), std::nullopt);
}

TEST_F(ControllerTest, FormattersReadTheTerminal) {
  controller.write("hello");
  auto plain = controller.createFormatter(vtbind::FormatterFormat::plain, {}, true);
  EXPECT_EQ(plain->format(), "hello");
}

// The native objects freed, in order, while the recording bindings are in place.
std::vector<std::string> g_freed;

template <const char* Name, auto Free> void recordFree(auto... handles) {
  g_freed.emplace_back(Name);
  Free(handles...);
}

constexpr char kKeyEvent[] = "key event";
constexpr char kMouseEvent[] = "mouse event";
constexpr char kGestureEvent[] = "gesture event";
constexpr char kKeyEncoder[] = "key encoder";
constexpr char kMouseEncoder[] = "mouse encoder";
constexpr char kRenderState[] = "render state";
constexpr char kTerminal[] = "terminal";

TEST(ControllerLifetime, GoingFreesTheInputSideFirstAndTheTerminalLast) {
  vtbind::ffi::Api api;
  api.ghostty_key_event_free = &recordFree<kKeyEvent, &::ghostty_key_event_free>;
  api.ghostty_mouse_event_free = &recordFree<kMouseEvent, &::ghostty_mouse_event_free>;
  api.ghostty_selection_gesture_event_free =
      &recordFree<kGestureEvent, &::ghostty_selection_gesture_event_free>;
  api.ghostty_selection_gesture_free = [](auto gesture, auto terminal) {
    g_freed.emplace_back(terminal ? "gesture, its terminal live" : "gesture");
    ::ghostty_selection_gesture_free(gesture, terminal);
  };
  api.ghostty_key_encoder_free = &recordFree<kKeyEncoder, &::ghostty_key_encoder_free>;
  api.ghostty_mouse_encoder_free = &recordFree<kMouseEncoder, &::ghostty_mouse_encoder_free>;
  api.ghostty_render_state_free = &recordFree<kRenderState, &::ghostty_render_state_free>;
  api.ghostty_terminal_free = &recordFree<kTerminal, &::ghostty_terminal_free>;
  vtbind::NativeBindings recording(api);
  vtbind::BindingsOverride scope(recording);
  {
    test::ControllerFixture f;
    f.controller.write("hello");
    f.controller.selectAll();
    g_freed.clear();
  }
  EXPECT_EQ(g_freed, (std::vector<std::string>{"key event", "mouse event", "gesture event",
                                               "gesture event", "gesture event", "gesture event",
                                               "gesture, its terminal live", "key encoder",
                                               "mouse encoder", "render state", "terminal"}));
}

} // namespace
} // namespace client::termview
