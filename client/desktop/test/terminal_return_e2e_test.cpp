// Terminal sessions in the running app against `varo-cli serve` in demo mode, as a person meets
// them with more than one device: a full-screen program left and come back to (alone, and after
// another device set the grid), another device's grid mirrored whole and then taken over, and a
// shell that another device runs again after a server restart.
#include "client/core/session_list_state.h"
#include "client/desktop/test/e2e_support.h"
#include "client/kit/theme.h"
#include "client/screens/terminal_binding.h"
#include "client/screens/test/terminal_text.h"
#include "client/screens/theme_preference.h"
#include "client/termview/controller.h"
#include "client/termview/terminal_view.h"

#include <QDir>
#include <fstream>
#include <optional>
#include <string>

namespace client::desktop {
namespace {

using screens::Grid;
using screens::test::terminalText;

// One key event per character, as a keyboard sends them, then Return.
void typeLine(QWindow* window, const std::string& text) {
  for (const char c : text) {
    QTest::keyClick(window, c);
  }
  QTest::keyClick(window, Qt::Key_Return);
}

QQuickItem* sidebarTileOf(QQuickWindow* window, const QString& id) {
  for (auto* tile : allIn(window, "sessionTile")) {
    if (tile->property("sessionId") == id) {
      return tile;
    }
  }
  return nullptr;
}

QQuickItem* shownTerminal(QQuickWindow* window) {
  auto* view = findIn(window, "terminalView");
  return view != nullptr && view->isVisible() ? view : nullptr;
}

screens::TerminalSessionBinding* bindingOf(QQuickItem* view) {
  for (auto* pane = view; pane != nullptr; pane = pane->parentItem()) {
    if (pane->objectName() == QLatin1String("terminalSessionPane")) {
      return qvariant_cast<screens::TerminalSessionBinding*>(pane->property("binding"));
    }
  }
  return nullptr;
}

std::expected<QString, std::string> newShell(DesktopApp& app, const char* name) {
  varo::registry::v1::TerminalPreset preset;
  preset.set_name(name);
  preset.set_command("/bin/sh");
  (*preset.mutable_env())["PS1"] = "varo$ ";
  return newTerminalSession(app, preset);
}

// Another device attached to a terminal: the screen as it receives it, at the grid the server
// keeps it at (a terminal of its own, fed from its stream).
struct OtherDevice {
  std::unique_ptr<screens::TerminalLink> link;
  termview::TerminalControllerImpl screen{termview::TerminalConfig::sessionView()};
  Grid grid;

  void resize(std::uint32_t cols, std::uint32_t rows) {
    grid = {static_cast<int>(cols), static_cast<int>(rows)};
    screen.terminal().resize(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows), 0,
                             0);
  }

  void follow(QObject* context) {
    link->events().listen(
        context,
        [this](const varo::session::v1::TerminalEvent& e) {
          using E = varo::session::v1::TerminalEvent;
          if (e.event_case() == E::kSnapshot) {
            resize(e.snapshot().cols(), e.snapshot().rows());
            screen.write(e.snapshot().data());
          } else if (e.event_case() == E::kDelta) {
            screen.write(e.delta());
          } else if (e.event_case() == E::kSize) {
            resize(e.size().cols(), e.size().rows());
          }
        },
        [](const auto&) {});
  }
  QString text() {
    auto f = screen.createFormatter(vtbind::FormatterFormat::plain, vtbind::kDefaultFormatterExtra,
                                    true);
    return QString::fromStdString(f->format());
  }
};

// The rows that differ, for the failure's message.
std::string rowsApart(const QString& shown, const QString& drawn) {
  const QStringList a = shown.split('\n');
  const QStringList b = drawn.split('\n');
  std::string out;
  for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
    const QString x = i < a.size() ? a[i] : QStringLiteral("<none>");
    const QString y = i < b.size() ? b[i] : QStringLiteral("<none>");
    if (x != y) {
      out += "row " + std::to_string(i + 1) + ": shown [" + x.toStdString() + "] drawn [" +
             y.toStdString() + "]\n";
    }
  }
  return out;
}

struct TerminalReturn : Desktop {};

// An editor on a 40-line file, left for another session and come back to by clicking its tile:
// the screen is what the program last drew, row by row and cell by cell, before any redraw.
// Then another device sets a larger grid while the app shows the other session, and the editor
// redraws there: coming back shows that screen, the whole of it, as the other device has it.
TEST_F(TerminalReturn, AFullScreenProgramComesBackAsItDrewIt) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_EQ(pairThroughLink(app), "");
  auto* window = app.window();
  window->resize(1200, 800);
  const auto editor = newShell(app, "Shell");
  ASSERT_TRUE(editor) << editor.error();
  const auto other = newShell(app, "Other");
  ASSERT_TRUE(other) << other.error();

  // Its tile clicked, until the terminal shows `shows`.
  const auto open = [&](const QString& id, const char* shows) {
    ASSERT_TRUE(pumpUntil([&] { return sidebarTileOf(window, id) != nullptr; }));
    click(window, sidebarTileOf(window, id));
    ASSERT_TRUE(pumpUntil([&] {
      auto* view = shownTerminal(window);
      return view != nullptr && app.context().router()->location() == "/session/" + id &&
             terminalText(view).contains(shows);
    })) << "no terminal of "
        << id.toStdString();
  };
  open(*editor, "varo$");
  const auto file = (dir.path() / "lines.txt").string();
  {
    std::ofstream lines(file);
    for (int i = 1; i <= 40; ++i) {
      lines << "line " << i << "\n";
    }
  }
  typeLine(window, "vim -u NONE -i NONE -N -n -c 'set ruler' " + file);
  QQuickItem* view = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    view = shownTerminal(window);
    const QString text = view ? terminalText(view) : QString();
    return text.startsWith("line 1\n") && text.contains("1,1");
  })) << terminalText(shownTerminal(window)).toStdString();
  QTest::qWait(300);
  const QString drawn = terminalText(view);
  const Grid own{view->property("columns").toInt(), view->property("rows").toInt()};

  // Alone: away and back.
  open(*other, "varo$");
  open(*editor, "1,1");
  QTest::qWait(300);
  view = shownTerminal(window);
  EXPECT_EQ(terminalText(view), drawn) << rowsApart(terminalText(view), drawn);
  EXPECT_EQ((Grid{view->property("columns").toInt(), view->property("rows").toInt()}), own);

  // Away again; another device attaches and takes a larger grid; the editor redraws there.
  open(*other, "varo$");
  OtherDevice device;
  device.link = screens::coreTerminalPort(app.services())->attach(*editor, 160, 50);
  ASSERT_NE(device.link, nullptr);
  device.follow(window);
  device.link->resize(160, 50, true);
  ASSERT_TRUE(pumpUntil([&] {
    return device.grid == Grid{160, 50} && device.text().contains("1,1") &&
           device.text().contains("line 40");
  })) << device.text().toStdString();
  QTest::qWait(500);
  const QString redrawn = device.text();
  open(*editor, "1,1");
  QTest::qWait(300);
  view = shownTerminal(window);
  EXPECT_EQ(terminalText(view), redrawn) << rowsApart(terminalText(view), redrawn);
  EXPECT_EQ(view->property("columns").toInt(), 160);
  EXPECT_EQ(view->property("rows").toInt(), 50);
  EXPECT_EQ(device.text(), redrawn) << "the program redrew meanwhile";
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  out.mkpath(".");
  window->grabWindow().save(out.filePath("e2e-terminal-return-mirrored.png"));
}

struct TerminalTheme : Desktop {};

// The theme changed while a terminal is shown: the terminal takes it at once, as the window
// around it does, and back.
TEST_F(TerminalTheme, TheThemeChosenWhileATerminalIsShownReachesIt) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_EQ(pairThroughLink(app), "");
  auto* window = app.window();
  const auto shell = newShell(app, "Shell");
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE(pumpUntil([&] { return sidebarTileOf(window, *shell) != nullptr; }));
  click(window, sidebarTileOf(window, *shell));
  ASSERT_TRUE(pumpUntil([&] {
    auto* view = shownTerminal(window);
    return view != nullptr && terminalText(view).contains("varo$");
  }));
  auto background = [&] {
    auto* view = qobject_cast<termview::TerminalView*>(shownTerminal(window));
    return view != nullptr ? view->theme().palette().background() : QColor();
  };
  for (auto mode : {screens::ThemeMode::light, screens::ThemeMode::dark, screens::ThemeMode::light,
                    screens::ThemeMode::dark}) {
    const bool dark = mode == screens::ThemeMode::dark;
    app.context().theme()->setMode(mode);
    EXPECT_TRUE(pumpUntil([&] { return (background().lightness() < 128) == dark; }))
        << (dark ? "dark" : "light") << ": the terminal shows "
        << background().name().toStdString();
    // The window as it stands once the change's fade is over.
    QTest::qWait(static_cast<int>(3 * kit::kThemeChangeDuration.count()));
    const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
    out.mkpath(".");
    window->grabWindow().save(
        out.filePath(QStringLiteral("e2e-terminal-theme-%1.png").arg(dark ? "dark" : "light")));
  }
}

struct TerminalMirror : Desktop {};

// A phone-sized window following a desktop's grid shows all of it scaled down, never wrapped;
// after the phone's own "Fit to this screen" the grid is the phone's, and stays its own as its
// window changes: the bar never claims another device for the phone's earlier grid.
TEST_F(TerminalMirror, APhoneShowsADesktopsGridWholeAndKeepsItsOwnAfterFit) {
  DesktopApp app({.arguments = {"varo", "--layout", "phone"}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_EQ(pairThePhone(app, url), "");
  auto* window = app.window();
  window->resize(390, 600);
  const auto shell = newShell(app, "Shell");
  ASSERT_TRUE(shell) << shell.error();
  OtherDevice desktop;
  desktop.link = screens::coreTerminalPort(app.services())->attach(*shell, 204, 63);
  ASSERT_NE(desktop.link, nullptr);
  desktop.follow(window);
  ASSERT_TRUE(pumpUntil([&] { return desktop.text().contains("varo$"); }));
  app.context().nav()->push("/session/" + *shell);
  QQuickItem* view = nullptr;
  screens::TerminalSessionBinding* binding = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    view = shownTerminal(window);
    binding = view ? bindingOf(view) : nullptr;
    return binding != nullptr && binding->remoteGrid() == Grid(204, 63);
  }));
  // The phone's page in place (it slides in).
  ASSERT_TRUE(pumpUntil([&] {
    auto* pane = findIn(window, "terminalViewport");
    return pane != nullptr && std::abs(pane->mapToScene({0, 0}).x()) < 0.5;
  }));
  // Typed on the desktop.
  desktop.link->sendInput("seq 1 70; printf '%203s|\\n' end\r");
  ASSERT_TRUE(pumpUntil([&] {
    auto* bar = findIn(window, "mirrorBarText");
    return terminalText(view).contains(" end|") && bar != nullptr && bar->isVisible();
  })) << terminalText(view).toStdString();
  EXPECT_EQ(view->property("columns").toInt(), 204);
  EXPECT_EQ(view->property("rows").toInt(), 63);
  // The 203 columns and the bar of the last row fit in one row: nothing wrapped.
  EXPECT_TRUE(terminalText(view).contains("\n" + QString(200, ' ') + "end|"));
  const QString said = findIn(window, "mirrorBarText")->property("text").toString();
  EXPECT_EQ(said, "Mirroring 204×63 from another device, too small to read here");
  // Output shown scaled down is drawn once it pauses.
  auto* drawn = qobject_cast<termview::TerminalView*>(view);
  ASSERT_TRUE(pumpUntil([&] { return !drawn->holdingFrame(); }));
  QTest::qWait(200);
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  out.mkpath(".");
  window->grabWindow().save(out.filePath("e2e-terminal-phone-mirrors-204x63.png"));

  // The phone takes the size over, then its window changes.
  click(window, findIn(window, "fitToScreen"));
  const Grid fitted{view->property("columns").toInt(), view->property("rows").toInt()};
  ASSERT_TRUE(pumpUntil([&] { return binding->remoteGrid() == binding->naturalGrid(); }));
  window->resize(390, 480);
  ASSERT_TRUE(pumpUntil([&] {
    return binding->naturalGrid() && binding->naturalGrid()->rows < fitted.rows &&
           binding->remoteGrid() == binding->naturalGrid();
  })) << "the server kept "
      << binding->remoteRows() << " rows";
  QTest::qWait(800);
  auto* bar = findIn(window, "mirrorBar");
  EXPECT_TRUE(bar == nullptr || !bar->isVisible())
      << findIn(window, "mirrorBarText")->property("text").toString().toStdString();
  window->grabWindow().save(out.filePath("e2e-terminal-phone-own-grid.png"));
}

struct TerminalRerun : ::testing::Test {
  test_support::TempDir dir;
  const fs::path home = (test::useClientHome(dir.path()), dir.path());
};

// After a server restart the phone shows its shell's end; the desktop runs it again: the phone
// follows at once, with the shell's new prompt and no banner, without leaving the session.
TEST_F(TerminalRerun, ARunAgainOnAnotherDeviceIsFollowed) {
  std::optional<DemoServer> server(std::in_place, home);
  ASSERT_TRUE(server->ready());
  const int port = server->port();
  DesktopApp phone({.arguments = {"varo", "--layout", "phone"}, .sidecarSupported = false});
  ASSERT_TRUE(phone.start());
  ASSERT_EQ(pairThePhone(phone, server->pairingUrl()), "");
  auto* window = phone.window();
  window->resize(390, 600);
  const auto shell = newShell(phone, "Shell");
  ASSERT_TRUE(shell) << shell.error();
  phone.context().nav()->push("/session/" + *shell);
  ASSERT_TRUE(pumpUntil([&] {
    auto* view = shownTerminal(window);
    return view != nullptr && terminalText(view).contains("varo$");
  }));

  server.reset();
  server.emplace(home, port);
  ASSERT_TRUE(server->ready());
  auto* banner = static_cast<QQuickItem*>(nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    banner = findIn(window, "terminalExitBanner");
    return banner != nullptr && banner->isVisible() &&
           !banner->property("message").toString().isEmpty();
  })) << "the phone did not show the end: "
      << (shownTerminal(window) && bindingOf(shownTerminal(window))
              ? bindingOf(shownTerminal(window))->exitText().toStdString() + " attempt " +
                    std::to_string(bindingOf(shownTerminal(window))->attempt())
              : std::string("no binding"))
      << " connected " << phone.services().store().connected() << " "
      << phone.services().store().errorText().toStdString();

  // The desktop: another client of the same server, which runs the shell again.
  auto desktop = core::test::connectToDemo(*server);
  ASSERT_NE(desktop, nullptr);
  auto service = desktop->scope()->sessionService();
  ASSERT_TRUE(service);
  auto restarted = QCoro::waitFor((*service)->restartTerminal(*shell, 120, 40));
  ASSERT_TRUE(restarted) << restarted.error().to_string();

  const bool followed = pumpUntil([&] {
    auto* view = shownTerminal(window);
    banner = findIn(window, "terminalExitBanner");
    return (banner == nullptr || !banner->isVisible()) && view != nullptr &&
           terminalText(view).contains("varo$");
  });
  EXPECT_TRUE(followed) << "still: "
                        << (banner ? banner->property("message").toString().toStdString() : "");
  // It runs: what is typed on the phone reaches the new shell.
  click(window, shownTerminal(window));
  typeLine(window, "echo again-$((6*7))");
  EXPECT_TRUE(pumpUntil([&] { return terminalText(shownTerminal(window)).contains("again-42"); }))
      << terminalText(shownTerminal(window)).toStdString();
}

} // namespace
} // namespace client::desktop
