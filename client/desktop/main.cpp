// `varo`: the desktop client.
#include <QApplication>
#include <QSystemTrayIcon>
#include <qcoro/qcorotask.h>

#include "client/desktop/desktop_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varo"));
  QApplication::setApplicationDisplayName(QStringLiteral("Varo"));
  QApplication::setApplicationVersion(QStringLiteral(VARO_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("varo"));
  QApplication::setWindowIcon(client::desktop::applicationIcon());
  // With a tray the window only hides; the tray's Quit ends the application.
  QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
  client::desktop::DesktopApp desktop({.arguments = QApplication::arguments()});
  if (!desktop.start()) {
    return 0; // the running instance has the links
  }
  const int code = QApplication::exec();
  QCoro::waitFor(desktop.shutdown());
  return code;
}
