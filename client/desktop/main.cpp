// `varo`: the desktop client.
#include <QApplication>

#include "client/desktop/desktop_app.h"

int main(int argc, char** argv) {
  client::desktop::prepareProcess();
  QApplication app(argc, argv);
  client::desktop::configureApplication(QStringLiteral(VARO_VERSION));
  client::desktop::DesktopApp desktop({.arguments = QApplication::arguments()});
  if (!desktop.start()) {
    return 0; // the running instance has the links
  }
  return desktop.exec();
}
