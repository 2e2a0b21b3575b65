// `varo`: the desktop client.
#include <QApplication>
#include <qcoro/qcorotask.h>

#include "client/desktop/desktop_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varo"));
  QApplication::setApplicationDisplayName(QStringLiteral("Varo"));
  QApplication::setApplicationVersion(QStringLiteral(VARO_VERSION));
  client::desktop::DesktopApp desktop({.arguments = QApplication::arguments()});
  if (!desktop.start()) {
    return 0; // the running instance has the links
  }
  const int code = QApplication::exec();
  QCoro::waitFor(desktop.shutdown());
  return code;
}
