// Pictures of the main window with the tray menu open, light and dark, under a real X server with
// a stand-in tray host (trayer) at the top right of the screen, into the build folder
// (VARO_SCREENSHOT_DIR).
#include <chrono>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include "client/desktop/desktop_app.h"
#include "client/desktop/test/client_home.h"
#include "test_support/temp_dir.h"

namespace client::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    QTest::qWait(20);
  }
  return true;
}

// The window, the tray host's strip and the open menu, cut from the whole screen.
QImage shotOf(const DesktopApp& app) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect area = app.window()->frameGeometry();
  area |= app.tray()->iconGeometry();
  area |= app.tray()->menu()->geometry();
  area = area.adjusted(-16, -16, 16, 16) & screen->geometry();
  return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

TEST(Screenshots, TheMainWindowWithTheTrayMenuOpen) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  test_support::TempDir home;
  test::useClientHome(home.path());

  QProcess host;
  host.start(QStringLiteral("trayer"),
             {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "96",
              "--height", "28", "--SetDockType", "false", "--transparent", "false"});
  ASSERT_TRUE(host.waitForStarted()) << "trayer is installed by scripts/install-deps";
  ASSERT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << "the stand-in tray host did not take the tray";

  for (const auto mode : {screens::ThemeMode::light, screens::ThemeMode::dark}) {
    SCOPED_TRACE(screens::themeModeName(mode).toStdString());
    DesktopApp app({.arguments = {"varo"}, .sidecarSupported = false});
    ASSERT_TRUE(app.start());
    ASSERT_NE(app.window(), nullptr);
    ASSERT_NE(app.tray(), nullptr);
    ASSERT_TRUE(app.tray()->initialized());
    app.context().theme()->setMode(mode);
    ASSERT_TRUE(pumpUntil([&] { return app.window()->isExposed(); }));
    ASSERT_TRUE(pumpUntil([&] { return app.tray()->iconGeometry().isValid(); }))
        << "the tray host shows no icon";
    const QRect icon = app.tray()->iconGeometry();
    app.tray()->menu()->popup(icon.bottomLeft());
    ASSERT_TRUE(pumpUntil([&] { return app.tray()->menu()->isVisible(); }));
    QTest::qWait(500); // the window's and the menu's first frames

    const QImage shot = shotOf(app);
    const QString name = "desktop-tray-menu-" + screens::themeModeName(mode) + ".png";
    EXPECT_TRUE(shot.save(out.filePath(name))) << name.toStdString();
    app.tray()->menu()->hide();
  }
  host.terminate();
  host.waitForFinished();
}

} // namespace
} // namespace client::desktop

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::_Exit(code);
}
