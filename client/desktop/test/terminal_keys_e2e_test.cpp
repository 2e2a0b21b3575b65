// A shell in the window, as a person uses it: the window's shortcuts still work while the program
// asks for every modified key (vim turns on modifyOtherKeys) and nothing of them reaches the
// program; runs of punctuation printed by the shell end in their own cells on the picture.
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include "client/desktop/test/e2e_support.h"
#include "client/screens/test/terminal_text.h"
#include "client/termview/test/cell_ink.h"

namespace client::desktop {
namespace {

void typeIntoShell(QWindow* window, const std::string& text) {
  for (char c : text) {
    QTest::keyClick(window, c);
  }
  QTest::keyClick(window, Qt::Key_Return);
}

QString shellText(QQuickItem* view) {
  return screens::test::terminalText(view);
}

struct Shell {
  DesktopApp& app;
  QString session;
  QQuickItem* view = nullptr;

  // The session shown again, its view focused.
  bool shown() {
    app.context().router()->go("/session/" + session);
    return pumpUntil([&] {
      view = findIn(app.window(), "terminalView");
      return view != nullptr && view->hasActiveFocus() && !shellText(view).trimmed().isEmpty();
    });
  }
};

// A suite of its own: the fixture is file-local, and one suite name across files must name one
// class.
struct TerminalKeys : Desktop {
  // Started, paired through its link, the window at `size`, then a new Shell shown with its
  // prompt and the keys.
  void openShell(DesktopApp& app, QSize size, std::optional<Shell>& shell) {
    ASSERT_TRUE(app.start());
    ASSERT_EQ(pairThroughLink(app), "");
    app.window()->resize(size);
    varo::registry::v1::TerminalPreset preset;
    preset.set_name("Shell");
    const auto created = newTerminalSession(app, preset);
    ASSERT_TRUE(created) << created.error();
    shell.emplace(Shell{app, *created});
    ASSERT_TRUE(shell->shown()) << "no prompt in the terminal";
  }
};

TEST_F(TerminalKeys, TheWindowsShortcutsStayTheWindowsWhileTheProgramAsksForEveryKey) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  std::optional<Shell> opened;
  ASSERT_NO_FATAL_FAILURE(openShell(app, QSize{1200, 800}, opened));
  Shell& shell = *opened;
  QWindow* window = app.window();

  // What vim does at its start: every modified key is to be told apart. One line read, shown.
  typeIntoShell(window, "printf '\\033[>4;2mREA''DY\\n'; head -n1 | od -c; printf '\\033[>4;0m'");
  ASSERT_TRUE(pumpUntil([&] { return shellText(shell.view).contains("\nREADY"); }))
      << shellText(shell.view).toStdString();

  struct Press {
    Qt::Key key;
    const char* location; // none: the sidebar toggles
  };
  const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
  auto* layout = app.context().layout();
  for (const Press& press :
       {Press{Qt::Key_N, "/session/new"}, Press{Qt::Key_Comma, "/settings/general"},
        Press{Qt::Key_B, nullptr}, Press{Qt::Key_B, nullptr}}) {
    SCOPED_TRACE(QKeySequence(press.key).toString().toStdString());
    const bool collapsed = layout->sidebarCollapsed();
    QTest::keyClick(window, press.key, ctrlShift);
    if (press.location != nullptr) {
      EXPECT_TRUE(
          pumpUntil([&] { return app.context().router()->location() == press.location; }, 5s))
          << app.context().router()->location().toStdString();
      ASSERT_TRUE(shell.shown());
    } else {
      EXPECT_TRUE(pumpUntil([&] { return layout->sidebarCollapsed() != collapsed; }, 5s));
    }
  }
  // The line the program reads holds what was typed for it, and no key of the window's.
  typeIntoShell(window, "ok");
  ASSERT_TRUE(pumpUntil([&] { return shellText(shell.view).contains("o   k  \\n"); }))
      << shellText(shell.view).toStdString();
  EXPECT_FALSE(shellText(shell.view).contains("[27;")) << shellText(shell.view).toStdString();
}

// On the window's picture: a cell that holds a character has ink, a blank cell none.
TEST_F(TerminalKeys, PunctuationPrintedByTheShellEndsInItsCells) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  std::optional<Shell> opened;
  ASSERT_NO_FATAL_FAILURE(openShell(app, QSize{1910, 700}, opened));
  Shell& shell = *opened;
  auto* view = qobject_cast<termview::TerminalView*>(shell.view);
  ASSERT_NE(view, nullptr);
  const int cols = view->columns();
  ASSERT_GE(cols, 124);

  // The widest run ends in the last column.
  std::vector<std::string> rows;
  for (const char c : {'.', '-', '#', '='}) {
    rows.push_back(std::string(123, c) + "E");
  }
  rows.push_back("name " + std::string(60, '.') + " value");
  rows.push_back(std::string(static_cast<std::size_t>(cols - 1), '.') + "E");
  std::string command = "clear; printf '%s\\n'";
  for (const auto& row : rows) {
    command += " '" + row + "'";
  }
  typeIntoShell(app.window(), command);
  ASSERT_TRUE(pumpUntil([&] {
    return shellText(view).startsWith(QString::fromStdString(rows.front()));
  })) << shellText(view).toStdString();
  QTest::qWait(300);

  const QImage shot = app.window()->grabWindow().convertToFormat(QImage::Format_RGB32);
  const QString path = QStringLiteral(VARO_SCREENSHOT_DIR "/desktop_punctuation.png");
  ASSERT_TRUE(shot.save(path)) << path.toStdString();
  const double ratio = shot.devicePixelRatio();
  const QPointF origin = view->mapToScene(QPointF(view->padding(), view->padding())) * ratio;
  const double cw = view->metrics().cellWidth * ratio;
  const double ch = view->metrics().cellHeight * ratio;
  const QRgb background =
      shot.pixel(static_cast<int>(origin.x() + 2), static_cast<int>(origin.y() + ch * 10.5));
  auto inked = [&](int row, int col) {
    return termview::test::cellInked(shot, origin, cw, ch, background, row, col);
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string seen;
    std::string want;
    for (int c = 0; c < cols; ++c) {
      const auto i = static_cast<std::size_t>(c);
      want += i < rows[r].size() && rows[r][i] != ' ' ? 'x' : ' ';
      seen += inked(static_cast<int>(r), c) ? 'x' : ' ';
    }
    EXPECT_EQ(seen, want) << "row " << r << " of " << path.toStdString();
  }
}

} // namespace
} // namespace client::desktop
