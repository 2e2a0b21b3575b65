// The open-in-application button's port onto the shell's external applications: the installed
// applications (kept once listed; an empty answer is not kept), opening a folder with one, the
// remembered choice in the preferences, and whether this client holds a start of its local server
// (the button offers applications only then). Without a shell nothing is listed and an open fails
// as the platform's.
//
//   auto port = std::make_shared<ShellExternalApps>(externalApps, sidecar, prefs);
//   ports.externalApps = port;
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>

#include "client/core/connection_history.h"
#include "client/core/desktop_server.h"
#include "client/desktop/external_apps.h"
#include "client/kit/open_in_app.h"

namespace client::desktop {

class ShellExternalApps : public kit::ExternalAppsPort {
  Q_OBJECT

public:
  // The host and the supervisor outlive this port (the desktop application owns all three).
  ShellExternalApps(ExternalAppsHost* host, core::DesktopServerService* sidecar,
                    std::shared_ptr<core::PreferenceStore> prefs, QObject* parent = nullptr);

  bool holdsServerStart() const override;
  void listApps(bool refresh, std::function<void(std::vector<kit::ExternalApp>)> done) override;
  void openApp(const QString& id, const QString& path,
               std::function<void(kit::OpenOutcome)> done) override;
  void readPreference(const QString& key,
                      std::function<void(std::optional<QString>)> done) override;
  void writePreference(const QString& key, const QString& value,
                       std::function<void()> done) override;

private:
  ExternalAppsHost* host_;
  QPointer<core::DesktopServerService> sidecar_;
  std::shared_ptr<core::PreferenceStore> prefs_;
  std::optional<std::vector<kit::ExternalApp>> cached_;
};

// How an open counts: the host's refusal, or no host at all, is a platform error.
[[nodiscard]] kit::OpenOutcome openOutcomeOf(const std::expected<void, ChannelError>& result);

} // namespace client::desktop
