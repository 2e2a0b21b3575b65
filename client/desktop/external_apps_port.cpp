#include "client/desktop/external_apps_port.h"

namespace client::desktop {

kit::OpenOutcome openOutcomeOf(const std::expected<void, ChannelError>& result) {
  if (result) {
    return kit::OpenOutcome::opened;
  }
  switch (result.error().kind()) {
  case ChannelError::Kind::platform:
  case ChannelError::Kind::missingHandler:
    return kit::OpenOutcome::platform_error;
  case ChannelError::Kind::notImplemented:
    break;
  }
  return kit::OpenOutcome::other_error;
}

ShellExternalApps::ShellExternalApps(ExternalAppsHost* host, core::DesktopServerService* sidecar,
                                     std::shared_ptr<core::PreferenceStore> prefs, QObject* parent)
    : kit::ExternalAppsPort(parent), host_(host), sidecar_(sidecar), prefs_(std::move(prefs)) {}

bool ShellExternalApps::holdsServerStart() const {
  return sidecar_ != nullptr && sidecar_->hasStart();
}

void ShellExternalApps::listApps(bool refresh,
                                 std::function<void(std::vector<kit::ExternalApp>)> done) {
  if (cached_ && !refresh) {
    done(*cached_);
    return;
  }
  if (host_ == nullptr) {
    done({});
    return;
  }
  QPointer<ShellExternalApps> self(this);
  host_->listApps([self, done = std::move(done)](std::vector<kit::ExternalApp> apps) {
    // An empty list is asked again next time.
    if (self && !apps.empty()) {
      self->cached_ = apps;
    }
    done(std::move(apps));
  });
}

void ShellExternalApps::openApp(const QString& id, const QString& path,
                                std::function<void(kit::OpenOutcome)> done) {
  if (host_ == nullptr) {
    done(openOutcomeOf(std::unexpected(
        ChannelError::missingHandler(kExternalAppsChannel, QStringLiteral("open")))));
    return;
  }
  done(openOutcomeOf(host_->openApp(id, path)));
}

void ShellExternalApps::readPreference(const QString& key,
                                       std::function<void(std::optional<QString>)> done) {
  done(prefs_ ? prefs_->getString(key) : std::nullopt);
}

void ShellExternalApps::writePreference(const QString& key, const QString& value,
                                        std::function<void()> done) {
  if (prefs_) {
    prefs_->setString(key, value);
  }
  done();
}

} // namespace client::desktop
#include "moc_external_apps_port.cpp"
