// What `varo` does with its command line before any window exists: print its usage, serve
// without a window where there is no display, or open the window.
//
//   switch (chooseLaunch(arguments, qEnvironmentVariable)) { ... }
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace client::desktop {

enum class Launch {
  window,
  usage,
  // No display to open a window on: the server runs in the foreground instead.
  serverWithoutDisplay,
};

[[nodiscard]] Launch chooseLaunch(const QStringList& arguments,
                                  const std::function<QString(const char*)>& environment);

[[nodiscard]] QString usageText();

// Replaces this process with `varo-cli serve` found as the window would find its own server;
// returns only when that could not happen, with the exit code and the reason printed.
int serveWithoutDisplay(const QString& applicationDir);

} // namespace client::desktop
