#include "client/desktop/launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <QFile>

#include "client/core/desktop_server.h"

namespace client::desktop {

Launch chooseLaunch(const QStringList& arguments,
                    const std::function<QString(const char*)>& environment) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == u"--help" || arguments[i] == u"-h") {
      return Launch::usage;
    }
  }
  // A platform that draws without a display (offscreen, a frame buffer, VNC) is the person's
  // choice; only the two that need one are checked.
  const QString platform = environment("QT_QPA_PLATFORM");
  const bool needsDisplay = platform.isEmpty() || platform.startsWith(QStringLiteral("xcb")) ||
                            platform.startsWith(QStringLiteral("wayland"));
  if (needsDisplay && environment("DISPLAY").isEmpty() &&
      environment("WAYLAND_DISPLAY").isEmpty()) {
    return Launch::serverWithoutDisplay;
  }
  return Launch::window;
}

QString usageText() {
  return QStringLiteral(
      "Usage: varo [--layout desktop|phone] [varo://pair?...]\n"
      "\n"
      "Opens the Varo window, starts its own varo-cli server beside it (VARO_CLI names another\n"
      "executable) and connects to it. A varo://pair link connects to that server instead,\n"
      "after you confirm it; a second varo hands its links to the first one's window.\n"
      "\n"
      "  --layout desktop|phone  the window's layout for this run\n"
      "  -h, --help              this text\n"
      "\n"
      "Where there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), varo runs\n"
      "`varo-cli serve` instead. VARO_DEMO=1 starts the server with its built-in demo agent.\n");
}

int serveWithoutDisplay(const QString& applicationDir) {
  const QStringList candidates = core::sidecarCandidates(applicationDir);
  const auto executable = core::findSidecar(candidates);
  if (!executable) {
    std::fprintf(stderr,
                 "varo: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset), "
                 "and no varo-cli to serve with at %s.\n",
                 qPrintable(candidates.join(QStringLiteral(" or "))));
    return 1;
  }
  std::fprintf(stderr,
               "varo: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset); "
               "starting %s serve instead. Pair a client with the link it prints.\n",
               qPrintable(*executable));
  std::fflush(stderr);
  const QByteArray path = QFile::encodeName(*executable);
  std::vector<char*> argv{const_cast<char*>(path.constData()), const_cast<char*>("serve"), nullptr};
  ::execv(path.constData(), argv.data());
  std::fprintf(stderr, "varo: could not start %s: %s\n", path.constData(), std::strerror(errno));
  return 1;
}

} // namespace client::desktop
