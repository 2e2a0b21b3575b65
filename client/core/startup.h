// The client's own road to a connection at start, and the delivery of "varo://pair?..." links
// from the operating system.
//
//   co_await bootstrapConnection(store, &sidecar);   // sidecar first, else the last server
//   DeepLinkService links;
//   if (!startDeepLinks(links, store, app.arguments())) return 0;   // handed to the running one
#pragma once

#include <optional>

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "client/core/connection_store.h"
#include "client/core/desktop_server.h"

namespace client::core {

// Connects to the desktop sidecar (started or adopted); true when that ended connected.
QCoro::Task<bool> connectBundledDesktopServer(ConnectionStore& store,
                                              DesktopServerService* sidecar);
// The same on the person's word (the connection page): also after they disconnected from it.
QCoro::Task<bool> connectOwnServer(ConnectionStore& store, DesktopServerService& sidecar);
// When the server this client started ends while connected to it, the reconnect loop starts it
// again and connects to the new one.
void keepOwnServer(ConnectionStore& store, DesktopServerService& sidecar);

// Run once at start: reload the history, try the sidecar, else restore the last server; clears
// `bootstrapping` in every case.
QCoro::Task<Done> bootstrapConnection(ConnectionStore& store, DesktopServerService* sidecar);

class DeepLinkService;

// Where the link socket lives: $XDG_RUNTIME_DIR when it is this user's private folder, else a
// folder of our own with mode 0700 in the temporary folder; none when neither can be had.
[[nodiscard]] std::optional<QString> linkSocketFolder();

// Whether the process at the other end of a local socket runs as this user.
[[nodiscard]] bool peerIsThisUser(qintptr socketDescriptor);

// Every link handed to the application waits in the store as a pending link until the user
// confirms it (`ConnectionStore::confirmPendingLink` with the offer's id); none connects by
// itself.
void routeDeepLinks(DeepLinkService& links, ConnectionStore& store);

// At start: the first instance listens for links and offers those of its own command line; a
// later instance forwards its links to the first and answers false (it should then exit).
bool startDeepLinks(DeepLinkService& links, ConnectionStore& store, const QStringList& arguments);

// Links handed to the application: the desktop entry starts the client with the link as its
// argument; a second instance forwards its links to the running one over a local socket in the
// user's private runtime folder and exits. Links from another user's process are refused.
class DeepLinkService : public QObject {
  Q_OBJECT
public:
  explicit DeepLinkService(QString serverName = defaultServerName(), QObject* parent = nullptr);

  [[nodiscard]] static QString defaultServerName();
  [[nodiscard]] const QString& serverName() const { return serverName_; }
  // Hands the links to a running instance; false when none listens.
  static bool forwardToRunningInstance(const QStringList& links,
                                       const QString& serverName = defaultServerName());
  // The "varo:" arguments of a command line.
  [[nodiscard]] static QStringList linksFromArguments(const QStringList& arguments);

  // Becomes the instance that receives links; false when another one already does.
  bool listen();
  // A link of this instance's own command line.
  void deliver(const QString& link);

signals:
  void linkReceived(const QString& link);
  // Another launch of this user reached this instance, with or without links.
  void contacted();

private:
  QString serverName_;
  QLocalServer server_;
};

} // namespace client::core
