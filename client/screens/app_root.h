// The root of the client's screens: the router fed by the connection store's flags, the desktop
// navigation history that records every location the router settles on, the pairing links from
// outside shown to the user one at a time (a link never connects before the user confirmed that
// very link), and where a confirmed link leaves the user.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/core/connection_scope.h"
#include "client/core/connection_store.h"
#include "client/screens/nav_history.h"
#include "client/screens/router.h"

namespace client::screens {

// The order in which the entry function prepares the application. The window-utility steps
// exist only for the macOS window; every other platform skips them.
enum class Platform { macOS, linuxDesktop };
enum class StartupStep {
  toolkit,
  macWindowUtility, // translucent material, the unified compact toolbar
  desktopWindow,
  desktopLayout,
  services,
  tray,
  updates,
  run,
};
[[nodiscard]] std::vector<StartupStep> startupSteps(Platform platform);
// Whether the window's appearance follows the theme through the macOS window utility.
[[nodiscard]] bool syncsNativeWindowAppearance(Platform platform);

// The settings may be left (Back to app, the leave shortcuts) only with a working connection.
[[nodiscard]] bool mayLeaveSettings(const ConnectionFacts& facts);

class AppRoot : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(client::screens::Router* router READ router CONSTANT)
  Q_PROPERTY(client::screens::NavHistory* history READ history CONSTANT)
  // The link the user is asked about (id, name, host, port, fingerprint, relay); empty while none
  // waits or while the confirmed one is still connecting.
  Q_PROPERTY(QVariantMap pendingLink READ pendingLink NOTIFY pendingLinkChanged)
  Q_PROPERTY(bool confirmingLink READ confirmingLink NOTIFY pendingLinkChanged)
  Q_PROPERTY(bool mayLeaveSettings READ mayLeaveSettings NOTIFY mayLeaveSettingsChanged)
  Q_PROPERTY(bool desktop READ desktop CONSTANT)

public:
  AppRoot(Layout layout, core::ConnectionStore* store, core::ConnectionHolders* services,
          QString askedLocation = {}, QObject* parent = nullptr);

  [[nodiscard]] Router* router() { return &router_; }
  [[nodiscard]] NavHistory* history() { return &history_; }
  [[nodiscard]] QVariantMap pendingLink() const;
  [[nodiscard]] bool confirmingLink() const { return confirming_; }
  [[nodiscard]] bool mayLeaveSettings() const;
  [[nodiscard]] bool desktop() const { return router_.layout() == Layout::desktop; }

  Q_INVOKABLE void confirmLink(int id);
  Q_INVOKABLE void dismissLink(int id);
  Q_INVOKABLE void back();
  Q_INVOKABLE void forward();
  // To the last session location, "/sessions" without one; only with a working connection.
  Q_INVOKABLE void leaveSettings();

signals:
  void pendingLinkChanged();
  void mayLeaveSettingsChanged();

private:
  void refreshFacts();
  void onConfirmFinished(bool ok, const QString& error);

  QPointer<core::ConnectionStore> store_;
  QPointer<core::ConnectionHolders> services_;
  Router router_;
  NavHistory history_;
  bool confirming_ = false;
};

} // namespace client::screens
