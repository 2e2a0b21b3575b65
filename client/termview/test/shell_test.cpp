// The controller driving a real shell: keys typed through handleKeyEvent reach /bin/sh on a
// pseudo-terminal, and the shell's echo and output come back into the terminal's grid.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "client/termview/keyboard.h"
#include "client/termview/test/controller_fakes.h"

namespace client::termview {
namespace {

// /bin/sh on a fresh pseudo-terminal of 80 x 24, with a fixed prompt and no start-up files.
class ShellOnPty {
public:
  ShellOnPty() {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const char* env[] = {"PS1=$ ", "TERM=xterm-256color", "PATH=/usr/bin:/bin", nullptr};
      ::execle("/bin/sh", "sh", static_cast<char*>(nullptr), env);
      ::_exit(127);
    }
  }
  ~ShellOnPty() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  ShellOnPty(const ShellOnPty&) = delete;
  ShellOnPty& operator=(const ShellOnPty&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0; }

  void send(const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
      const ssize_t n =
          ::write(master_, bytes.constData() + done, std::size_t(bytes.size() - done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      ASSERT_GT(n, 0);
      done += n;
    }
  }

  // Feeds the shell's output to `sink` until `done` holds; false when the patience (a safety net
  // against a hang) ran out or the shell went away.
  bool pumpUntil(const std::function<void(std::string_view)>& sink,
                 const std::function<bool()>& done,
                 std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd fd{master_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, int(left.count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        return false;
      }
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        return done();
      }
      sink(std::string_view(buffer, std::size_t(n)));
    }
    return true;
  }

private:
  int master_ = -1;
  pid_t pid_ = -1;
};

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

  ShellOnPty shell;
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
