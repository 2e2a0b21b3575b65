// `varo`: the desktop client.
#include <cstdio>

#include <QApplication>
#include <QFileInfo>

#include "client/desktop/desktop_app.h"
#include "client/desktop/launch.h"

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  switch (client::desktop::chooseLaunch(
      arguments, [](const char* name) { return qEnvironmentVariable(name); })) {
  case client::desktop::Launch::usage:
    std::fputs(qPrintable(client::desktop::usageText()), stdout);
    return 0;
  case client::desktop::Launch::serverWithoutDisplay:
    // Before Qt exists, its application folder is the executable's own.
    return client::desktop::serveWithoutDisplay(
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2));
  case client::desktop::Launch::window:
    break;
  }
  client::desktop::prepareProcess();
  QApplication app(argc, argv);
  client::desktop::configureApplication(QStringLiteral(VARO_VERSION));
  client::desktop::DesktopApp desktop({.arguments = QApplication::arguments()});
  if (!desktop.start()) {
    return 0; // the running instance has the links
  }
  return desktop.exec();
}
