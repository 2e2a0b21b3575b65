// One client per user: the first launch listens on the link socket in the user's runtime folder;
// a later launch (a second start from the menu, or `xdg-open varo://pair...`) hands the links of
// its command line to the first, which raises its window and offers them, and then exits.
//
//   core::DeepLinkService links;
//   if (!claimInstance(links, QCoreApplication::arguments())) return 0;
#pragma once

#include <QStringList>
#include <QWindow>

#include "client/core/startup.h"

namespace client::desktop {

// True: this process is the one to run (it listens, or no running one could be reached, and then
// it keeps its own links). False: a running instance took the links; this one should exit.
[[nodiscard]] bool claimInstance(core::DeepLinkService& links, const QStringList& arguments);

// Brings a hidden or minimised window back to the front.
void raiseWindow(QWindow& window);

} // namespace client::desktop
