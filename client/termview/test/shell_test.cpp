// The controller driving a real shell: keys typed through handleKeyEvent reach /bin/sh on a
// pseudo-terminal, and the shell's echo and output come back into the terminal's grid.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/termview/keyboard.h"
#include "client/termview/test/controller_fakes.h"
#include "client/termview/test/pty_program.h"

namespace client::termview {
namespace {

class ShellTest : public ::testing::Test, public test::ControllerFixture {
protected:
  std::string screen() {
    return controller.createFormatter(vtbind::FormatterFormat::plain, {}, true)->format();
  }
  bool pumpUntilScreenHas(const std::string& text) {
    return shell.pumpUntil([this](std::string_view bytes) { controller.write(bytes); },
                           [&] { return screen().find(text) != std::string::npos; });
  }
  // Every key as a Qt key event without a scan code, as the offscreen platform sends them.
  void type(const QString& text) {
    for (QChar c : text) {
      const int qtKey = c.isLetter() ? Qt::Key_A + (c.toLower().unicode() - 'a') : c.unicode();
      const Qt::KeyboardModifiers held = c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
      QKeyEvent press(QEvent::KeyPress, qtKey, held, QString(c));
      EXPECT_EQ(controller.handleKeyEvent(keyInputFromQt(press)), KeyEventResult::handled)
          << int(c.unicode());
    }
  }

  // /bin/sh on a fresh pseudo-terminal of 80 x 24, with a fixed prompt and no start-up files.
  test::PtyProgram shell{{"/bin/sh"}, 80, 24};
};

TEST_F(ShellTest, TypedKeysReachTheShellAndItsEchoReachesTheGrid) {
  ASSERT_TRUE(shell.started());
  im->log->deliversKeyText = false; // Qt's input method: keys carry their own text
  controller.onOutput = [this](const QByteArray& bytes) { shell.send(bytes); };
  controller.handleResize(80, {8, 17, 13}, {}, 24, 1);
  ASSERT_TRUE(pumpUntilScreenHas("$")) << screen();

  type("echo va$((40+2))ro");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  EXPECT_EQ(controller.handleKeyEvent(keyInputFromQt(enter)), KeyEventResult::handled);
  // The echo of the typed line, then the shell's own answer, which only the shell can compute.
  ASSERT_TRUE(pumpUntilScreenHas("va42ro")) << screen();
  EXPECT_NE(screen().find("$ echo va$((40+2))ro"), std::string::npos) << screen();

  // Control-C through the key path interrupts a half-typed line; the shell prompts again.
  type("sleep 1000");
  QKeyEvent interrupt(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "\x03");
  EXPECT_EQ(controller.handleKeyEvent(keyInputFromQt(interrupt)), KeyEventResult::handled);
  // The interrupt flushes what was typed after it: wait for the fresh prompt.
  ASSERT_TRUE(pumpUntilScreenHas("^C\n$")) << screen();
  type("echo done");
  controller.handleKeyEvent(keyInputFromQt(enter));
  ASSERT_TRUE(pumpUntilScreenHas("\ndone")) << screen();
}

} // namespace
} // namespace client::termview
