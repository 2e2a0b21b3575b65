#include "client/desktop/single_instance.h"

namespace client::desktop {

bool claimInstance(core::DeepLinkService& links, const QStringList& arguments) {
  if (links.listen()) {
    return true;
  }
  return !core::DeepLinkService::forwardToRunningInstance(
      core::DeepLinkService::linksFromArguments(arguments), links.serverName());
}

void raiseWindow(QWindow& window) {
  window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.requestActivate();
}

} // namespace client::desktop
